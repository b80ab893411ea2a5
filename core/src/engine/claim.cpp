#include "engine/claim.hpp"

#include <boost/asio/this_coro.hpp>

#include "engine/job_pipeline.hpp"

namespace tavrel::engine {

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
    // The backend handed out again a job this engine still runs (its claim lapsed during a
    // long download, say): claiming again at once would only get it once more.
    if (!start_job_task(engine, std::move(**claimed), executor)) co_return;
  }
}

}  // namespace tavrel::engine
