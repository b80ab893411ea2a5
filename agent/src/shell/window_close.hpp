#pragma once

// What closing the window does. The window is only ever hidden when a tray icon can bring it
// back; a desktop without a StatusNotifier host shows no tray icon (the tray library's fallback
// stays unmapped), so there the window is minimised instead and stays in the window list.

namespace tavrel::shell {

// Whether the session has a StatusNotifier host, as last learned from the bus.
enum class TrayHost {
  Unknown,  // not learned yet
  Present,
  Absent,
};

enum class CloseAction { Hide, Minimize };

// Hidden only with a host known to be there: until the bus has answered, and without one, the
// window must stay reachable.
CloseAction close_action(TrayHost host);

// What the log says when the host state changes from `before` to `now`.
enum class TrayHostNote { None, Missing, Found };
TrayHostNote tray_host_note(TrayHost before, TrayHost now);

}  // namespace tavrel::shell
