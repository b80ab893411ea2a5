#pragma once

// Reconciliation of one engine with the backend's list of the jobs still in flight for this
// computer: run after a start, a (re)joined realtime channel and a resume, whenever the engine
// may have lost track of what happened. The journal is the agent's memory of its jobs; for
// every listed job that no task runs, its phase there decides what to do.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/runtime.hpp"
#include "engine/engine.hpp"
#include "engine/journal/journal.hpp"

namespace tavrel::engine {

// What reconciliation does with one in-flight job.
enum class SyncAction {
  Skip,               // a task runs it, or the backend gave no claim token
  Release,            // unknown here and still "transferring": give it back
  ReportStateLost,    // unknown here past the transfer: "uncertain", agent_state_lost
  Resume,             // claimed or submitted: fresh link, then a new job task
  ReportInterrupted,  // submitting: the print may have happened; "uncertain", agent_interrupted
  ResendDone,         // done: send the stored outcome again, reported or not
};

// The decision for one in-flight job. Only the exact status "transferring" counts as one.
SyncAction sync_action(bool active, bool has_claim_token, const std::optional<Phase>& phase,
                       std::string_view server_status);

using JobIdSet = std::set<std::string, std::less<>>;

// The journal entries of unfinished jobs that the backend no longer lists and no task runs, in
// the journal's order. Done entries are never stale. Called with both the journal and the active
// ids held (`Engine::lock_journal_and_active`): `is_active` reads the held ids and takes no lock.
std::vector<std::string> stale_journal_entries(
    const Journal& journal, const JobIdSet& server_ids,
    const std::function<bool(std::string_view)>& is_active);

// Never fails: every failure is absorbed and taken up by the next sync, heartbeat or job task.
async::Task<void> sync(std::shared_ptr<Engine> engine);

}  // namespace tavrel::engine
