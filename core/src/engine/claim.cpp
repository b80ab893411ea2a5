#include "engine/claim.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "common/outside_id.hpp"
#include "engine/job_pipeline.hpp"

namespace tavrel::engine {

std::optional<std::string> refused_job_text(const api::ClaimedJob& job) {
  if (!outside_id_fits(job.id)) return outside_id_refused("job id", job.id.size());
  if (job.printer_system_name && !outside_id_fits(*job.printer_system_name)) {
    return outside_id_refused("printer name", job.printer_system_name->size());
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
