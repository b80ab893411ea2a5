#pragma once

// What the tray's menu items do, apart from the widgets.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::shell {

struct TrayActions {
  std::function<void()> show_window;
  // Both start a task of their own and return at once.
  std::function<void()> refresh_printers;
  std::function<void()> quit;
  // The known release's download link, copied under the state lock; none without a release.
  std::function<std::optional<std::string>()> download_url;
  // The system's URL opener; its failure is ignored.
  std::function<void(const std::string& url)> open_url;
};

struct TrayMenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
};

// The seven entries at start, texts translated now.
std::vector<TrayMenuEntry> tray_menu_entries();

// One click on a menu item, by its id; unknown ids (and "status") do nothing.
void on_tray_menu_event(std::string_view id, const TrayActions& actions);

}  // namespace tavrel::shell
