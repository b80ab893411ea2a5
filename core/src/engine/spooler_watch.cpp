/*
 * Follows one submitted print job by asking the print back end for its status, cycle after cycle,
 * until an answer settles the outcome. Each cycle takes a cancel ticket, relays a requested
 * cancel, queries the status, and then either hands a final report to finish_job or waits for the
 * poll interval or a cancel notification. Back-end calls block, so they run on the engine's pool,
 * while a WatchState local to the coroutine carries what earlier cycles saw into later decisions.
 */
#include "engine/spooler_watch.hpp"

#include <variant>

#include "engine/final_report.hpp"
#include "engine/job_reports.hpp"

namespace tavrel::engine {
namespace {

// The back end's own answer, kept apart from a failure of the blocking task that asked.
struct StatusAnswer {
  // An error in here is read by watch_job as a job not found, while an error around the struct
  // ends the watch.
  Result<printing::OsJobStatus> answer;
};

// Plain functions build the blocking work (the g++ 12 coroutine rule, ARCHITECTURE.md).
async::Task<Status> cancel_on_pool(boost::asio::thread_pool& pool,
                                   std::shared_ptr<printing::PrintBackend> backend,
                                   std::string printer, std::string os_job_id) {
  // The closure owns the back-end pointer and both strings, because the parameters of this plain
  // function do not outlive the call that hands back the task.
  return async::run_blocking(
      pool, [backend = std::move(backend), printer = std::move(printer),
             os_job_id = std::move(os_job_id)] { return backend->cancel_job(printer, os_job_id); });
}

async::Task<Result<StatusAnswer>> query_on_pool(boost::asio::thread_pool& pool,
                                                std::shared_ptr<printing::PrintBackend> backend,
                                                std::string printer, std::string os_job_id) {
  return async::run_blocking(pool, [backend = std::move(backend), printer = std::move(printer),
                                    os_job_id = std::move(os_job_id)] {
    return StatusAnswer{backend->job_status(printer, os_job_id)};
  });
}

struct WatchState {
  // Set only when the back end accepted the cancel, so a failed attempt is repeated in the next
  // cycle.
  bool cancel_sent = false;
  bool printing_seen = false;
  // Copy of printing_seen from the latest cancel attempt; a Printing answer that comes after it
  // does not change the cancel code.
  bool printing_seen_at_cancel = false;
  std::optional<PageProgress> last_progress;
  // Start of the current unbroken run of NotFound answers, empty while the spooler knows the job.
  std::optional<Clock::time_point> lost_since;
};

}  // namespace

bool progress_changed(const std::optional<PageProgress>& last_accepted, const PageProgress& now) {
  return !last_accepted || *last_accepted != now;
}

// With no accepted cancel the deletion came from elsewhere, so the second flag is not looked at.
std::string_view deleted_cancel_code(bool cancel_sent, bool printing_seen_at_cancel) {
  if (!cancel_sent) return error_code::kCancelledOnComputer;
  return printing_seen_at_cancel ? error_code::kCancelledAfterStart : error_code::kCancelledByUser;
}

bool lost_grace_over(Clock::time_point lost_since, Clock::time_point now, Clock::duration grace) {
  // A `now` that is not past lost_since counts as no time passed. With a grace of 30 s and a job
  // lost at 10 s, 39 s gives 29 and false, 40 s gives 30 and true.
  const auto passed = now > lost_since ? now - lost_since : Clock::duration::zero();
  return passed >= grace;
}

// `job` is a reference used after suspensions, so the caller must keep it alive until the task has
// finished.
async::Task<Status> watch_job(std::shared_ptr<Engine> engine, const api::ClaimedJob& job,
                              std::string os_job_id) {
  const std::string printer = job.printer_system_name.value_or("");
  auto backend = engine->backend;
  WatchState st;

  for (;;) {
    // Taken before the cancel check, so a cancel raised while this cycle is busy ends the wait.
    const auto ticket = engine->cancel_notification.ticket();

    if (!st.cancel_sent && is_cancel_requested(*engine, job.id)) {
      // Taken before the cancel goes out and again at each retry: if the first attempt fails and a
      // Printing answer follows, the second attempt records true.
      st.printing_seen_at_cancel = st.printing_seen;
      auto cancelled = co_await cancel_on_pool(engine->blocking_pool, backend, printer, os_job_id);
      st.cancel_sent = cancelled.ok();
    }

    // The query follows even an accepted cancel, since only the spooler's answer ends the watch: a
    // job that completes before the cancel takes effect is still reported completed.
    auto queried = co_await query_on_pool(engine->blocking_pool, backend, printer, os_job_id);
    if (!queried) co_return Fail(std::move(queried).error());
    // A query the back end could not answer counts as a job the spooler does not know.
    const printing::OsJobStatus status =
        queried->answer ? *queried->answer
                        : printing::OsJobStatus{printing::OsJobStatus::NotFound{}};
    // One answer that knows the job restarts the grace time from zero at the next miss.
    if (!status.is<printing::OsJobStatus::NotFound>()) st.lost_since.reset();

    std::optional<FinalReport> final;
    const auto& v = status.value;
    if (std::holds_alternative<printing::OsJobStatus::Spooling>(v)) {
      set_active_job(*engine, job, status_word::kSending);
    } else if (const auto* p = std::get_if<printing::OsJobStatus::Printing>(&v)) {
      st.printing_seen = true;
      set_active_job(*engine, job, status_word::kPrinting);
      const PageProgress now{p->pages_printed, p->pages_total};
      if (progress_changed(st.last_progress, now)) {
        auto sent = co_await engine->api->job_status(
            job.id, job.claim_token, std::string(status_word::kPrinting),
            progress_detail(os_job_id, now.pages_printed, now.pages_total));
        // A failed report is sent again at the next Printing answer.
        if (sent) st.last_progress = now;
      }
    } else if (std::holds_alternative<printing::OsJobStatus::Completed>(v)) {
      final = completed_report(os_job_id);
    } else if (const auto* e = std::get_if<printing::OsJobStatus::Error>(&v)) {
      final = printer_error_report(e->message, os_job_id);
    } else if (std::holds_alternative<printing::OsJobStatus::Deleted>(v)) {
      final = cancelled_in_spooler_report(
          deleted_cancel_code(st.cancel_sent, st.printing_seen_at_cancel), os_job_id);
    } else {
      const auto now = Clock::now();
      if (!st.lost_since) st.lost_since = now;
      if (lost_grace_over(*st.lost_since, now, engine->timings.os_job_lost_grace)) {
        final = os_job_lost_report(os_job_id);
      }
    }

    if (final) {
      co_await finish_job(engine, job, std::move(*final));
      // Success means the watch reached an end, not that the pages came out: failed, deleted and
      // lost jobs return it too.
      co_return Status{};
    }
    co_await engine->cancel_notification.wait_for(ticket, engine->timings.spooler_poll_interval);
  }
}

}  // namespace tavrel::engine
