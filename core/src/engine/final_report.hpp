#pragma once

// The one final status report every job ends with: recorded as done in the journal first, then
// sent with a few retries, and marked reported once the backend has answered.

#include <memory>
#include <string>

#include "async/runtime.hpp"
#include "engine/engine.hpp"
#include "engine/job_reports.hpp"
#include "json/json.hpp"

namespace tavrel::engine {

// Records phase done (not reported) with the detail, then sends the report. Never fails: a
// journal that cannot be written does not stop the report.
async::Task<void> finish_job(std::shared_ptr<Engine> engine, const api::ClaimedJob& job,
                             std::string status, json::Json detail);
inline async::Task<void> finish_job(std::shared_ptr<Engine> engine, const api::ClaimedJob& job,
                                    FinalReport report) {
  return finish_job(std::move(engine), job, std::move(report.status), std::move(report.detail));
}

// Up to five attempts. Accepted or refused: the journal entry is marked reported. Five passing
// failures: the entry stays unreported for the heartbeat to send again. A halt cuts in between
// attempts, never inside one.
async::Task<void> send_final_report(std::shared_ptr<Engine> engine, std::string job_id,
                                    std::string claim_token, std::string status, json::Json detail);

}  // namespace tavrel::engine
