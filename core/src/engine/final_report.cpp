#include "engine/final_report.hpp"

#include "async/shield.hpp"
#include "common/log.hpp"
#include "engine/retry_rules.hpp"

namespace tavrel::engine {
namespace {

constexpr unsigned kFinalReportAttempts = 5;

async::Task<void> mark_reported(Engine& engine, const std::string& job_id) {
  // A file that cannot be written keeps the mark in memory; the next save writes it.
  (void)co_await journal_mark_reported(engine, job_id);
}

// One attempt; true when the backend answered it (accepted or refused) and the entry is marked.
// Run whole under a halt (`async::shielded`): a request already out may reach the backend, and
// its entry left unmarked would be sent again by the engine that takes over, a second final
// status for one job. A halt waits at most for the request's time limit.
async::Task<bool> attempt_report(std::shared_ptr<Engine> engine, const std::string& job_id,
                                 const std::string& claim_token, const std::string& status,
                                 const json::Json& detail) {
  auto sent = co_await engine->api->job_status(job_id, claim_token, status, detail);
  if (sent) {
    co_await mark_reported(*engine, job_id);
    co_return true;
  }
  const api::ApiError& error = sent.error();
  if (error.is_revoked()) engine->revoked_signal.notify();
  if (is_passing_failure(error)) co_return false;
  log::get(log::kEngine)
      ->info("final report for {} not accepted: {}", job_id,
             log::clip_for_log(refusal_reason(error)));
  co_await mark_reported(*engine, job_id);
  co_return true;
}

}  // namespace

async::Task<void> finish_job(std::shared_ptr<Engine> engine, const api::ClaimedJob& job,
                             std::string status, json::Json detail) {
  // Recorded before anything is sent, so a report the backend never hears is owed after a crash.
  // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
  const Phase done = Phase::done(status);
  (void)co_await record_phase(*engine, job, done, detail);
  co_await send_final_report(engine, job.id, job.claim_token, std::move(status), std::move(detail));
}

async::Task<void> send_final_report(std::shared_ptr<Engine> engine, std::string job_id,
                                    std::string claim_token, std::string status,
                                    json::Json detail) {
  for (unsigned attempt = 1; attempt <= kFinalReportAttempts; ++attempt) {
    // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
    async::Task<bool> once = attempt_report(engine, job_id, claim_token, status, detail);
    if (co_await async::shielded(std::move(once))) co_return;
    co_await async::sleep(final_report_retry_wait(engine->timings.retry_unit, attempt));
  }
}

}  // namespace tavrel::engine
