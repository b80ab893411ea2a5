#pragma once

// The program's start: logging, the "--hidden" switch, the application with its registrations,
// and the event loop on the main thread.

#include <functional>
#include <span>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/start_flags.hpp"

namespace tavrel::shell {

// What the agent registers: its dispatcher and its setup step (given the switch).
struct AgentRegistration {
  CommandHandler invoke;
  std::function<Status(bool start_hidden, GtkShell& shell)> setup;
  std::chrono::milliseconds release_after = kReleaseAfter;  // see WebWindow
};

// Runs the program; returns its exit code (0 after quit or a second start, 101 when the
// application cannot be built or set up).
int run_agent(int argc, char** argv, AgentRegistration agent);

// GLib's and GTK's own log records go into the program's logger (INFO and up).
void forward_library_logs();

}  // namespace tavrel::shell
