#pragma once

// The page's whole view of the agent, as the "state" event and `get_state` carry it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/backend_config.hpp"
#include "api/records.hpp"
#include "engine/engine.hpp"
#include "json/json.hpp"
#include "state/app_handle.hpp"

namespace tavrel::agent {

struct AccountView {
  std::string computer_id;
  std::string computer_name;
  std::optional<std::string> email;
  bool connected = false;
  std::optional<std::string> last_error;
  std::vector<std::string> members;
  friend bool operator==(const AccountView&, const AccountView&) = default;
};

struct PrinterView {
  std::string name;
  std::optional<std::string> model;
  std::string state;
  std::vector<std::string> alerts;
  bool has_error = false;
  friend bool operator==(const PrinterView&, const PrinterView&) = default;
};

// The running QR pairing without its poll secret, which never leaves the agent.
struct ReverseView {
  std::string code;
  std::string qr_svg;
  std::string expires_at;
  friend bool operator==(const ReverseView&, const ReverseView&) = default;
};

struct StateSnapshot {
  bool configured = false;
  bool paired = false;
  std::vector<AccountView> accounts;
  std::string lang;
  bool connected = false;
  std::vector<PrinterView> printers;
  std::vector<engine::ActiveJob> active_jobs;
  std::optional<std::string> last_error;
  std::optional<std::string> notice;
  std::optional<ReverseView> reverse;
  bool autostart = false;
  std::optional<api::Release> update;
  std::string version;
  friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;
};

// The backend settings are usable: an "https://" base URL (lower case) and a key.
bool is_configured(const api::BackendConfig& config);

// One printer as the page lists it.
PrinterView printer_view(const printing::PrinterInfo& printer);

// Every key always present, in the snapshot's fixed order; an empty list is [], and "last_error",
// "notice", "reverse" and "update" are null when there is none.
json::OrderedJson snapshot_to_json(const StateSnapshot& snapshot);
// Compact UTF-8 text of the above: the `get_state` reply and the event payload.
std::string write_snapshot(const StateSnapshot& snapshot);

}  // namespace tavrel::agent

namespace tavrel::agent {

struct Shared;
struct SharedState;

// The snapshot of the state as it stands; the caller holds whatever lock guards `state`.
StateSnapshot make_snapshot(const api::BackendConfig& config, const SharedState& state,
                            bool autostart, std::string lang);

// The snapshot taken in one pass under the main state lock, with the shell's start-at-login
// state copied just before it (a failed read of the entry reads as off). Never fails.
StateSnapshot build_snapshot(Shared& shared, AppHandle& app);

// At least one account is running.
bool has_accounts(Shared& shared);

}  // namespace tavrel::agent
