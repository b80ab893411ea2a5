/*
 * Two pure mappings from the tray host state, one to what closing the window does and one to the
 * log note; neither stores the host, so the caller keeps the earlier value.
 */
#include "shell/window_close.hpp"

namespace tavrel::shell {

CloseAction close_action(TrayHost host) {
  return host == TrayHost::Present ? CloseAction::Hide : CloseAction::Minimize;
}

TrayHostNote tray_host_note(TrayHost before, TrayHost now) {
  if (before == now) return TrayHostNote::None;
  switch (now) {
    case TrayHost::Absent:
      return TrayHostNote::Missing;
    case TrayHost::Present:
      return TrayHostNote::Found;
    case TrayHost::Unknown:
      break;
  }
  return TrayHostNote::None;
}

}  // namespace tavrel::shell
