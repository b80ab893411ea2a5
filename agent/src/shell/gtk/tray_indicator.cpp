/*
 * Builds the tray icon with its menu and gives back handles through which other code changes them.
 * A click on a menu entry goes to on_tray_menu_event with the entry's id and the shared actions.
 * In the other direction, a handle's setter takes a reference on its GTK object, carries the
 * change to the main thread and applies it there only if its sequence number is newer than the
 * last one applied to that property. The picture names are settled before the indicator is made,
 * since it is created with one of them.
 */
#include "shell/gtk/tray_indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <string>

#include "common/log.hpp"
#include "shell/app_settings.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/newest_only.hpp"
#include "shell/gtk/tray_pictures.hpp"

namespace tavrel::shell {

namespace {

constexpr const char* kNormalIcon = "tavrel-tray-normal";
constexpr const char* kAlertIcon = "tavrel-tray-alert";

// The pictures' files, named by absolute path: an icon theme folder would send AppIndicator's
// fallback (for desktops without a StatusNotifier host) into a crash in its theme-path code.
// Without files (no folder of ours took them) the pictures are theme names that no theme has:
// the tray shows no picture, and the program runs on.
std::string g_normal_path = kNormalIcon;
std::string g_alert_path = kAlertIcon;

// Both paths change together or not at all, so on failure the two theme names stay in use.
void place_tray_pictures() {
  std::string why;
  auto files = write_tray_pictures(g_get_user_runtime_dir(), g_get_user_cache_dir(), why);
  if (!files) {
    log::get("tavrel_agent::shell")->warn("the tray has no pictures: {}", why);
    return;
  }
  g_normal_path = files->normal.string();
  g_alert_path = files->alert.string();
}

// The order of each property's calls, kept on the main thread; shared with the queued calls,
// which may outlive the handle.
using Order = std::shared_ptr<NewestOnly>;

class IndicatorIcon final : public agent::TrayIcon {
 public:
  // Takes over the caller's reference, so it adds none; the destructor gives it back.
  explicit IndicatorIcon(AppIndicator* indicator) : indicator_(indicator) {}
  ~IndicatorIcon() override { g_object_unref(indicator_); }

  // Success means the change was handed over, not that it was shown: it may still be queued, or be
  // dropped as outdated.
  Status set_tooltip(const std::string& text, std::uint64_t sequence) override {
    // StatusNotifier hosts show the title as the icon's tooltip.
    AppIndicator* ind = static_cast<AppIndicator*>(g_object_ref(indicator_));
    // The text is captured by value because a queued call runs after this method has returned. The
    // reference taken above is given back whether or not the change is admitted.
    run_on_main([ind, text, order = tooltip_order_, sequence] {
      // If 7 has been applied, a late 6 or a second 7 is dropped; 0 is never admitted, as the
      // count starts there.
      if (order->admit(sequence)) app_indicator_set_title(ind, text.c_str());
      g_object_unref(ind);
    });
    return {};
  }
  Status set_picture(agent::TrayPicture picture, std::uint64_t sequence) override {
    AppIndicator* ind = static_cast<AppIndicator*>(g_object_ref(indicator_));
    // Chosen on the caller's thread, before queuing; a picture other than Alert gets the normal
    // one.
    std::string name = picture == agent::TrayPicture::Alert ? g_alert_path : g_normal_path;
    run_on_main([ind, name, order = picture_order_, sequence] {
      if (order->admit(sequence)) {
        app_indicator_set_icon_full(ind, name.c_str(), std::string(kProductName).c_str());
      }
      g_object_unref(ind);
    });
    return {};
  }

