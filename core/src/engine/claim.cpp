#include "engine/claim.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "common/outside_id.hpp"
#include "engine/job_pipeline.hpp"

namespace tavrel::engine {

std::optional<std::string> refused_job_text(const api::ClaimedJob& job,
                                            std::optional<std::string_view> expected_id) {
  if (!outside_id_fits(job.id)) return outside_id_refused("job id", job.id.size());
  if (expected_id && job.id != *expected_id) return "the record names another job id";
  if (job.printer_system_name && !outside_id_fits(*job.printer_system_name)) {
    return outside_id_refused("printer name", job.printer_system_name->size());
  }
  // Kept in the journal for days after the job ends: one of any length would grow it past
  // what it can read back.
  if (job.claim_token.size() > kMaxClaimTokenBytes) {
    return outside_text_refused("claim token", job.claim_token.size(), kMaxClaimTokenBytes);
  }
  return std::nullopt;
}

async::Task<void> claim_jobs(std::shared_ptr<Engine> engine) {
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (active_job_count(*engine) >= engine->max_concurrent_jobs) co_return;
    auto claimed = co_await engine->api->claim_job();
    if (!claimed) {
      if (claimed.error().is_revoked()) engine->revoked_signal.notify();
      co_return;
    }
    if (!*claimed) co_return;
    // Not started, not journalled, not answered: its id would have to go back in a path. The
    // backend takes the job back when its claim lapses.
    if (auto refused = refused_job_text(**claimed)) {
      log::get(log::kEngine)->warn("claimed job refused: {}", *refused);
      co_return;
    }
    // The backend handed out again a job this engine still runs (its claim lapsed during a
    // long download, say): claiming again at once would only get it once more.
    if (!start_job_task(engine, std::move(**claimed), executor)) co_return;
  }
}

}  // namespace tavrel::engine
