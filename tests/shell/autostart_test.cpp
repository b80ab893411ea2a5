// Start at login through the XDG autostart entry.
#include "shell/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "asset_checks.hpp"
#include "temp_dir.hpp"

namespace tavrel::shell {
namespace {

namespace fs = std::filesystem;
using test::read_file;

class AutostartTest : public ::testing::Test {
 protected:
  EnvLookup env(std::optional<std::string> xdg, std::optional<std::string> home) {
    return [=](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "XDG_CONFIG_HOME") return xdg;
      if (std::string(name) == "HOME") return home;
      return std::nullopt;
    };
  }
  // What the entry reads as; none when it is not read.
  static std::optional<bool> state(const Autostart& a) {
    auto read = a.is_enabled();
    if (!read) return std::nullopt;
    return *read;
  }
  tavrel::test::TempDir temp_{"tavrel-autostart"};
  const fs::path dir_ = temp_.path();
};

TEST_F(AutostartTest, OnOffAndRenewed) {
  const fs::path exe = dir_ / "old" / "tavrel-agent";
  Autostart a(env((dir_ / "cfg").string(), "/nonexistent"), exe);
  const fs::path entry = dir_ / "cfg/autostart/com.morvandel.tavrel.agent.desktop";
  EXPECT_EQ(a.is_enabled().value(), false);
  ASSERT_TRUE(a.enable().ok());
  EXPECT_EQ(a.is_enabled().value(), true);
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("Exec=\"" + exe.string() + "\" --hidden\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);

  // Renewing rewrites the entry with the executable of this run.
  const fs::path moved = dir_ / "new" / "tavrel-agent";
  ASSERT_TRUE(Autostart(env((dir_ / "cfg").string(), std::nullopt), moved).enable().ok());
  EXPECT_NE(read_file(entry).find(moved.string()), std::string::npos);

  ASSERT_TRUE(a.disable().ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(a.is_enabled().value(), false);
  EXPECT_TRUE(a.disable().ok());  // already off
}

// The entry is the user's own file: a link to a regular file of the user's is read through
// (a dotfile manager keeps entries so), anything else only as a regular file of its size; a
// FIFO is not waited on. Each refusal reads as a failure that says what it refused, not as on.
TEST_F(AutostartTest, TheEntryIsReadThroughTheUsersLinkOnly) {
  Autostart a(env((dir_ / "cfg").string(), std::nullopt), dir_ / "tavrel-agent");
  const fs::path entry = dir_ / "cfg/autostart/com.morvandel.tavrel.agent.desktop";
  fs::create_directories(entry.parent_path());
  const fs::path elsewhere = dir_ / "elsewhere.desktop";
  std::ofstream(elsewhere) << autostart_entry_text(dir_ / "tavrel-agent");
  auto refused = [&](const std::string& reason) {
    auto got = a.is_enabled();
    if (got) return ::testing::AssertionFailure() << "read as " << *got;
    const std::string want = "the autostart entry " + entry.string() + " not read: " + reason;
    if (got.error().message() != want) {
      return ::testing::AssertionFailure() << got.error().message() << " (wanted " << want << ")";
    }
    return ::testing::AssertionSuccess();
  };

  fs::create_symlink(elsewhere, entry);
  EXPECT_EQ(state(a), true);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(entry)));
  fs::remove(entry);

  std::ofstream(entry) << autostart_entry_text(dir_ / "tavrel-agent")
                       << std::string(64u << 10, '#');
  EXPECT_TRUE(refused("larger than 65536 bytes"));
  fs::copy_file(elsewhere, entry, fs::copy_options::overwrite_existing);
  EXPECT_EQ(state(a), true);
  fs::remove(entry);
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  EXPECT_TRUE(refused("a FIFO"));
  fs::remove(entry);

  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, entry);
  EXPECT_TRUE(refused("a link to a FIFO"));
  fs::remove(entry);
  fs::create_symlink(dir_, entry);
  EXPECT_TRUE(refused("a link to a folder"));
  fs::remove(entry);
  fs::create_symlink(elsewhere, entry);
  if (::chown(elsewhere.c_str(), ::geteuid() + 1, ::getegid()) != 0) {
    GTEST_SKIP() << "cannot give a file to another user here";
  }
  EXPECT_TRUE(refused("a link to a file of another user"));
}

