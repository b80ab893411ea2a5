#include "state/registration.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "async/runtime.hpp"
#include "common/log.hpp"
#include "common/outside_id.hpp"
#include "i18n/translate.hpp"
#include "state/registry.hpp"

namespace tavrel::agent {
namespace {

// The old one-account token goes to the one stored account's own token file, unless that
// account already has one or is the account being paired now.
Status move_legacy_token(const AccountStore& store, const std::vector<Registration>& stored,
                         const std::string& new_id) {
  auto legacy = read_token_file(legacy_token_path(store.data_dir));
  if (!legacy || stored.size() != 1) return {};
  const Registration& only = stored.front();
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(
          device_token_path(store.data_dir, only.computer_id), ec)) ||
      only.computer_id == new_id) {
    return {};
  }
  return write_atomic(device_token_path(store.data_dir, only.computer_id), *legacy);
}

// One transaction of the store: nothing else reads or rewrites the account files meanwhile.
// Blocks (file writes, the credential store's D-Bus call): run on the blocking pool.
Status store_registration(const AccountStore& store, const Registration& reg) {
  AccountsTransaction tx(store);
  auto stored = tx.load();
  if (auto s = move_legacy_token(store, stored, reg.computer_id); !s) return s;
  if (auto s = store_device_token(store, reg.computer_id, reg.device_token); !s) return s;
  auto it = std::find_if(stored.begin(), stored.end(),
                         [&](const Registration& r) { return r.computer_id == reg.computer_id; });
  Registration record = reg;
  record.device_token.clear();
  if (it != stored.end()) {
    *it = std::move(record);
  } else {
    stored.push_back(std::move(record));
  }
  if (auto s = tx.save(stored); !s) return s;
  std::error_code ignored;
  std::filesystem::remove(legacy_token_path(store.data_dir), ignored);
  return {};
}

// Why a pairing's result is refused before anything is stored: its computer id past the id
// bound, or a text that accounts.json would keep past kMaxAccountTextBytes. Lengths only.
std::optional<std::string> refused_pairing_text(const api::PairingResult& result) {
  if (!outside_id_fits(result.computer_id)) {
    return outside_id_refused("computer id", result.computer_id.size());
  }
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"computer name", &result.computer_name},
      {"account e-mail", result.email ? &*result.email : nullptr},
      {"realtime address", &result.realtime.url},
      {"realtime key", &result.realtime.key},
      {"realtime topic", &result.realtime.topic},
  };
  for (const auto& [what, text] : texts) {
    if (text != nullptr && text->size() > kMaxAccountTextBytes) {
      return outside_text_refused(what, text->size(), kMaxAccountTextBytes);
    }
  }
  return std::nullopt;
}

}  // namespace

async::Task<Status> register_account(SharedPtr shared, AppPtr app, api::PairingResult result) {
  // Every pairing comes through here: an id of any length would be stored in accounts.json and
  // in the credential store, and name the account's engine for as long as it runs.
  if (auto refused = refused_pairing_text(result)) {
    log::get(log::kState)->warn("pairing: {}", *refused);
    // The user reads why in the pairing's error line, in their own language.
    co_return Fail(i18n::translate(
        outside_id_fits(result.computer_id)
            ? "Eşleştirme tamamlanamadı: sunucunun verdiği bilgiler çok uzun."
            : "Eşleştirme tamamlanamadı: sunucunun verdiği bilgisayar kimliği çok uzun."));
  }
  // A result without an e-mail keeps the one the running slot knows.
  Registration reg;
  reg.computer_id = std::move(result.computer_id);
  reg.computer_name = std::move(result.computer_name);
  reg.realtime = std::move(result.realtime);
  reg.device_token = std::move(result.device_token);
  reg.account_email = std::move(result.email);
  if (!reg.account_email) {
    auto state = shared->guarded.lock();
    for (const auto& slot : state->accounts) {
      if (slot.registration.computer_id == reg.computer_id) {
        reg.account_email = slot.registration.account_email;
        break;
      }
    }
  }

  // Off the run time's workers, with no lock of the agent held.
  auto store = [&] { return store_registration(shared->store, reg); };
  Status stored = co_await async::run_blocking(app->runtime().blocking_pool(), std::move(store));
  if (!stored) co_return Fail(stored.error().message());

  // The pairing is over: its QR code and any notice leave the page.
  {
    auto state = shared->guarded.lock();
    state->reverse.reset();
    state->notice.reset();
  }

  start_engine(shared, app, std::move(reg));
  co_return Status();
}

}  // namespace tavrel::agent
