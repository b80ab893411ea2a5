#include "shell/gtk/main_thread.hpp"

#include <glib.h>

namespace tavrel::shell {

void run_on_main(std::function<void()> call) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) {
    call();
    return;
  }
  // Always queued otherwise: g_main_context_invoke would run the call on this thread whenever
  // the loop happens to be between iterations.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(call)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace tavrel::shell
