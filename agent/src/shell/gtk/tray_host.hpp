#pragma once

// Watches the session bus for a StatusNotifier host, the part of a desktop that draws tray
// icons. Such a host registers with the watcher (the bus name org.kde.StatusNotifierWatcher),
// which answers whether one is there; both may come and go while the program runs.

#include <functional>
#include <memory>

#include "shell/window_close.hpp"

namespace tavrel::shell {

class TrayHostWatch {
 public:
  virtual ~TrayHostWatch() = default;
  // What was last learned; Unknown until the bus has answered once.
  virtual TrayHost current() const = 0;
};

// Starts watching on the main thread; every call is asynchronous, so a bus that does not answer
// holds nothing up. `on_change` runs on the main thread with each new state. Without a session
// bus the host is Absent.
std::unique_ptr<TrayHostWatch> watch_tray_host(std::function<void(TrayHost)> on_change);

}  // namespace tavrel::shell
