/*
 * Folds the running accounts and the shared notices into the one value the page shows.
 * make_snapshot takes no lock and copies what it needs out of the state it is given;
 * build_snapshot fetches the start-at-login flag, then locks the state and calls it. Slots are
 * walked in their order, which decides whose printer entry and whose error stand for all.
 */
#include "state/snapshot.hpp"

#include <algorithm>

#include "api/platform.hpp"
#include "i18n/translate.hpp"
#include "state/shared.hpp"

namespace tavrel::agent {

StateSnapshot make_snapshot(const api::BackendConfig& config, const SharedState& state,
                            bool autostart, std::string lang) {
  StateSnapshot s;
  // The first account that reports a printer name speaks for it.
  for (const auto& slot : state.accounts) {
    for (const auto& printer : slot.status.printers) {
      // If the first account reports Office and Label and the second Label and Lobby, the list is
      // Office, Label as the first account sees it, then Lobby.
      const bool seen = std::any_of(s.printers.begin(), s.printers.end(), [&](const auto& kept) {
        return kept.name == printer.system_name;
      });
      if (!seen) s.printers.push_back(printer_view(printer));
    }
  }
  s.configured = is_configured(config);
  for (const auto& slot : state.accounts) {
    s.accounts.push_back(AccountView{slot.registration.computer_id, slot.registration.computer_name,
                                     slot.registration.account_email, slot.status.connected,
                                     slot.status.last_error, slot.members});
    // Only ever raised, so one connected account is enough whatever the later ones report.
    if (slot.status.connected) s.connected = true;
    s.active_jobs.insert(s.active_jobs.end(), slot.status.active_jobs.begin(),
                         slot.status.active_jobs.end());
    // The earliest slot with an error supplies the overall one. The errors of the others still
    // stand in their own account entries.
    if (!s.last_error && slot.status.last_error) s.last_error = slot.status.last_error;
  }
  // A slot counts as paired even while its engine is offline.
  s.paired = !state.accounts.empty();
  s.notice = state.notice;
  if (state.reverse) {
    s.reverse = ReverseView{state.reverse->code, state.reverse->qr_svg, state.reverse->expires_at};
  }
  s.update = state.update;
  s.autostart = autostart;
  s.lang = std::move(lang);
  s.version = std::string(api::kAgentVersion);
  return s;
}

StateSnapshot build_snapshot(Shared& shared, AppHandle& app) {
  // The shell's copy of the start-at-login state, taken under its own lock and let go before the
  // main lock: the two are never held together.
  auto autostart = app.autostart_enabled();
  // Held until the result is built, so accounts, notice and update all belong to the same moment.
  // The result owns its copies and can be used after the unlock.
  auto state = shared.guarded.lock();
  return make_snapshot(shared.config, *state, autostart ? *autostart : false, i18n::lang());
}

bool has_accounts(Shared& shared) {
  return !shared.guarded.lock()->accounts.empty();
}

}  // namespace tavrel::agent
