#include "engine/sync.hpp"

#include <boost/asio/this_coro.hpp>

#include "api/http_client.hpp"
#include "common/log.hpp"
#include "common/outside_id.hpp"
#include "engine/claim.hpp"
#include "engine/final_report.hpp"
#include "engine/heartbeat.hpp"
#include "engine/job_pipeline.hpp"
#include "engine/job_reports.hpp"
#include "engine/printers_report.hpp"

namespace tavrel::engine {

SyncAction sync_action(bool active, bool has_claim_token, const std::optional<Phase>& phase,
                       std::string_view server_status) {
  if (active || !has_claim_token) return SyncAction::Skip;
  if (!phase) {
    return server_status == status_word::kTransferring ? SyncAction::Release
                                                       : SyncAction::ReportStateLost;
  }
  if (phase->is<Phase::Claimed>() || phase->is<Phase::Submitted>()) return SyncAction::Resume;
  if (phase->is<Phase::Submitting>()) return SyncAction::ReportInterrupted;
  return SyncAction::ResendDone;
}

std::vector<std::string> stale_journal_entries(
    const Journal& journal, const JobIdSet& server_ids,
    const std::function<bool(std::string_view)>& is_active) {
  std::vector<std::string> out;
  for (const auto& [id, entry] : journal.entries()) {
    if (server_ids.contains(id)) continue;
    if (entry.phase.is<Phase::Done>()) continue;
    if (is_active(id)) continue;
    out.push_back(id);
  }
  return out;
}

namespace {

// No job of ours has an id or a claim token past its bound (claims refuse them), so such a job
// is not ours to reconcile; its token would also go into the journal.
bool inflight_job_fits(const api::InflightJob& job) {
  return outside_id_fits(job.id) &&
         (!job.claim_token || job.claim_token->size() <= kMaxClaimTokenBytes);
}

async::Task<void> reconcile_job(std::shared_ptr<Engine> engine, const api::InflightJob& job,
                                async::Executor executor) {
  // Looked up before anything else: a running task owns its job, cancel mark included.
  const bool active = is_job_active(*engine, job.id);
  if (active || !job.claim_token) co_return;
  const std::string& token = *job.claim_token;

  if (job.cancel_requested) request_cancel(*engine, job.id);

  const std::optional<Phase> phase = journal_phase(*engine, job.id);
  switch (sync_action(active, true, phase, job.status)) {
    case SyncAction::Skip:
      break;
    case SyncAction::Release:
      (void)co_await engine->api->release_job(job.id, token,
                                              std::string(error_code::kAgentRestarted));
      break;
    case SyncAction::ReportStateLost: {
      FinalReport report = agent_state_lost_report();
      co_await send_final_report(engine, job.id, token, std::move(report.status),
                                 std::move(report.detail));
      break;
    }
    case SyncAction::Resume: {
      auto fresh = co_await engine->api->job_download(job.id, token);
      // Any failure, a revoked computer included, leaves the job for the next sync.
      if (!fresh) break;
      // The fresh record is checked as a claim is; one that names another job is left for
      // the next sync too.
      if (auto refused = refused_job_text(*fresh, job.id)) {
        log::get(log::kEngine)->warn("resumed job {} refused: {}", job.id, *refused);
        break;
      }
      start_job_task(engine, std::move(fresh).value(), executor);
      break;
    }
    case SyncAction::ReportInterrupted: {
      FinalReport report = agent_interrupted_report();
      // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
      const auto record = [&](Journal& j) {
        j.apply_upsert(job.id, token, "", Phase::done(report.status), report.detail);
      };
      const std::function<void(Journal&)> change = record;
      (void)co_await change_journal(*engine, change);
      co_await send_final_report(engine, job.id, token, std::move(report.status),
                                 std::move(report.detail));
      break;
    }
    case SyncAction::ResendDone: {
      json::Json detail;  // null when the entry went away meanwhile
      {
        auto journal = engine->journal.lock();
        if (const Entry* entry = journal->find(job.id)) detail = entry->detail;
      }
      co_await send_final_report(engine, job.id, token, phase->get_if<Phase::Done>()->status,
                                 std::move(detail));
      break;
    }
  }
}

// The stale entries go in one change, made under the same locks that found them, so a job
// task that starts meanwhile keeps its entry; one save writes them all.
async::Task<void> remove_stale_entries(Engine& engine, const JobIdSet& server_ids) {
  std::shared_ptr<JournalFile> file;
  JournalText text;
  {
    auto locked = engine.lock_journal_and_active();
    const auto stale = stale_journal_entries(*locked.journal, server_ids, [&](std::string_view id) {
      return locked.active->ids.contains(id);
    });
    if (stale.empty()) co_return;
    for (const auto& id : stale) locked.journal->apply_remove(id);
    file = locked.journal->file();
    text = locked.journal->text();
  }
  (void)co_await save_journal(engine.blocking_pool, file, text);
}

}  // namespace

async::Task<void> sync(std::shared_ptr<Engine> engine) {
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await run_heartbeat(engine);
  (void)co_await report_printers(engine, true);

  auto inflight = co_await engine->api->inflight_jobs();
  if (inflight) {
    JobIdSet server_ids;
    for (const auto& job : *inflight) server_ids.insert(job.id);
    // One line for the whole list, however many it names.
    std::size_t passed_over = 0;
    for (const auto& job : *inflight) {
      if (!inflight_job_fits(job)) {
        ++passed_over;
        continue;
      }
      co_await reconcile_job(engine, job, executor);
    }
    if (passed_over != 0) {
      log::get(log::kEngine)
          ->warn(
              "in-flight jobs passed over: {} with a job id over {} bytes or a claim token over "
              "{} bytes",
              passed_over, kMaxOutsideIdBytes, kMaxClaimTokenBytes);
    }
    co_await remove_stale_entries(*engine, server_ids);
  } else if (inflight.error().is_revoked()) {
    engine->revoked_signal.notify();
  } else if (const auto* network = std::get_if<api::ApiError::Network>(&inflight.error().value());
             network != nullptr && api::is_reply_too_large_text(network->text)) {
    // The refusal is this agent's own, not the service's answer, and comes back at every sync:
    // nothing else would say why the jobs are never reconciled.
    log::get(log::kEngine)->warn("in-flight jobs not read: {}", network->text);
  }

  co_await claim_jobs(engine);
}

}  // namespace tavrel::engine
