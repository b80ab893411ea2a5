#include "engine/heartbeat.hpp"

#include "common/log.hpp"
#include "common/outside_id.hpp"
#include "engine/claim.hpp"
#include "engine/final_report.hpp"

namespace tavrel::engine {

std::vector<UnreportedFinal> unreported_finals(const Journal& journal,
                                               const std::set<std::string, std::less<>>& running) {
  std::vector<UnreportedFinal> out;
  for (const auto& [id, entry] : journal.entries()) {
    const auto* done = entry.phase.get_if<Phase::Done>();
    if (!done || done->reported || running.contains(id)) continue;
    out.push_back(UnreportedFinal{entry.job_id, entry.claim_token, done->status, entry.detail});
  }
  return out;
}

async::Task<void> run_heartbeat(std::shared_ptr<Engine> engine) {
  auto reply = co_await engine->api->heartbeat(engine->device_info);
  if (!reply) {
    // Raised before the error is shown, so that the loop ends the account even if the status's
    // watchers act on the text first.
    if (reply.error().is_revoked()) engine->revoked_signal.notify();
    set_last_error(*engine, reply.error().display());
    co_return;
  }
  // Published on every success, so the interface gets a fresh status after each heartbeat.
  set_last_error(*engine, std::nullopt);

  // One line for the whole reply, however many ids it names.
  std::size_t refused = 0;
  for (const auto& id : reply->cancel_job_ids) {
    if (!request_cancel(*engine, id)) ++refused;
  }
  if (refused != 0) {
    log::get(log::kEngine)->warn("heartbeat: {}", outside_ids_refused("cancel ids", refused));
  }

  std::vector<UnreportedFinal> finals;
  {
    // Under one hold: a job task leaves the active jobs only after its report is marked, so an
    // entry still unreported here without its task is one that the task could not deliver.
    auto locked = engine->lock_journal_and_active();
    finals = unreported_finals(*locked.journal, locked.active->ids);
  }
  for (auto& f : finals) {
    co_await send_final_report(engine, std::move(f.job_id), std::move(f.claim_token),
                               std::move(f.status), std::move(f.detail));
  }

  if (reply->queued != 0) co_await claim_jobs(engine);
}

}  // namespace tavrel::engine
