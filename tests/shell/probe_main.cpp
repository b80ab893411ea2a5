// A stand-in agent for the shell's tests: the real start-up (the texts in the environment's
// language), window, tray and single-instance guard, with a scripted dispatcher and a setup step
// that builds the tray and shows the window as the real one decides (hidden only with
// "--hidden" and TAVREL_PROBE_PAIRED=1). TAVREL_PROBE_RELEASE_MS shortens the time the hidden
// window keeps its web view; TAVREL_PROBE_OPEN names a link for the shell's URL opener.
//
// It reports on standard output: "setup", "second-instance" is seen through the window;
// "refresh" and "quit" when the tray asks for them; "opened" or "open failed: <text>" after the
// setup step. SIGUSR1 asks the window to close, as a window manager's close button would.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/translations.hpp"
#include "shell/gtk/run_agent.hpp"
#include "shell/gtk/tray_indicator.hpp"

using namespace tavrel;
using namespace tavrel::shell;

namespace {
agent::TrayHandles g_tray;
}

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  agent::install_compiled_translations();
  AgentRegistration agent;
  agent.invoke = [](const std::string& cmd, const std::optional<json::Json>&, CommandReply reply) {
    if (cmd != "get_state") return false;
    reply(json::OrderedJson::parse(R"({"configured":true,"paired":false,"accounts":[],"lang":"tr",
      "connected":false,"printers":[],"active_jobs":[],"last_error":null,"notice":null,
      "reverse":null,"autostart":false,"update":null,"version":"0.2.3"})"));
    return true;
  };
  agent.setup = [](bool start_hidden, GtkShell& shell) -> Status {
    TrayActions actions;
    actions.show_window = [&shell] { shell.show_main_window(); };
    actions.refresh_printers = [] { std::printf("refresh\n"); };
    actions.quit = [&shell] {
      std::printf("quit\n");
      shell.exit(0);
    };
    auto tray = build_tray(std::move(actions));
    if (!tray) return Fail(tray.error());
    g_tray = *tray;
    const char* paired = std::getenv("TAVREL_PROBE_PAIRED");
    const bool has_accounts = paired && std::string(paired) == "1";
    if (!(start_hidden && has_accounts)) shell.show_main_window();
    g_unix_signal_add(
        SIGUSR1,
        +[](gpointer data) -> gboolean {
          auto* s = static_cast<GtkShell*>(data);
          if (s->window().window()) gtk_window_close(GTK_WINDOW(s->window().window()));
          return G_SOURCE_CONTINUE;
        },
        &shell);
    if (const char* fail = std::getenv("TAVREL_PROBE_FAIL_SETUP")) return Fail(fail);
    std::printf("setup\n");
    if (const char* url = std::getenv("TAVREL_PROBE_OPEN")) {
      Status opened = shell.open_external_url(url);
      if (opened) {
        std::printf("opened\n");
      } else {
        std::printf("open failed: %s\n", opened.error().message().c_str());
      }
    }
    return {};
  };
  if (const char* ms = std::getenv("TAVREL_PROBE_RELEASE_MS")) {
    agent.release_after = std::chrono::milliseconds(std::atol(ms));
  }
  return run_agent(argc, argv, std::move(agent));
}
