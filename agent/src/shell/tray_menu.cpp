/*
 * Builds the tray menu's starting entries and turns a click into the matching action. The entry
 * ids are the very strings the click handler compares, so both places must change together. An
 * action left unset makes its click do nothing.
 */
#include "shell/tray_menu.hpp"

#include "i18n/translate.hpp"
#include "release/build_note.hpp"
#include "release/link_check.hpp"
#include "shell/app_settings.hpp"

namespace tavrel::shell {

std::vector<TrayMenuEntry> tray_menu_entries() {
  return {
      {"status", i18n::translate("Tavrel başlatılıyor…"), false},
      {"", "", false},
      {"open", i18n::translate("Tavrel'yu Aç"), true},
      {"refresh", i18n::translate("Yazıcıları Yenile"), true},
      {"update", release::version_item_text(kAppVersion), false},
      {"", "", false},
      {"quit", i18n::translate("Tavrel'dan Çık"), true},
  };
}

void on_tray_menu_event(std::string_view id, const TrayActions& actions) {
  if (id == "open") {
    if (actions.show_window) actions.show_window();
  } else if (id == "refresh") {
    if (actions.refresh_printers) actions.refresh_printers();
  } else if (id == "quit") {
    if (actions.quit) actions.quit();
  } else if (id == "update") {
    if (!actions.download_url || !actions.open_url) return;
    std::optional<std::string> url = actions.download_url();
    // The link is fetched and checked again on each click, so a link the rules do not allow never
    // reaches open_url.
    if (!url || !release::is_allowed_download_link(*url, release::default_link_rules())) return;
    actions.open_url(*url);  // the text as it came, not a re-serialised form
  }
}

}  // namespace tavrel::shell
