/*
 * Starts the program: logging is set up first so that GTK's own messages are caught, then the
 * display is opened, and finally GtkShell runs with the agent's hooks until it returns the exit
 * code.
 */
#include "shell/run_agent.hpp"

#include <gtk/gtk.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <string_view>

#include "common/log.hpp"

namespace tavrel::shell {

void forward_library_logs() {
  g_log_set_default_handler(
      [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
        // The level is a set of bits that may carry extra flags, so it is tested with masks, not
        // compared.
        if (level & (G_LOG_LEVEL_DEBUG)) return;
        auto logger = log::get(domain && *domain ? domain : "glib");
        const char* text = message ? message : "";
        if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
          logger->error("{}", text);
        } else if (level & G_LOG_LEVEL_WARNING) {
          logger->warn("{}", text);
        } else {
          logger->info("{}", text);
        }
      },
      nullptr);
}

int run_agent(int argc, char** argv, AgentRegistration agent) {
  // The logger: tavrel::log's loggers write plain lines on standard output; library records
  // join them.
  spdlog::set_default_logger(log::get("tavrel_agent"));
  forward_library_logs();

  const bool start_hidden = has_hidden_flag(std::span<char* const>(argv, argc));

  // Unlike gtk_init, this returns on a missing display, so the failure can be reported here.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "failed to build Tavrel: cannot open display\n");
    return 101;
  }

  GtkShell shell(ShellHooks{
      std::move(agent.invoke),
      [setup = std::move(agent.setup), start_hidden](GtkShell& s) -> Status {
        // An agent without a setup function counts as set up successfully.
        return setup ? setup(start_hidden, s) : Status();
      },
      agent.release_after,
  });
  return shell.run(argc > 0 ? argv[0] : "tavrel-agent");
}

}  // namespace tavrel::shell
