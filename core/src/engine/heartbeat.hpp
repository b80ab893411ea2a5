#pragma once

// The heartbeat keeps the account alive at the backend: it clears or sets the account's last
// error, passes on the cancellations the users asked for, sends again the final reports that
// never reached the backend, and claims jobs when the backend says some wait (so a lost
// realtime message costs at most one heartbeat period).

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "engine/engine.hpp"
#include "engine/journal/journal.hpp"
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

// Owned copies, in the journal's order (ascending job id), leaving out the jobs in `running`:
// a running job task sends its own report and retries it, so sending it here as well would
// give the backend a second final status. The caller holds the journal lock and the active
// jobs' lock.
std::vector<UnreportedFinal> unreported_finals(const Journal& journal,
                                               const std::set<std::string, std::less<>>& running);

// Never fails: every failure ends in the account's last error.
async::Task<void> run_heartbeat(std::shared_ptr<Engine> engine);

}  // namespace tavrel::engine
