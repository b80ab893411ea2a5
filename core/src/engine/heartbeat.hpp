#pragma once

// The heartbeat keeps the account alive at the backend: it clears or sets the account's last
// error, passes on the cancellations the users asked for, sends again the final reports that
// never reached the backend, and claims jobs when the backend says some wait (so a lost
// realtime message costs at most one heartbeat period).

#include <memory>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "engine/engine.hpp"
#include "engine/journal.hpp"
#include "json/json.hpp"

namespace tavrel::engine {

// A final report recorded in the journal that the backend has not answered yet.
struct UnreportedFinal {
  std::string job_id;
  std::string claim_token;
  std::string status;
  json::Json detail;
  friend bool operator==(const UnreportedFinal&, const UnreportedFinal&) = default;
};

// Owned copies, in the journal's order (ascending job id). The caller holds the journal lock.
std::vector<UnreportedFinal> unreported_finals(const Journal& journal);

// Never fails: every failure ends in the account's last error.
async::Task<void> run_heartbeat(std::shared_ptr<Engine> engine);

}  // namespace tavrel::engine
