#include "shell/setup/setup_steps.hpp"

#include <system_error>

#include "common/files.hpp"
#include "common/log.hpp"
#include "credential_store/credential_store.hpp"
#include "shell/app_settings.hpp"

namespace tavrel::shell {

// The credential store names its entries with the agent's identifier, a constant of the agent
// core; the shell's settings carry it too, and both must agree.
static_assert(kIdentifier == agent::kAppIdentifier, "settings identifier differs from the agent's");

namespace fs = std::filesystem;

namespace {

// The start goes on either way; the line says what was refused (an entry that is a folder, a
// link to another user's file), since the desktop would otherwise go on as it was, unexplained.
void warn_start_at_login(const Error& error) {
  log::get("tavrel_agent::shell")->warn("start at login: {}", error.chain());
}

}  // namespace

void start_at_login_on_first_run(const fs::path& data_dir, const Autostart& autostart) {
  const fs::path marker = data_dir / "autostart_initialised";
  std::error_code ec;
  const fs::file_status marker_status = fs::symlink_status(marker, ec);
  if (ec || marker_status.type() == fs::file_type::not_found) {
    if (Status enabled = autostart.enable(); !enabled) warn_start_at_login(enabled.error());
    (void)write_atomic(marker, "1");
    return;
  }
  auto enabled = autostart.is_enabled();
  if (!enabled) {
    warn_start_at_login(enabled.error());
  } else if (*enabled) {
    if (Status renewed = autostart.enable(); !renewed) warn_start_at_login(renewed.error());
  }
}

}  // namespace tavrel::shell
