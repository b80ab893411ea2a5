#pragma once

// The paired accounts of this computer, kept across restarts: accounts.json (one record per
// account, no token), each account's device token in the credential store or a token file
// beside it, and the retirement of the older one-account layout (device.json, .device_token).
//
// Every read-modify-write of accounts.json runs under the store's one lock, so a pairing, an
// unpairing and an engine's record update at the same moment never lose each other's change.
// The lock is held across file writes and credential-store calls (a D-Bus call that may wait
// for an unlock prompt), so it is taken on the blocking pool only, and never while another lock
// of the agent is held; the main lock may be taken briefly under it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "common/files.hpp"
#include "common/result.hpp"
#include "credential_store/credential_store.hpp"
#include "json/json.hpp"

namespace tavrel::agent {

// One paired account. `device_token` lives in memory only: never in accounts.json.
struct Registration {
  std::string computer_id;
  std::string computer_name;
  api::RealtimeConfig realtime;
  std::optional<std::string> account_email;
  std::string device_token;
  friend bool operator==(const Registration&, const Registration&) = default;
};

struct AccountStore {
  std::filesystem::path data_dir;
  std::filesystem::path spool_dir;
  bool use_credential_store = true;
  // The credential store; none behaves as a store that refuses everything.
  std::shared_ptr<CredentialStore> credentials;
  // Serialises every read-modify-write of the account files; shared by the store's copies.
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
};

// The store as the agent runs it: the Secret Service, credential store first.
AccountStore make_account_store(std::filesystem::path data_dir, std::filesystem::path spool_dir);

// One record of accounts.json (object or array form; a key given twice was refused already by
// the parse).
Result<Registration> read_registration(const json::Json& value);
// accounts.json's text: an array of records followed by nothing but JSON white space.
Result<std::vector<Registration>> parse_accounts(std::string_view text);
// The file's bytes: two-space indentation, members in their fixed order, "[]" when empty.
std::string write_accounts(const std::vector<Registration>& accounts);

// Holds the store's lock; the account operations below take it themselves, a transaction lets
// a caller run several of them as one step (register_account does).
class AccountsTransaction {
 public:
  explicit AccountsTransaction(const AccountStore& store);
  // The stored accounts. Never fails: an unreadable accounts.json is moved aside to
  // "accounts.json.bad-{unix seconds}" (one WARN line) and device.json is tried, whose record
  // is moved into accounts.json.
  std::vector<Registration> load();
  Status save(const std::vector<Registration>& accounts);
  // Replaces the first stored record of the same computer id; nothing is written without one.
  Status update(const Registration& registration);
  // As remove_account, within this transaction.
  void remove(std::string_view computer_id);

 private:
  const AccountStore& store_;
  std::unique_lock<std::mutex> guard_;
};

std::vector<Registration> load_accounts(const AccountStore& store);
Status save_accounts(const AccountStore& store, const std::vector<Registration>& accounts);
// Replaces the first stored record of the same computer id; nothing is written without one.
Status update_account(const AccountStore& store, const Registration& registration);
// Deletes the account's credential, its token file and its records; the last account gone,
// accounts.json and .device_token go too. Never fails.
void remove_account(const AccountStore& store, std::string_view computer_id);
// The same, unless the account's stored token is no longer `device_token`: a pairing of that
// computer made since (while an unpair's call or a revocation was under way) stays. True when
// the account was removed.
bool remove_account_paired_with(const AccountStore& store, std::string_view computer_id,
                                std::string_view device_token);

// A token file's text: valid UTF-8, trimmed of Unicode white space at both ends. None when the
// file is missing, unreadable or not UTF-8; an empty text when only white space was in it. A
// link or anything else that is not a regular file is refused with one WARN.
std::optional<std::string> read_token_file(const std::filesystem::path& path);
// <data_dir>/.device_token
std::filesystem::path legacy_token_path(const std::filesystem::path& data_dir);
// <data_dir>/.device_token-{sanitized computer id}
std::filesystem::path device_token_path(const std::filesystem::path& data_dir,
                                        std::string_view computer_id);

// The account's token at start: the credential store's secret as it is, else its token file,
// else (only when exactly one account is stored) the legacy .device_token; an empty text from a
// file is no token.
std::optional<std::string> lookup_device_token(const AccountStore& store,
                                               std::string_view computer_id,
                                               std::size_t stored_accounts);

// Stores a new token: the credential store when it takes it, else the token file (0600). The
// other place's copy of the same computer id, stored earlier, is deleted (the token file when
// the credential store took the token, the credential when the file did), so that no later
// start can take that stale token. Fails only when the file cannot be written.
Status store_device_token(const AccountStore& store, const std::string& computer_id,
                          const std::string& token);

}  // namespace tavrel::agent
