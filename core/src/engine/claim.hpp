#pragma once

// Claiming jobs from the backend while the account has room for more.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "engine/engine.hpp"

namespace tavrel::engine {

// Why a job record from the backend is refused before its job starts: a job id or printer name
// longer than kMaxOutsideIdBytes, a claim token longer than kMaxClaimTokenBytes, or, for the
// fresh record of a job resumed as `expected_id`, another job id; none for a job that may run.
// The text gives lengths only, never the record's texts.
std::optional<std::string> refused_job_text(
    const api::ClaimedJob& job, std::optional<std::string_view> expected_id = std::nullopt);

// Claims one job at a time while fewer than `max_concurrent_jobs` are active, and starts a job
// task for each. Stops quietly at the first reply without a job, at a job that is already
// running, at a refused job (one WARN), or at the first failure; a revoked computer raises
// `revoked_signal`.
async::Task<void> claim_jobs(std::shared_ptr<Engine> engine);

}  // namespace tavrel::engine
