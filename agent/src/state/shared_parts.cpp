/*
 * Gathers at start-up what the shared state is made from and tidies the data and spool folders on
 * the way. The steps that can fail (folders, backend settings, install id) come first, so their
 * error returns before the spool is emptied or the journal moved. The accounts are loaded next,
 * because the journal move needs to know whose journal it would become. Clean-up failures do not
 * stop the start.
 */
#include "state/shared_parts.hpp"

#include <system_error>

#include "common/files.hpp"
#include "engine/file_names.hpp"
#include "host/folders.hpp"

namespace tavrel::agent {

namespace fs = std::filesystem;

std::vector<Registration> accounts_with_tokens(const AccountStore& store,
                                               std::vector<Registration> stored) {
  std::vector<Registration> pending;
  const std::size_t n = stored.size();
  for (auto& account : stored) {
    // The count handed over is that of all stored accounts, taken before the loop, not of those
    // kept so far.
    auto token = lookup_device_token(store, account.computer_id, n);
    if (!token) continue;  // left out of this run, kept in accounts.json
    account.device_token = std::move(*token);
    pending.push_back(std::move(account));
  }
  return pending;
}

void clear_spool_dir(const fs::path& spool_dir) {
  (void)remove_folder_files(spool_dir);
}

void move_legacy_journal(const fs::path& data_dir, const std::vector<Registration>& pending) {
  // The old file name carries no computer id, so with none or several accounts nothing here tells
  // whose journal it is, and it stays where it is.
  if (pending.size() != 1) return;
  const fs::path legacy = data_dir / "journal.json";
  const fs::path target = engine::journal_path(data_dir, pending.front().computer_id);
  std::error_code ec;
  if (!fs::exists(legacy, ec) || ec) return;
  // A rename would replace an existing target on this platform, so the account's own journal wins.
  // A target that cannot be examined is treated the same way.
  if (fs::exists(target, ec) || ec) return;
  // A failed rename is passed over: the old file stays and the next start can try again.
  fs::rename(legacy, target, ec);
}

std::optional<fs::path> pdfium_dir_for(const fs::path& executable) {
  // "/opt/agent/bin" gives "/opt/agent/pdfium". A bare "bin" has no parent and gives none, as does
  // the empty path of a failed link read.
  if (executable.empty() || !executable.has_parent_path()) return std::nullopt;
  return executable.parent_path() / "pdfium";
}

Result<SharedParts> prepare_shared_parts() {
  auto folders = resolve_folders();
  if (!folders) return Fail(folders.error());
  return prepare_shared_parts(*folders);
}

Result<SharedParts> prepare_shared_parts(const Folders& folders) {
  auto config = read_backend_config(folders.data_dir);
  if (!config) return Fail(config.error());
  auto name = detect_computer_name();
  auto os = detect_os_version();
  auto install_id = load_install_id(folders.data_dir);
  if (!install_id) return Fail(install_id.error());

  SharedParts parts;
  parts.data_dir = folders.data_dir;
  parts.spool_dir = folders.spool_dir;
  parts.config = std::move(*config);
  parts.device_info = make_device_info(std::move(name), std::move(os), std::move(*install_id));
  parts.store = make_account_store(parts.data_dir, parts.spool_dir);
  parts.pending = accounts_with_tokens(parts.store, load_accounts(parts.store));
  clear_spool_dir(parts.spool_dir);
  // No writer runs yet, here or in another agent (the data folder's lock): what write_atomic left
  // when a kill came between its create and its rename is an orphaned copy (of the journal with its
  // claim tokens, of accounts.json).
  (void)remove_stale_temporaries(parts.data_dir);
  move_legacy_journal(parts.data_dir, parts.pending);
  std::error_code ec;
  // The kernel's link to the running program, so the folder is found whatever the working
  // directory or the name the program was started by.
  parts.pdfium_dir = pdfium_dir_for(fs::read_symlink("/proc/self/exe", ec));
  if (ec) parts.pdfium_dir.reset();
  return parts;
}

}  // namespace tavrel::agent
