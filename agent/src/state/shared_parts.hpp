#pragma once

// The setup step's work that needs no desktop: folders, configuration, this computer's record,
// the stored accounts with their device tokens, the clean-up of earlier runs and the PDFium
// folder, gathered into the parts the shared state is made from.

#include <filesystem>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "host/account_store.hpp"
#include "host/folders.hpp"
#include "state/shared.hpp"

namespace tavrel::agent {

// The accounts that have a device token, in the order of accounts.json, tokens filled in.
std::vector<Registration> accounts_with_tokens(const AccountStore& store,
                                               std::vector<Registration> stored);

// Deletes everything directly inside `spool_dir` that is not a folder, links of every kind
// included (the link itself); folders stay. An entry that cannot be read or deleted is passed
// over and the next one is looked at.
void clear_spool_dir(const std::filesystem::path& spool_dir);

// With exactly one account: journal.json becomes that account's journal, unless it has one.
void move_legacy_journal(const std::filesystem::path& data_dir,
                         const std::vector<Registration>& pending);

// "<executable's folder>/pdfium"; none when the folder is unknown.
std::optional<std::filesystem::path> pdfium_dir_for(const std::filesystem::path& executable);

// The parts from which the shared state is made: folders, backend settings, device record,
// stored accounts with their tokens, the PDFium folder. On the way the spool folder is emptied,
// a killed write's leftovers removed and the one-account journal moved to its account. Only for
// the holder of the data folder's lock (the setup step takes it first); the first form finds
// the folders itself.
Result<SharedParts> prepare_shared_parts();
Result<SharedParts> prepare_shared_parts(const Folders& folders);

}  // namespace tavrel::agent
