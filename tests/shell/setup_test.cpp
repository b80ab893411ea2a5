// The setup step's own work on the files of earlier runs: start at login on the first run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "shell/setup/setup_steps.hpp"
#include "temp_dir.hpp"

namespace tavrel::shell {
namespace {

namespace fs = std::filesystem;

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test::TempDir temp{"tavrel-setup"};
  const fs::path dir = temp.path();
  const fs::path data = dir / "data";
};

TEST_F(SetupTest, StartAtLoginOnFirstRun) {
  auto env = [&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "XDG_CONFIG_HOME") return (dir / "cfg").string();
    return std::nullopt;
  };
  const fs::path entry = dir / "cfg/autostart/com.morvandel.tavrel.agent.desktop";
  const fs::path marker = data / "autostart_initialised";

  start_at_login_on_first_run(data, Autostart(env, "/opt/one/tavrel-agent"));
  EXPECT_EQ(read(marker), "1");
  EXPECT_NE(read(entry).find("/opt/one/tavrel-agent\" --hidden"), std::string::npos);

  // On: renewed with this run's executable.
  start_at_login_on_first_run(data, Autostart(env, "/opt/two/tavrel-agent"));
  EXPECT_NE(read(entry).find("/opt/two/tavrel-agent\" --hidden"), std::string::npos);

  // Turned off by the user: it stays off.
  ASSERT_TRUE(Autostart(env, "/x").disable().ok());
  start_at_login_on_first_run(data, Autostart(env, "/opt/three/tavrel-agent"));
  EXPECT_FALSE(fs::exists(entry));

  // Enabling fails (no executable known): the marker is written all the same, once.
  fs::remove(marker);
  start_at_login_on_first_run(data, Autostart(env, fs::path()));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(entry));
}

// An entry that cannot be written on the first run (a folder in its place) leaves the start
// going, with one line that says what was refused; the marker is written all the same.
TEST_F(SetupTest, AnEntryThatCannotBeWrittenIsSaid) {
  auto env = [&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "XDG_CONFIG_HOME") return (dir / "cfg").string();
    return std::nullopt;
  };
  const fs::path entry = dir / "cfg/autostart/com.morvandel.tavrel.agent.desktop";
  fs::create_directories(entry);
  log::Capture capture;
  start_at_login_on_first_run(data, Autostart(env, "/opt/one/tavrel-agent"));
  EXPECT_EQ(capture.lines("WARN", "tavrel_agent::shell"),
            std::vector<std::string>{"WARN tavrel_agent::shell: start at login: the autostart "
                                     "entry " +
                                     entry.string() + " not written: a folder"});
  EXPECT_EQ(read(data / "autostart_initialised"), "1");
  EXPECT_TRUE(fs::is_directory(entry));
}

}  // namespace
}  // namespace tavrel::shell
