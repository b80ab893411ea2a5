#include "host/account_store.hpp"

#include <chrono>
#include <system_error>

#include "api/device_token.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/outside_id.hpp"
#include "common/utf8.hpp"

namespace tavrel::agent {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAccountsFile = "accounts.json";
constexpr const char* kLegacyRecordFile = "device.json";
constexpr std::string_view kTokenFilePrefix = ".device_token-";

// A token file is written through write_atomic, whose temporary sibling is the longest name.
static_assert(id_name_fits(kTokenFilePrefix.size() + kWriteAtomicTempSuffix.size()));

// accounts.json must always read back whole. A record holds, from outside, its computer id and
// five texts of at most kMaxAccountTextBytes (name, e-mail, the realtime address, key and
// topic), each escaped at worst to six bytes a byte (\u00XX), and at most 512 bytes of its own
// (keys, indentation); the file holds this many accounts at worst, far more than one computer
// is paired to.
constexpr std::size_t kRecordMaxBytes = 6 * (kMaxOutsideIdBytes + 5 * kMaxAccountTextBytes) + 512;
constexpr std::size_t kAccountsAtWorst = 256;
static_assert(kAccountsAtWorst * kRecordMaxBytes <= kSmallFileMaxBytes);

// A key given twice in a record or in its realtime object makes the record malformed; `path`
// starts at the object that holds the records (accounts.json) or at the record (device.json).
json::DuplicateRule duplicates_in_records(std::size_t record_depth) {
  return [record_depth](std::span<const std::string> path) {
    if (path.size() == record_depth) return true;
    return path.size() == record_depth + 1 && (path.back() == "realtime" || path.back() == "#");
  };
}

Result<Registration> parse_one_record(std::string_view text) {
  auto value = json::parse(text, duplicates_in_records(0));
  if (!value) return Fail(value.error());
  return read_registration(*value);
}

// Keeps the unreadable file for a person to look at: the next save would otherwise replace it
// and erase every account it held.
void move_aside(const fs::path& path) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  fs::path aside = path;
  aside += ".bad-" + std::to_string(secs);
  std::error_code ec;
  fs::rename(path, aside, ec);
  auto logger = log::get(log::kState);
  if (ec) {
    logger->warn("accounts.json cannot be read and cannot be moved aside: {}", ec.message());
  } else {
    logger->warn("accounts.json cannot be read; kept as {}", aside.filename().string());
  }
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::vector<Registration> load_locked(const AccountStore& store) {
  const fs::path accounts = store.data_dir / kAccountsFile;
  std::error_code ec;
  bool present = fs::exists(fs::symlink_status(accounts, ec));
  if (present) {
    if (auto text = read_whole(accounts)) {
      if (auto list = parse_accounts(*text)) return std::move(list).value();
    }
    // A link, a FIFO or a folder in its place is as unreadable as a broken file.
    move_aside(accounts);
  }

  const fs::path legacy = store.data_dir / kLegacyRecordFile;
  auto text = read_whole(legacy);
  if (!text) return {};
  auto record = parse_one_record(*text);
  if (!record) return {};
  std::vector<Registration> list{std::move(record).value()};
  if (write_atomic(accounts, write_accounts(list))) remove_quietly(legacy);
  return list;
}

Status save_locked(const AccountStore& store, const std::vector<Registration>& accounts) {
  return write_atomic(store.data_dir / kAccountsFile, write_accounts(accounts));
}

}  // namespace

AccountStore make_account_store(fs::path data_dir, fs::path spool_dir) {
  AccountStore store;
  store.data_dir = std::move(data_dir);
  store.spool_dir = std::move(spool_dir);
  store.use_credential_store = true;
  store.credentials = secret_service_store();
  return store;
}

Result<Registration> read_registration(const json::Json& value) {
  return json::read_record<Registration>(
      value, "Registration", [](json::RecordReader& r, Registration& reg) {
        r.required("computer_id", reg.computer_id);
        r.required("computer_name", reg.computer_name);
        r.required_with("realtime", reg.realtime, api::realtime_config_from_value);
        r.optional("account_email", reg.account_email);
      });
}

Result<std::vector<Registration>> parse_accounts(std::string_view text) {
  auto value = json::parse(text, duplicates_in_records(1));
  if (!value) return Fail(value.error());
  if (!value->is_array()) return Fail(json::invalid_type(*value, "a sequence"));
  std::vector<Registration> out;
  for (const auto& element : *value) {
    auto reg = read_registration(element);
    if (!reg) return Fail(std::move(reg).error());
    out.push_back(std::move(reg).value());
  }
  return out;
}

std::string write_accounts(const std::vector<Registration>& accounts) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& a : accounts) {
    json::OrderedJson realtime = json::OrderedJson::object();
    realtime["url"] = a.realtime.url;
    realtime["key"] = a.realtime.key;
    realtime["topic"] = a.realtime.topic;
    json::OrderedJson record = json::OrderedJson::object();
    record["computer_id"] = a.computer_id;
    record["computer_name"] = a.computer_name;
    record["realtime"] = std::move(realtime);
    record["account_email"] = a.account_email ? json::OrderedJson(*a.account_email) : nullptr;
    list.push_back(std::move(record));
  }
  return list.dump(2, ' ', false, json::OrderedJson::error_handler_t::replace);
}

