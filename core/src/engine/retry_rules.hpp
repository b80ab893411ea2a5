#pragma once

// How the engine judges a failed backend call and how long it waits before the next attempt.

#include <string>

#include "api/api_error.hpp"
#include "engine/engine.hpp"

namespace tavrel::engine {

// A passing failure (network, 5xx, 429) may be retried; anything else is final at once.
bool is_passing_failure(const api::ApiError& error);
// The "sending" confirmation also retries a success reply it could not read: the backend took
// the status, so the job is still ours and only the answer was lost.
bool is_passing_confirmation_failure(const api::ApiError& error);
// Why the backend refused: "revoked", or the reply's message.
std::string refusal_reason(const api::ApiError& error);

// Waits before download attempts 2..4 (n = 1..3): unit * 2^n.
Clock::duration download_retry_wait(Clock::duration unit, unsigned n);
// Waits before confirmation attempts 2..5 (n = 1..4): unit * n.
Clock::duration confirm_retry_wait(Clock::duration unit, unsigned n);
// Wait after final-report attempt n (1..5) failed for a passing reason: unit * n.
Clock::duration final_report_retry_wait(Clock::duration unit, unsigned attempt);

}  // namespace tavrel::engine
