#include "shell/setup/setup_steps.hpp"

#include <system_error>

#include "common/files.hpp"
#include "credential_store/credential_store.hpp"
#include "shell/app_settings.hpp"

namespace tavrel::shell {

// The credential store names its entries with the agent's identifier, a constant of the agent
// core; the shell's settings carry it too, and both must agree.
static_assert(kIdentifier == agent::kAppIdentifier, "settings identifier differs from the agent's");

namespace fs = std::filesystem;

void start_at_login_on_first_run(const fs::path& data_dir, const Autostart& autostart) {
  const fs::path marker = data_dir / "autostart_initialised";
  std::error_code ec;
  const fs::file_status marker_status = fs::symlink_status(marker, ec);
  if (ec || marker_status.type() == fs::file_type::not_found) {
    (void)autostart.enable();
    (void)write_atomic(marker, "1");
    return;
  }
  auto enabled = autostart.is_enabled();
  if (enabled && *enabled) (void)autostart.enable();
}

}  // namespace tavrel::shell