AccountsTransaction::AccountsTransaction(const AccountStore& store)
    : store_(store), guard_(*store.lock) {}

std::vector<Registration> AccountsTransaction::load() {
  return load_locked(store_);
}

Status AccountsTransaction::save(const std::vector<Registration>& accounts) {
  return save_locked(store_, accounts);
}

std::vector<Registration> load_accounts(const AccountStore& store) {
  AccountsTransaction tx(store);
  return tx.load();
}

Status save_accounts(const AccountStore& store, const std::vector<Registration>& accounts) {
  AccountsTransaction tx(store);
  return tx.save(accounts);
}

Status AccountsTransaction::update(const Registration& registration) {
  auto list = load();
  for (auto& r : list) {
    if (r.computer_id == registration.computer_id) {
      r = registration;
      return save(list);
    }
  }
  return {};
}

Status update_account(const AccountStore& store, const Registration& registration) {
  AccountsTransaction tx(store);
  return tx.update(registration);
}

void AccountsTransaction::remove(std::string_view computer_id) {
  const std::string id(computer_id);
  if (store_.use_credential_store && store_.credentials) (void)store_.credentials->remove(id);
  remove_quietly(device_token_path(store_.data_dir, id));

  auto list = load();
  std::erase_if(list, [&](const Registration& r) { return r.computer_id == id; });
  if (!list.empty()) {
    (void)save(list);
    return;
  }
  remove_quietly(store_.data_dir / kAccountsFile);
  remove_quietly(legacy_token_path(store_.data_dir));
}

void remove_account(const AccountStore& store, std::string_view computer_id) {
  AccountsTransaction tx(store);
  tx.remove(computer_id);
}

bool remove_account_paired_with(const AccountStore& store, std::string_view computer_id,
                                std::string_view device_token) {
  AccountsTransaction tx(store);
  // A pairing always stores its new token before its record, under this same lock; a token that
  // cannot be read any more is the old account's, gone already or unreadable.
  const auto stored = tx.load();
  const auto current = lookup_device_token(store, computer_id, stored.size());
  if (current && *current != device_token) return false;
  tx.remove(computer_id);
  return true;
}

std::optional<std::string> read_token_file(const fs::path& path) {
  auto bytes = read_regular_file(path);
  if (!bytes) {
    // Nothing at the path is the usual case (a token kept in the credential store). Anything
    // else there counts as no token, which may leave an account out of the run: say so.
    if (bytes.error() == ReadFailure::Unreadable) {
      std::error_code ec;
      log::get(log::kState)
          ->warn("token file {} refused: {}", path.filename().string(),
                 fs::is_symlink(path, ec) ? "a symbolic link"
                                          : "not a regular file, too large or unreadable");
    }
    return std::nullopt;
  }
  // A token readable by others (a copy, an old version, a hand edit) is closed to them now.
  if (auto was = make_owner_only(path); !was) {
    log::get(log::kState)
        ->warn("token file {}: cannot set mode 0600: {}", path.filename().string(),
               was.error().message());
  } else if (*was) {
    log::get(log::kState)
        ->warn("token file {} had mode {:04o}; set to 0600", path.filename().string(), **was);
  }
  if (!utf8::is_valid(*bytes)) return std::nullopt;
  return std::string(utf8::trim(*bytes));
}

fs::path legacy_token_path(const fs::path& data_dir) {
  return data_dir / ".device_token";
}

fs::path device_token_path(const fs::path& data_dir, std::string_view computer_id) {
  return data_dir / (std::string(kTokenFilePrefix) + sanitize_id(computer_id));
}

std::optional<std::string> lookup_device_token(const AccountStore& store,
                                               std::string_view computer_id,
                                               std::size_t stored_accounts) {
  const std::string id(computer_id);
  // A token that could not travel as a header value is refused here, never sent.
  auto refused = [&](std::string_view where) {
    log::get(log::kState)
        ->warn("the device token of account {} in the {} is refused: {}", log::clip_for_log(id),
               where, api::kBadTokenText);
    return std::nullopt;
  };
  if (store.use_credential_store && store.credentials) {
    if (auto secret = store.credentials->get(id); secret && secret->has_value()) {
      if (!api::is_header_safe_token(**secret)) return refused("credential store");
      return std::move(secret).value();
    }
  }
  auto text = read_token_file(device_token_path(store.data_dir, id));
  if (!text && stored_accounts == 1) text = read_token_file(legacy_token_path(store.data_dir));
  if (!text || text->empty()) return std::nullopt;
  if (!api::is_header_safe_token(*text)) return refused("token file");
  return text;
}

Status store_device_token(const AccountStore& store, const std::string& computer_id,
                          const std::string& token) {
  const fs::path file = device_token_path(store.data_dir, computer_id);
  if (store.use_credential_store && store.credentials) {
    if (store.credentials->set(computer_id, token)) {
      // A token file of an earlier fallback pairing would be read at a start without a
      // keyring, and its stale token would have the account removed as revoked.
      remove_quietly(file);
      return {};
    }
  }
  // No per-user data protection of its own on this platform: the file is private to the user
  // (0600 in a 0700 folder), as the credential store's fallback.
  if (auto s = write_atomic(file, token); !s) return s;
  if (store.use_credential_store && store.credentials) {
    (void)store.credentials->remove(computer_id);
  }
  return {};
}

}  // namespace tavrel::agent
