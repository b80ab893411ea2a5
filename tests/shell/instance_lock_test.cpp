// The lock files that keep one agent per desktop session and per data folder: who gets the lock,
// and what at the lock's path stops a start instead of letting it run as the first.
#include "shell/gtk/instance_lock.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "common/files.hpp"
#include "common/log.hpp"
#include "lock_plants.hpp"
#include "shell/setup/setup.hpp"
#include "temp_dir.hpp"

namespace tavrel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "taken", "held" or the error's text.
std::string outcome(const fs::path& path, InstanceLock& into,
                    std::chrono::milliseconds turn_limit = kLockTurnLimit) {
  auto taken = InstanceLock::acquire(path, into, turn_limit);
  if (!taken) return taken.error().message();
  return *taken ? "taken" : "held";
}

TEST(InstanceLock, OneHolderAtATimeAndTheNextAfterIt) {
  const test::TempDir temp("tavrel-lock");
  const fs::path path = data_folder_lock_path(temp.path());
  {
    InstanceLock first;
    ASSERT_EQ(outcome(path, first), "taken");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A lock is per opening: a second one, even in this process, finds it held.
    InstanceLock second;
    EXPECT_EQ(outcome(path, second), "held");
  }
  // The file stays; its lock went with its holder.
  InstanceLock next;
  EXPECT_EQ(outcome(path, next), "taken");
}

// Others who may open the lock file can take a shared lock on it that keeps every start out:
// a file open to others is replaced by an owner-only one before it is locked.
TEST(InstanceLock, AnOpenLockFileBecomesOwnerOnly) {
  const test::TempDir temp("tavrel-lock");
  const fs::path path = data_folder_lock_path(temp.path());
  std::ofstream(path) << "";
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  fs::perm_options::replace);
  InstanceLock lock;
  ASSERT_EQ(outcome(path, lock), "taken");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Another user opened the lock file while it was 0644 (as an older start left it) and holds a
// shared lock through that descriptor: the start replaces the file and runs as the first, and the
// old descriptor locks a file that nobody uses. A file of another user is replaced the same way.
TEST(DataFolder, AnOldDescriptorOnTheLockFileKeepsNoStartOut) {
  const test::TempDir temp("tavrel-lock");
  const fs::path path = data_folder_lock_path(temp.path());
  std::ofstream(path) << "";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const int old = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  ASSERT_EQ(::flock(old, LOCK_SH | LOCK_NB), 0);

  AgentState first;
  auto taken = take_data_folder(temp.path(), {}, first);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(*taken);
  struct stat now {};
  struct stat held {};
  ASSERT_EQ(::lstat(path.c_str(), &now), 0);
  ASSERT_EQ(::fstat(old, &held), 0);
  EXPECT_NE(now.st_ino, held.st_ino);
  EXPECT_EQ(now.st_mode & 07777, 0600u);
  EXPECT_EQ(now.st_uid, ::geteuid());
  ::close(old);
  // No temporary sibling is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), {}), 2);  // agent.lock, agent.sock

  const test::TempDir theirs("tavrel-lock");
  const fs::path their_lock = data_folder_lock_path(theirs.path());
  std::ofstream(their_lock) << "";
  ASSERT_EQ(::chmod(their_lock.c_str(), 0600), 0);
  if (::chown(their_lock.c_str(), ::geteuid() + 1, ::getegid()) != 0) {
    GTEST_SKIP() << "cannot give a file to another user here";
  }
  InstanceLock lock;
  EXPECT_EQ(outcome(their_lock, lock), "taken");
  ASSERT_EQ(::lstat(their_lock.c_str(), &now), 0);
  EXPECT_EQ(now.st_uid, ::geteuid());
}

