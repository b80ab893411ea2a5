#pragma once

// What the agent's state and tasks ask of the desktop shell. The GTK shell implements it;
// tests use a recording fake. Calls may come from any thread: the shell carries every window,
// tray and notification call over to its main thread, so none of them blocks the caller on the
// event loop.

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace tavrel::async {
class Runtime;
}

namespace tavrel::agent {

enum class TrayPicture { Normal, Alert };

// Every tray call and state event carries the number of the status refresh (or update notice)
// that made it; numbers are taken in the order in which the refreshes read the state. The tray
// and the window apply a call only when its number is above the last one they applied for the
// same thing, whichever thread it came from: a refresh that lands late (one queued for the main
// thread, overtaken by a refresh made on it) never overwrites a newer one.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Status set_tooltip(const std::string& text, std::uint64_t sequence) = 0;
  virtual Status set_picture(TrayPicture picture, std::uint64_t sequence) = 0;
};

class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual Status set_text(const std::string& text, std::uint64_t sequence) = 0;
  virtual Status set_enabled(bool enabled, std::uint64_t sequence) = 0;
};

// The tray's handles, created once by the setup step and used only under the tray lock.
struct TrayHandles {
  std::shared_ptr<TrayIcon> icon;
  std::shared_ptr<TrayItem> status_item;
  std::shared_ptr<TrayItem> update_item;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The run time that carries the agent's tasks and blocking calls.
  virtual async::Runtime& runtime() = 0;

  // The "state" event of the snapshot numbered `sequence` (see TrayIcon): sent only when no
  // snapshot of a higher number has been sent before.
  virtual Status emit_state(std::uint64_t sequence, const std::string& payload_json) = 0;

  // Shows the window "main", leaves the minimised state and takes the focus; failures are
  // ignored.
  virtual void show_main_window() = 0;

  // A desktop notification.
  virtual Status notify(const std::string& title, const std::string& body) = 0;

  // Hands a URL to the system's default handler (never through a shell).
  virtual Status open_external_url(const std::string& url) = 0;

  // Start at login: what was last read of it, without waiting; and its change, which writes and
  // reads the entry on the caller's thread (the blocking pool's work).
  virtual Result<bool> autostart_enabled() = 0;
  virtual Status set_autostart(bool enabled) = 0;

  // Ends the process with this exit code.
  virtual void exit(int code) = 0;
};

}  // namespace tavrel::agent
