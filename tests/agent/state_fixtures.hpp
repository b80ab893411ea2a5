/*
 * Builds registrations, account slots and printers with fixed filler values, so that a test spells
 * out only the fields it checks. make_slot goes through registration, which in turn takes
 * realtime_config; printer stands alone and fills the status handed to make_slot.
 */
#pragma once

// Small builders of shared-state records for the command and status tests.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_loop.hpp"
#include "state/shared.hpp"

namespace tavrel::agent::test {

inline api::RealtimeConfig realtime_config() {
  return api::RealtimeConfig{"wss://rt.example/socket", "rt-key", "agent:topic"};
}

inline Registration registration(std::string id, std::string name, std::optional<std::string> email,
                                 std::string token = "device-token") {
  return Registration{std::move(id), std::move(name), realtime_config(), std::move(email),
                      std::move(token)};
}

// A slot whose engine channel is held by nobody (sends fail as on an ended engine).
inline AccountSlot make_slot(std::string id, std::string name, std::optional<std::string> email,
                             engine::AccountStatus status, std::vector<std::string> members,
                             std::uint64_t engine_id = 1) {
  // rx is a local and ends with this function; only tx moves into the slot.
  auto [tx, rx] = engine::make_signal_channel();
  AccountSlot slot(registration(std::move(id), std::move(name), std::move(email)), std::move(tx),
                   engine_id, std::make_shared<EngineDone>());
  // The constructor takes no status or members, so they are set on the finished slot.
  slot.status = std::move(status);
  slot.members = std::move(members);
  return slot;
}

inline printing::PrinterInfo printer(std::string name, printing::PrinterState state,
                                     std::vector<printing::PrinterAlert> alerts) {
  printing::PrinterInfo p;
  // Must come before name is moved on the next line, or the model would be built from a moved-from
  // string. "Office" gives "Model Office".
  p.model = "Model " + name;
  p.system_name = std::move(name);
  p.state = state;
  p.alerts = std::move(alerts);
  return p;
}

}  // namespace tavrel::agent::test
