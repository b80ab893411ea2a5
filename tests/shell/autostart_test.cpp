// Start at login through the XDG autostart entry.
#include "shell/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

// The entry is read as every file of ours: a link or a FIFO at its path is not followed (nor
// waited on), and one far larger than an entry is not read; each reads as a failure, not as on.
TEST_F(AutostartTest, OnlyARegularEntryOfItsSizeIsRead) {
  Autostart a(env((dir_ / "cfg").string(), std::nullopt), dir_ / "tavrel-agent");
  const fs::path entry = dir_ / "cfg/autostart/com.morvandel.tavrel.agent.desktop";
  fs::create_directories(entry.parent_path());
  const fs::path elsewhere = dir_ / "elsewhere.desktop";
  std::ofstream(elsewhere) << autostart_entry_text(dir_ / "tavrel-agent");

  fs::create_symlink(elsewhere, entry);
  EXPECT_FALSE(a.is_enabled());
  fs::remove(entry);
  std::ofstream(entry) << autostart_entry_text(dir_ / "tavrel-agent")
                       << std::string(64u << 10, '#');
  EXPECT_FALSE(a.is_enabled());
  fs::copy_file(elsewhere, entry, fs::copy_options::overwrite_existing);
  EXPECT_EQ(a.is_enabled().value(), true);
  fs::remove(entry);
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  EXPECT_FALSE(a.is_enabled());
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
