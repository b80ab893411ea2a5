#include "shell/setup/setup_steps.hpp"

#include <system_error>

#include "common/files.hpp"
#include "credential_store/credential_store.hpp"
#include "host/folders.hpp"
#include "shell/app_settings.hpp"

namespace tavrel::shell {

// The credential store names its entries with the agent's identifier, a constant of the agent
// core; the shell's settings carry it too, and both must agree.
static_assert(kIdentifier == agent::kAppIdentifier, "settings identifier differs from the agent's");

namespace fs = std::filesystem;

std::vector<agent::Registration> accounts_with_tokens(const agent::AccountStore& store,
                                                      std::vector<agent::Registration> stored) {
  std::vector<agent::Registration> pending;
  const std::size_t n = stored.size();
  for (auto& account : stored) {
    auto token = agent::lookup_device_token(store, account.computer_id, n);
    if (!token) continue;  // left out of this run, kept in accounts.json
    account.device_token = std::move(*token);
    pending.push_back(std::move(account));
  }
  return pending;
}

void clear_spool_dir(const fs::path& spool_dir) {
  (void)remove_folder_files(spool_dir);
}

void move_legacy_journal(const fs::path& data_dir,
                         const std::vector<agent::Registration>& pending) {
  if (pending.size() != 1) return;
  const fs::path legacy = data_dir / "journal.json";
  const fs::path target = journal_path(data_dir, pending.front().computer_id);
  std::error_code ec;
  if (!fs::exists(legacy, ec) || ec) return;
  if (fs::exists(target, ec) || ec) return;
  fs::rename(legacy, target, ec);
}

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

std::optional<fs::path> pdfium_dir_for(const fs::path& executable) {
  if (executable.empty() || !executable.has_parent_path()) return std::nullopt;
  return executable.parent_path() / "pdfium";
}

Result<agent::SharedParts> prepare_shared_parts() {
  auto folders = agent::resolve_folders();
  if (!folders) return Fail(folders.error());
  auto config = agent::read_backend_config(folders->data_dir);
  if (!config) return Fail(config.error());
  auto name = agent::detect_computer_name();
  auto os = agent::detect_os_version();
  auto install_id = agent::load_install_id(folders->data_dir);
  if (!install_id) return Fail(install_id.error());

  agent::SharedParts parts;
  parts.data_dir = folders->data_dir;
  parts.spool_dir = folders->spool_dir;
  parts.config = std::move(*config);
  parts.device_info =
      agent::make_device_info(std::move(name), std::move(os), std::move(*install_id));
  parts.store = agent::make_account_store(parts.data_dir, parts.spool_dir);
  parts.pending = accounts_with_tokens(parts.store, agent::load_accounts(parts.store));
  clear_spool_dir(parts.spool_dir);
  // No writer runs yet: what write_atomic left when a kill came between its create and its
  // rename is an orphaned copy (of the journal with its claim tokens, of accounts.json).
  (void)remove_stale_temporaries(parts.data_dir);
  move_legacy_journal(parts.data_dir, parts.pending);
  std::error_code ec;
  parts.pdfium_dir = pdfium_dir_for(fs::read_symlink("/proc/self/exe", ec));
  if (ec) parts.pdfium_dir.reset();
  return parts;
}

}  // namespace tavrel::shell
