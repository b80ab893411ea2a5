#pragma once

// The task of one paired account: its session, its printer back end, its journal and spool
// folder, its engine with the realtime listener and the status mirror, then the engine loop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "async/runtime.hpp"
#include "engine/engine_loop.hpp"
#include "state/shared.hpp"

namespace tavrel::agent {

// How an engine task is tied to the engine it replaces.
struct EngineLife {
  std::shared_ptr<EngineDone> done;  // marked when this task and its engine are gone
  // The last engine of the same computer, none when it has ended or there was none.
  std::shared_ptr<EngineDone> predecessor;
  std::shared_ptr<async::Latch> halt;  // this engine's, set when the account stops for good
};

async::Task<void> run_account(AppPtr app, SharedPtr shared, Registration registration,
                              std::uint64_t engine_id, engine::SignalReceiver signals,
                              engine::SignalSender self, EngineLife life);

// The heartbeat period in the session's seconds: its heartbeat_seconds within 20..600, or 60
// without a session.
std::uint64_t heartbeat_seconds_for(const api::SessionInfo* session);

// What a session says about the account: the "email" of `account` and the "name" of
// `computer`, each only when it is a JSON string of at most kMaxAccountTextBytes (a longer one
// is left out with one WARN); and the member labels.
struct SessionIdentity {
  std::optional<std::string> email;
  std::optional<std::string> computer_name;
  std::vector<std::string> members;
};
SessionIdentity session_identity(const api::SessionInfo& session);

}  // namespace tavrel::agent