// Two starts that both meet a lock file to replace would each lock a fresh file of their own and
// both run. Start A holds the folder from its look at the file to its lock: a start that comes
// meanwhile waits, and then finds A's fresh file locked; one that waits too long stops, with the
// file untouched. The waiting start's limit is far past any stall of this test's thread, which
// lets go of the folder only after its own calls.
TEST(DataFolder, StartsThatMeetALockFileToReplaceTakeTurns) {
  const test::TempDir temp("tavrel-lock");
  const fs::path path = data_folder_lock_path(temp.path());
  std::ofstream(path) << "";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  FileHandle turn(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(turn.is_open());
  ASSERT_EQ(::flock(turn.fd(), LOCK_EX | LOCK_NB), 0);

  InstanceLock stopped;
  EXPECT_EQ(outcome(path, stopped, 50ms),
            "lock file " + path.string() + ": another start keeps its folder locked");
  struct stat now {};
  ASSERT_EQ(::lstat(path.c_str(), &now), 0);
  EXPECT_EQ(now.st_mode & 07777, 0644u);

  InstanceLock second;
  auto later = std::async(std::launch::async, [&] { return outcome(path, second, 120s); });
  ASSERT_TRUE(write_atomic(path, ""));
  const FileHandle first(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  ASSERT_TRUE(first.is_open());
  ASSERT_EQ(::flock(first.fd(), LOCK_EX | LOCK_NB), 0);
  turn = FileHandle();
  EXPECT_EQ(later.get(), "held");
  struct stat mine {};
  ASSERT_EQ(::fstat(first.fd(), &mine), 0);
  ASSERT_EQ(::lstat(path.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, mine.st_ino);
}

// A data folder deep enough that its socket's path does not fit a socket address: the holder
// still hears a second start, which says in its line that the window is shown.
TEST(DataFolder, ASecondStartReachesTheHolderOfADeepFolder) {
  const test::TempDir temp("tavrel-deep");
  const fs::path data = temp.path() / std::string(120, 'd');
  fs::create_directories(data);
  ASSERT_GT(data_folder_socket_path(data).native().size(), 108u);

  AgentState first;
  std::atomic<int> shown = 0;
  auto taken = take_data_folder(
      data, [&] { ++shown; }, first);
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_TRUE(*taken);

  log::Capture capture;
  AgentState second;
  // The second start waits for the holder's answer, which comes from this thread's main loop.
  auto later = std::async(std::launch::async, [&] { return take_data_folder(data, {}, second); });
  while (later.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
  }
  auto held = later.get();
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_FALSE(*held);
  EXPECT_EQ(shown.load(), 1);
  EXPECT_EQ(
      capture.lines("INFO", "tavrel_agent::shell"),
      std::vector<std::string>{"INFO tavrel_agent::shell: another Tavrel runs on the data folder " +
                               data.string() + "; its window is shown"});
}

TEST(InstanceLock, AnythingButARegularFileAtThePathStopsTheStart) {
  const test::TempDir temp("tavrel-lock");
  const fs::path path = temp.path() / "agent.lock";
  for (const test::LockPlant& plant :
       {test::kFolderAtLock, test::kLinkAtLock, test::kDanglingLinkAtLock, test::kFifoAtLock}) {
    SCOPED_TRACE(plant.what);
    plant.make(path);
    InstanceLock lock;
    EXPECT_EQ(outcome(path, lock), "lock file " + path.string() + " " + plant.reason);
    fs::remove(path);
  }
  EXPECT_FALSE(fs::exists(temp.path() / "none"));  // a dangling link is not followed to create
}

TEST(InstanceLock, OnlyAnOwnPrivateRuntimeFolderHoldsIt) {
  const unsigned me = ::geteuid();
  EXPECT_EQ(runtime_dir_refusal(me, S_IFDIR | 0700, me), std::nullopt);
  EXPECT_EQ(runtime_dir_refusal(me, S_IFDIR | 0755, me), "its mode is not 0700");
  EXPECT_EQ(runtime_dir_refusal(me, S_IFDIR | 01777, me), "its mode is not 0700");
  EXPECT_EQ(runtime_dir_refusal(me, S_IFDIR | 0770, me), "its mode is not 0700");
  EXPECT_EQ(runtime_dir_refusal(me + 1, S_IFDIR | 0700, me), "it belongs to another user");

  const test::TempDir temp("tavrel-run");
  const fs::path run = temp.path() / "run";
  fs::create_directory(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_TRUE(check_runtime_dir(run));
  fs::permissions(run, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  auto open = check_runtime_dir(run);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "runtime folder " + run.string() + ": its mode is not 0700");
  // A link to a folder of ours is not the folder.
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(run, temp.path() / "link");
  EXPECT_FALSE(check_runtime_dir(temp.path() / "link"));
}

}  // namespace
}  // namespace tavrel::shell