 private:
  AppIndicator* indicator_;
  // One order for each property: if the tooltip and the picture shared one, a refresh numbered 7
  // would set the tooltip and then have its own picture refused.
  Order tooltip_order_ = std::make_shared<NewestOnly>();
  Order picture_order_ = std::make_shared<NewestOnly>();
};

// Changes one menu entry by the same steps as IndicatorIcon, with label and enabled state ordered
// apart.
class MenuItem final : public agent::TrayItem {
 public:
  // Adds a reference of its own, since the menu holds the item too and either may go first.
  explicit MenuItem(GtkWidget* item) : item_(GTK_WIDGET(g_object_ref(item))) {}
  ~MenuItem() override { g_object_unref(item_); }

  Status set_text(const std::string& text, std::uint64_t sequence) override {
    GtkWidget* item = GTK_WIDGET(g_object_ref(item_));
    run_on_main([item, text, order = text_order_, sequence] {
      if (order->admit(sequence)) gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
      g_object_unref(item);
    });
    return {};
  }
  Status set_enabled(bool enabled, std::uint64_t sequence) override {
    GtkWidget* item = GTK_WIDGET(g_object_ref(item_));
    run_on_main([item, enabled, order = enabled_order_, sequence] {
      if (order->admit(sequence)) gtk_widget_set_sensitive(item, enabled);
      g_object_unref(item);
    });
    return {};
  }

 private:
  GtkWidget* item_;
  Order text_order_ = std::make_shared<NewestOnly>();
  Order enabled_order_ = std::make_shared<NewestOnly>();
};

// What one entry's "activate" handler needs. Each connection owns its MenuHandler and deletes it
// when the closure goes; the actions are shared and last until the last holder is gone.
struct MenuHandler {
  std::string id;
  std::shared_ptr<const TrayActions> actions;
};

}  // namespace

Result<agent::TrayHandles> build_tray(TrayActions actions) {
  auto shared_actions = std::make_shared<const TrayActions>(std::move(actions));
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return Fail("cannot create the tray menu");
  GtkWidget* status_item = nullptr;
  GtkWidget* update_item = nullptr;
  GtkWidget* open_item = nullptr;
  // An entry with an empty id becomes a separator: insensitive, unnamed and without a handler.
  for (const TrayMenuEntry& entry : tray_menu_entries()) {
    GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(entry.text.c_str());
    if (!item) return Fail("cannot create a tray menu item");
    gtk_widget_set_sensitive(item, entry.id.empty() ? FALSE : entry.enabled);
    if (!entry.id.empty()) {
      gtk_widget_set_name(item, entry.id.c_str());
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* h = static_cast<MenuHandler*>(data);
            on_tray_menu_event(h->id, *h->actions);
          }),
          new MenuHandler{entry.id, shared_actions},
          [](gpointer data, GClosure*) { delete static_cast<MenuHandler*>(data); },
          GConnectFlags(0));
    }
    // Matched by exact id: if tray_menu_entries renames one of these three, its pointer stays null
    // and the code below gets no item for it.
    if (entry.id == "status") status_item = item;
    if (entry.id == "update") update_item = item;
    if (entry.id == "open") open_item = item;
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // GTK creates menu items hidden; without this the menu would open empty.
  gtk_widget_show_all(menu);

  // Must come before app_indicator_new, which is given g_normal_path as it stands then.
  place_tray_pictures();

  AppIndicator* indicator = app_indicator_new(std::string(kTrayId).c_str(), g_normal_path.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return Fail("cannot create the tray icon");
  app_indicator_set_title(indicator, std::string(kProductName).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // StatusNotifier has no double click; a middle click opens the window instead.
  app_indicator_set_secondary_activate_target(indicator, open_item);
  // A new indicator is passive, which hosts may keep out of sight, so it is made active once title
  // and menu are in place.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  agent::TrayHandles handles;
  // The reference from app_indicator_new passes to the handle here, so this function does not
  // release it.
  handles.icon = std::make_shared<IndicatorIcon>(indicator);
  handles.status_item = std::make_shared<MenuItem>(status_item);
  handles.update_item = std::make_shared<MenuItem>(update_item);
  return handles;
}

}  // namespace tavrel::shell
