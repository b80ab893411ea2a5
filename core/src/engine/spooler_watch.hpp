#pragma once

// Following a job in the spooler after the print call: cancel relay, interface phase, page
// progress to the backend, and the final status once the spooler says how the job ended.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "common/result.hpp"
#include "engine/engine.hpp"

namespace tavrel::engine {

struct PageProgress {
  std::optional<std::uint32_t> pages_printed;
  std::optional<std::uint32_t> pages_total;
  friend bool operator==(const PageProgress&, const PageProgress&) = default;
};

// A progress report goes out only when the pair differs from the last one the backend took.
bool progress_changed(const std::optional<PageProgress>& last_accepted, const PageProgress& now);
// The cancel code of a job the spooler reports deleted.
std::string_view deleted_cancel_code(bool cancel_sent, bool printing_seen_at_cancel);
// True once the job has been missing from the spooler for the whole grace time.
bool lost_grace_over(Clock::time_point lost_since, Clock::time_point now, Clock::duration grace);

// Watches the spooler job `os_job_id` until it ends and its final report has been made. Fails
// only when a status query's blocking task fails by itself (no report then: the journal keeps
// phase submitted for a later reconciliation).
async::Task<Status> watch_job(std::shared_ptr<Engine> engine, const api::ClaimedJob& job,
                              std::string os_job_id);

}  // namespace tavrel::engine