// Turning start at login on or off through the user's link rewrites what it leads to (beside
// it, as every write of ours), and the link stays; a link to anything else, or a folder at the
// entry, is refused with what it is, and left as it was.
TEST_F(AutostartTest, OnAndOffWriteThroughTheUsersLink) {
  const fs::path exe = dir_ / "bin" / "tavrel-agent";
  Autostart a(env((dir_ / "cfg").string(), std::nullopt), exe);
  const fs::path entry = dir_ / "cfg/autostart/com.morvandel.tavrel.agent.desktop";
  fs::create_directories(entry.parent_path());
  const fs::path kept = dir_ / "dotfiles" / "tavrel.desktop";
  fs::create_directories(kept.parent_path());
  std::ofstream(kept) << "[Desktop Entry]\nType=Application\nExec=old --hidden\nHidden=true\n";
  fs::create_symlink("../../dotfiles/tavrel.desktop", entry);

  EXPECT_EQ(state(a), false);
  ASSERT_TRUE(a.enable().ok());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(entry)));
  EXPECT_EQ(read_file(kept), autostart_entry_text(exe));
  EXPECT_EQ(state(a), true);

  ASSERT_TRUE(a.disable().ok());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(entry)));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(state(a), false);
  EXPECT_NE(read_file(kept).find("Hidden=true\n"), std::string::npos);
  ASSERT_TRUE(a.enable().ok());
  EXPECT_EQ(state(a), true);
  // Only the entry is in the dotfiles' folder: nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(kept.parent_path()), fs::directory_iterator()), 1);

  fs::remove(entry);
  fs::create_directory(entry);
  for (const bool on : {true, false}) {
    Status s = a.set(on);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "the autostart entry " + entry.string() +
                                       (on ? " not written: a folder" : " not removed: a folder"));
  }
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(entry)));

  fs::remove(entry);
  const std::string theirs = read_file(kept);
  fs::create_symlink(kept, entry);
  if (::chown(kept.c_str(), ::geteuid() + 1, ::getegid()) != 0) {
    GTEST_SKIP() << "cannot give a file to another user here";
  }
  for (const bool on : {true, false}) {
    Status s = a.set(on);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "the autostart entry " + entry.string() +
                                       " not written: a link to a file of another user");
  }
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(entry)));
  EXPECT_EQ(read_file(kept), theirs);
}

TEST_F(AutostartTest, Locations) {
  EXPECT_EQ(autostart_entry_path(env("relative/cfg", (dir_).string())).value(),
            dir_ / ".config/autostart/com.morvandel.tavrel.agent.desktop");
  EXPECT_EQ(autostart_entry_path(env(std::nullopt, "/home/u")).value(),
            fs::path("/home/u/.config/autostart/com.morvandel.tavrel.agent.desktop"));
  EXPECT_FALSE(autostart_entry_path(env(std::nullopt, std::nullopt)).ok());
}

TEST_F(AutostartTest, ExecQuotingAndDisabledEntries) {
  // A path with blanks, quotes, "$", "`", "%" and a backslash stays one argument.
  const std::string text = autostart_entry_text("/opt/my \"x\" $HOME `id` 100%\\bin/agent");
  EXPECT_NE(
      text.find("Exec=\"/opt/my \\\\\"x\\\\\" \\\\$HOME \\\\`id\\\\` 100%%\\\\\\\\bin/agent\" "
                "--hidden\n"),
      std::string::npos)
      << text;
  EXPECT_TRUE(entry_is_enabled(text));
  EXPECT_FALSE(entry_is_enabled(text + "Hidden=true\n"));
  EXPECT_FALSE(entry_is_enabled("[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n"));
  EXPECT_TRUE(entry_is_enabled("[Desktop Entry]\n[Other]\nHidden=true\n"));
  EXPECT_FALSE(entry_is_enabled("garbage"));
}

}  // namespace
}  // namespace tavrel::shell
