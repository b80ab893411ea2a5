/*
 * Shows desktop notifications through libnotify, which is set up at the first use and again tried
 * after a failure.
 */
#include <libnotify/notify.h>

#include <string>

#include "shell/app_settings.hpp"
#include "shell/notices.hpp"

namespace tavrel::shell {

bool init_notices() {
  if (notify_is_initted()) return true;
  return notify_init(std::string(kIdentifier).c_str());
}

Status show_notice(const std::string& title, const std::string& body) {
  if (!init_notices()) return Fail("notifications are unavailable");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  notify_notification_set_app_name(n, std::string(kProductName).c_str());
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  // Releases only this program's reference; the notification stays on screen.
  g_object_unref(n);
  if (!shown) {
    // The error may be unset even on failure, hence the fixed text.
    std::string text = error ? error->message : "notification failed";
    if (error) g_error_free(error);
    return Fail(text);
  }
  return {};
}

}  // namespace tavrel::shell
