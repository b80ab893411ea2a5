// One agent per data folder, whatever the desktop session: a start on another session bus (so
// the single-instance guard cannot see the first) finds the folder taken, has its holder show
// the window and ends with 0; a lock path that holds no lock file stops the start.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "e2e_fixture.hpp"
#include "lock_plants.hpp"

namespace tavrel::test {
namespace {

namespace fs = std::filesystem;

// Ends a process the test started if it still runs (a start that should have ended at once).
struct Reaper {
  pid_t pid = -1;
  ~Reaper() {
    if (pid > 0) stop_process(pid);
  }
};

// A start that should stop at once: its exit code, or none (with the log) when it runs on.
class StoppingStart : public EndToEnd {
 protected:
  std::optional<int> stopped_start() {
    Reaper start{launch_agent()};
    if (start.pid <= 0) return std::nullopt;
    auto code = wait_exit(start.pid, 60s);
    if (!code) {
      ADD_FAILURE() << "the start runs on\n" << agent_log();
      return std::nullopt;
    }
    start.pid = -1;
    return code;
  }
};

TEST_F(EndToEnd, ASecondSessionOnTheSameDataFolderHandsOverToTheFirst) {
  start_agent();
  pair(1);
  kill_agent();
  start_agent({"--hidden"});
  ASSERT_TRUE(service_->wait_joins(1, 2, 30s)) << agent_log();
  ASSERT_FALSE(desktop_->window_visible("Tavrel"));

  auto other_bus = PrivateBus::start();
  ASSERT_TRUE(other_bus) << other_bus.error().chain();
  Reaper second{
      launch_agent({"--hidden"}, {{"DBUS_SESSION_BUS_ADDRESS", (*other_bus)->address()}})};
  ASSERT_GT(second.pid, 0);
  auto code = wait_exit(second.pid, 60s);
  ASSERT_TRUE(code) << "the second start runs on\n" << agent_log();
  second.pid = -1;
  EXPECT_EQ(*code, 0);
  EXPECT_NE(agent_log().find("another Tavrel runs on the data folder " + data_dir().string() +
                             "; its window is shown"),
            std::string::npos)
      << agent_log();
  EXPECT_TRUE(wait_until([&] { return desktop_->window_visible("Tavrel"); }, 20s));
  // The second start read no account: the first's engine alone joined the account's topic.
  EXPECT_EQ(service_->joins(1), 2u);
  EXPECT_TRUE(call("get_state").ok);
}

TEST_F(StoppingStart, ADataFolderLockThatIsNoFileStopsTheStart) {
  const fs::path lock = data_dir() / "agent.lock";
  for (const LockPlant& plant : {kFolderAtLock, kLinkAtLock}) {
    SCOPED_TRACE(plant.what);
    plant.make(lock);
    EXPECT_EQ(stopped_start(), 101);
    EXPECT_NE(
        agent_log().find("Failed to setup app: lock file " + lock.string() + " " + plant.reason),
        std::string::npos)
        << agent_log();
    fs::remove(lock);
  }
  EXPECT_FALSE(fs::exists(data_dir() / "install_id")) << "nothing in the folder was touched";
}

// A cache folder that others may write: they could rename the spool folder during the start and
// put a link to the user's files in its place, for the clean-up to empty. The start stops with the
// folder and the reason, and the spool's files stay.
TEST_F(StoppingStart, ACacheFolderOthersCanWriteStopsTheStart) {
  fs::create_directories(spool_dir());
  std::ofstream(spool_dir() / "job-1.pdf") << "left";
  fs::permissions(desktop_->cache_home(), fs::perms::all, fs::perm_options::replace);
  EXPECT_EQ(stopped_start(), 101);
  EXPECT_NE(agent_log().find("Failed to setup app: folder " + spool_dir().string() + ": " +
                             desktop_->cache_home().string() + " is writable by other users"),
            std::string::npos)
      << agent_log();
  EXPECT_TRUE(fs::exists(spool_dir() / "job-1.pdf"));
  fs::permissions(desktop_->cache_home(), fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace
}  // namespace tavrel::test
