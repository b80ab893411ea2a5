#pragma once

// The tray icon as an Ayatana AppIndicator (StatusNotifierItem) with its GTK menu.

#include "common/result.hpp"
#include "shell/tray_menu.hpp"
#include "state/app_handle.hpp"

namespace tavrel::shell {

// Builds the icon, its menu and pictures; main thread only. The handles may be used from any
// thread: they carry each change over to the main thread.
Result<agent::TrayHandles> build_tray(TrayActions actions);

}  // namespace tavrel::shell
