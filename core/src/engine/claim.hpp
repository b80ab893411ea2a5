#pragma once

// Claiming jobs from the backend while the account has room for more.

#include <memory>

#include "async/runtime.hpp"
#include "engine/engine.hpp"

namespace tavrel::engine {

// Claims one job at a time while fewer than `max_concurrent_jobs` are active, and starts a job
// task for each. Stops quietly at the first reply without a job, at a job that is already
// running, or at the first failure; a revoked computer raises `revoked_signal`.
async::Task<void> claim_jobs(std::shared_ptr<Engine> engine);

}  // namespace tavrel::engine
