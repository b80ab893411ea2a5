// The tray menu's entries and what each does.
#include "shell/tray_menu.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/app_settings.hpp"

namespace tavrel::shell {
namespace {

// Checks the list of menu entries, then sends ids to on_tray_menu_event with callbacks that write
// to one shared log, so the comparison at the end shows which ids acted, in what order, and that
// the others did nothing.
TEST(TrayMenu, EntriesAndActions) {
  const auto entries = tray_menu_entries();
  ASSERT_EQ(entries.size(), 7u);
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"status", "", "open", "refresh", "update", "", "quit"}));
  EXPECT_EQ(entries[4].text, "Sürüm " + std::string(kAppVersion));
  EXPECT_FALSE(entries[0].enabled);
  EXPECT_FALSE(entries[4].enabled);

  std::vector<std::string> done;
  std::optional<std::string> link;
  // The link callback reads the variable by reference, so each later assignment to it reaches
  // these same actions.
  TrayActions actions{[&] { done.push_back("show"); }, [&] { done.push_back("refresh"); },
                      [&] { done.push_back("quit"); }, [&] { return link; },
                      [&](const std::string& url) { done.push_back("open " + url); }};
  for (const char* id : {"open", "refresh", "quit", "status", "Open", "update"}) {
    on_tray_menu_event(id, actions);
  }
  // The http link must leave no trace: of eight events only four are logged, the last from the
  // https link.
  link = "http://github.com/morvandel/tavrel-agent/releases/x";
  on_tray_menu_event("update", actions);
  link = "https://github.com/morvandel/tavrel-agent/releases/tag/v1";
  on_tray_menu_event("update", actions);
  EXPECT_EQ(done, (std::vector<std::string>{
                      "show", "refresh", "quit",
                      "open https://github.com/morvandel/tavrel-agent/releases/tag/v1"}));
}

}  // namespace
}  // namespace tavrel::shell
