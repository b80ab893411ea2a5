#include <libnotify/notify.h>

#include <string>

#include "shell/app_settings.hpp"
#include "shell/gtk/notices.hpp"

namespace tavrel::shell {

namespace {

// True unless the service says it shows bodies as plain text: when it cannot be asked, the
// body is escaped all the same.
bool body_is_markup() {
  GList* caps = notify_get_server_caps();
  if (caps == nullptr) return true;
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

bool init_notices() {
  if (notify_is_initted()) return true;
  return notify_init(std::string(kIdentifier).c_str());
}

Status show_notice(const std::string& title, const std::string& body) {
  if (!init_notices()) return Fail("notifications are unavailable");
  // A service that renders a body's markup (and its links) gets the body escaped: an e-mail or
  // a computer name in it must show as the text it is.
  gchar* escaped = body_is_markup() ? g_markup_escape_text(body.c_str(), -1) : nullptr;
  NotifyNotification* n =
      notify_notification_new(title.c_str(), escaped ? escaped : body.c_str(), nullptr);
  g_free(escaped);
  notify_notification_set_app_name(n, std::string(kProductName).c_str());
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    std::string text = error ? error->message : "notification failed";
    if (error) g_error_free(error);
    return Fail(text);
  }
  return {};
}

}  // namespace tavrel::shell
