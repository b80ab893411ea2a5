#pragma once

// The desktop application: a single-instance GtkApplication keyed on the identifier, owning the
// window "main", the run time of the agent's tasks, notices and start at login. Implements the
// interface through which the agent core reaches the desktop.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "async/runtime.hpp"
#include "shell/autostart.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/gtk/instance_lock.hpp"
#include "shell/gtk/tray_host.hpp"
#include "shell/gtk/web_window.hpp"
#include "state/app_handle.hpp"

typedef struct _GtkApplication GtkApplication;

namespace tavrel::shell {

class GtkShell;

// The agent's side of the application, registered at start.
struct ShellHooks {
  CommandHandler invoke;
  // Runs once on the main thread when the loop is ready, after the window exists; an error
  // ends the program with code 101.
  std::function<Status(GtkShell& shell)> setup;
  // How long the hidden window keeps its web view.
  std::chrono::milliseconds release_after = kReleaseAfter;
};

class GtkShell final : public agent::AppHandle {
 public:
  explicit GtkShell(ShellHooks hooks);
  ~GtkShell() override;

  // Runs the application on this (the main) thread; returns the process's exit code. A second
  // start hands over to the running instance, which shows its window, and returns 0.
  int run(const char* argv0);

  // agent::AppHandle
  async::Runtime& runtime() override;
  Status emit_state(std::uint64_t sequence, const std::string& payload_json) override;
  void show_main_window() override;
  Status notify(const std::string& title, const std::string& body) override;
  Status open_external_url(const std::string& url) override;
  Result<bool> autostart_enabled() override;
  Status set_autostart(bool enabled) override;
  void exit(int code) override;

  WebWindow& window() { return *window_; }
  const Autostart& autostart() const { return autostart_; }
  // Reads start at login from its entry again; a status refresh answers from what was read
  // (at start, after the setup step's change and after each change of ours). It waits on the
  // disk: the setup step's and `set_autostart`'s, which runs on the blocking pool.
  void reload_autostart();

 private:
  static void on_startup(GtkApplication* app, void* self);
  static void on_activate(GtkApplication* app, void* self);
  void watch_tray_host_for_close();

  ShellHooks hooks_;
  Autostart autostart_;
  // Held alone around the value, never across the disk.
  std::mutex autostart_mutex_;
  Result<bool> autostart_state_ = false;
  // Held across a change's write and reading back, on the blocking pool only.
  std::mutex autostart_write_mutex_;
  std::unique_ptr<async::Runtime> runtime_;
  std::unique_ptr<WebWindow> window_;
  std::unique_ptr<TrayHostWatch> tray_host_;
  InstanceLock lock_;
  std::unique_ptr<InstanceSignal> signal_;
  GtkApplication* app_ = nullptr;
  bool set_up_ = false;
  int exit_code_ = 0;
};

// Opens a URL with the desktop's default handler (never through a shell). Its failure is the
// user's text: what could not be opened, in the user's language, and the system's reason.
Status open_with_default_handler(const std::string& url);

}  // namespace tavrel::shell
