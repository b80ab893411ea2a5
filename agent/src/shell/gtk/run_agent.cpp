#include "shell/gtk/run_agent.hpp"

#include <gtk/gtk.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <mutex>
#include <string_view>

#include "common/log.hpp"
#include "release/build_note.hpp"

namespace tavrel::shell {

namespace {

void log_library_record(std::string_view domain, GLogLevelFlags level, std::string_view text) {
  if (level & G_LOG_LEVEL_DEBUG) return;
  auto logger = log::get(domain.empty() ? "glib" : domain);
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    logger->error("{}", text);
  } else if (level & G_LOG_LEVEL_WARNING) {
    logger->warn("{}", text);
  } else {
    logger->info("{}", text);
  }
}

// Structured records (GTK's own among them) never reach the default handler; they come here.
GLogWriterOutput write_library_record(GLogLevelFlags level, const GLogField* fields, gsize count,
                                      gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    const auto* value = static_cast<const char*>(fields[i].value);
    if (!value) continue;
    const std::string_view text =
        fields[i].length < 0 ? std::string_view(value) : std::string_view(value, fields[i].length);
    if (key == "MESSAGE") {
      message = text;
    } else if (key == "GLIB_DOMAIN") {
      domain = text;
    }
  }
  log_library_record(domain, level, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void forward_library_logs() {
  g_log_set_default_handler(
      [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
        log_library_record(domain ? domain : "", level, message ? message : "");
      },
      nullptr);
  // GLib allows one writer per process, set before the first structured record.
  static std::once_flag writer;
  std::call_once(writer, [] { g_log_set_writer_func(write_library_record, nullptr, nullptr); });
}

int run_agent(int argc, char** argv, AgentRegistration agent) {
  // The logger: tavrel::log's loggers write plain lines on standard output; library records
  // join them.
  spdlog::set_default_logger(log::get("tavrel_agent"));
  forward_library_logs();
  if (auto note = release::test_build_note(release::this_build()))
    spdlog::warn("{}: not a release", *note);

  const bool start_hidden = has_hidden_flag(std::span<char* const>(argv, argc));

  // GDK opens GL (Mesa with its LLVM, 20 MiB and more) on X11 only to pick a visual for GL
  // drawing, which nothing of this program does: its window is drawn by cairo and its page by
  // the CPU. Only GDK's own start reads the switch; the programs we start never see it.
  const bool gl_switch_set = g_getenv("GDK_GL") != nullptr;
  if (!gl_switch_set) g_setenv("GDK_GL", "disable", TRUE);
  const bool display_open = gtk_init_check(nullptr, nullptr);
  if (!gl_switch_set) g_unsetenv("GDK_GL");
  if (!display_open) {
    std::fprintf(stderr, "failed to build Tavrel: cannot open display\n");
    return 101;
  }

  GtkShell shell(ShellHooks{
      std::move(agent.invoke),
      [setup = std::move(agent.setup), start_hidden](GtkShell& s) -> Status {
        return setup ? setup(start_hidden, s) : Status();
      },
      agent.release_after,
  });
  return shell.run(argc > 0 ? argv[0] : "tavrel-agent");
}

}  // namespace tavrel::shell
