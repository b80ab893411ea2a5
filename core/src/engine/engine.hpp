#pragma once

// The record of one account's engine, shared by its loop and every job task of the account,
// and the small operations on it that every engine step uses.

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/agent_api.hpp"
#include "api/records.hpp"
#include "async/clock.hpp"
#include "async/latch.hpp"
#include "async/notify.hpp"
#include "async/runtime.hpp"
#include "async/watch.hpp"
#include "common/mutex.hpp"
#include "engine/journal/journal.hpp"
#include "json/json.hpp"
#include "printing/printer.hpp"

namespace tavrel::engine {

using Clock = async::Clock;

// Every wait and period of an engine. The defaults are the production values; tests scale
// them down to milliseconds.
struct EngineTimings {
  Clock::duration heartbeat_interval = std::chrono::seconds(60);
  Clock::duration offline_heartbeat_interval = std::chrono::seconds(15);
  Clock::duration printers_check_interval = std::chrono::seconds(15);
  Clock::duration printers_resend = std::chrono::seconds(600);
  Clock::duration spooler_poll_interval = std::chrono::seconds(2);
  Clock::duration os_job_lost_grace = std::chrono::seconds(90);
  // Backend retries wait whole multiples of this unit.
  Clock::duration retry_unit = std::chrono::seconds(2);
  // A cancel mark of an id that no job of the engine has is dropped once it is this old: the
  // mark is for a job whose claim is still on its way, not for ids that never come.
  Clock::duration cancel_mark_lifetime = std::chrono::seconds(600);
};

// The most cancel marks an engine keeps; past it the oldest marks of ids without a job go. With
// ids of at most kMaxOutsideIdBytes, the marks hold at most 200 KiB of ids.
inline constexpr std::size_t kMaxCancelMarks = 1024;

// Cancel marks: job id to the time it was last asked for.
using CancelMarks = std::map<std::string, Clock::time_point, std::less<>>;

// Drops the marks older than `lifetime` whose id is not in `active`, then, while more than
// `max_marks` are left, the oldest of those whose id is not in `active`.
void prune_cancel_marks(CancelMarks& marks, const std::set<std::string, std::less<>>& active,
                        Clock::time_point now, Clock::duration lifetime, std::size_t max_marks);

// The heartbeat period the session asks for, kept within 20..600 seconds.
std::chrono::seconds clamp_heartbeat_seconds(std::uint64_t heartbeat_seconds);

// One job in progress as the interface shows it.
struct ActiveJob {
  std::string id;
  std::optional<std::string> title;
  std::string printer;  // empty when the job names none
  std::string phase;    // "transferring", "sending" or "printing"
  friend bool operator==(const ActiveJob&, const ActiveJob&) = default;
};

// What one engine publishes for the interface.
struct AccountStatus {
  std::vector<printing::PrinterInfo> printers;
  std::vector<ActiveJob> active_jobs;
  std::optional<std::string> last_error;
  bool connected = false;
  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

// The last printers list the backend accepted, as its JSON value, and when it accepted it.
struct PrintersReport {
  json::Json printers;
  Clock::time_point accepted_at;
};

// The ids of the engine's running job tasks, and the spool file name of each: ids that differ
// only in the characters a file name drops ("J.1", "J1") must not share one file.
struct ActiveJobs {
  std::set<std::string, std::less<>> ids;
  std::map<std::string, std::string, std::less<>> spool_names;
};

// What the account task prepares before the engine exists.
struct EngineParts {
  std::filesystem::path spool_dir;
  api::DeviceInfo device_info;
  std::shared_ptr<api::AgentApi> api;
  std::shared_ptr<printing::PrintBackend> backend;
  Journal journal;
  // Every printer back-end call and every other blocking call runs here; it must outlive the
  // engine and every job task.
  boost::asio::thread_pool* blocking_pool = nullptr;
  EngineTimings timings;
  std::size_t max_concurrent_jobs = 4;
  // Set by whoever stops the account for good (its slot replaced, unpaired or revoked); none:
  // a latch of the engine's own.
  std::shared_ptr<async::Latch> halt = nullptr;
};

class Engine {
 public:
  explicit Engine(EngineParts parts);
  static std::shared_ptr<Engine> create(EngineParts parts) {
    return std::make_shared<Engine>(std::move(parts));
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::filesystem::path spool_dir;
  const api::DeviceInfo device_info;
  const std::size_t max_concurrent_jobs;
  const EngineTimings timings;
  const std::shared_ptr<api::AgentApi> api;
  const std::shared_ptr<printing::PrintBackend> backend;
  boost::asio::thread_pool& blocking_pool;
  // Once set, the loop ends and every job task leaves its wait where it is: the journal keeps
  // the phase each job reached and nothing more is reported, so the engine that takes over the
  // account resumes each job from there. A print under way first gets its "submitted" record.
  const std::shared_ptr<async::Latch> halt;

  // The data the loop and the job tasks share, each behind its own lock, none held across a
  // co_await or the disk. The journal's covers its entries in memory: a change and the taking
  // of its numbered text; the file is written after it, on the blocking pool (`save_journal`).
  // The journal and the active jobs are held together only through `lock_journal_and_active`.
  Mutex<Journal> journal;
  Mutex<ActiveJobs> active;
  // Marks may name ids no job has yet (a cancel that overtook its claim); they are bounded in
  // number and in age (`prune_cancel_marks`).
  Mutex<CancelMarks> cancel_marks;
  Mutex<std::optional<PrintersReport>> printers_report;

  struct JournalAndActive {
    Mutex<Journal>::Guard journal;
    Mutex<ActiveJobs>::Guard active;
  };
  // The journal's lock, then the active jobs': the one order in which both are held.
  JournalAndActive lock_journal_and_active() { return {journal.lock(), active.lock()}; }

  async::NotifyAll cancel_notification;
  async::Notify wake_signal;
  async::Notify revoked_signal;

  // The account's status: every change goes through `update_status`, which edits the value
  // under the status lock and publishes a copy, marked changed even when it is equal.
  template <class F>
  void update_status(F&& change) {
    auto status = status_value_.lock();
    change(*status);
    status_.send(*status);
  }
  AccountStatus status() const;
  // A receiver that sees every later change (the mirror task of the agent core holds one).
  async::WatchReceiver<AccountStatus> subscribe_status() const;

 private:
  mutable Mutex<AccountStatus> status_value_;
  async::WatchSender<AccountStatus> status_;
};

// Sets `connected` to false and publishes the status.
void mark_revoked(Engine& engine);
// Moves the job's interface line to the end with the new phase; the empty phase removes it.
void set_active_job(Engine& engine, const api::ClaimedJob& job, std::string_view phase);
// Sets or clears the account's last error and publishes the status.
void set_last_error(Engine& engine, std::optional<std::string> text);
// Reads a journal (`Journal::load`) on the blocking pool; fails only if the read itself threw.
async::Task<Result<Journal>> load_journal(boost::asio::thread_pool& pool,
                                          const std::filesystem::path& path);
// Writes a journal state, taken under the journal's lock, to its file on the blocking pool. A
// later state already written stands (it holds this one), so concurrent changes never leave an
// older state on disk after a newer one.
async::Task<Status> save_journal(boost::asio::thread_pool& pool,
                                 const std::shared_ptr<JournalFile>& file, const JournalText& text);
// Makes the change under the journal's lock at once, and returns the task that saves the file
// (`save_journal`); the change stands in memory whatever the save gives. Await it before the
// next step that depends on the file.
async::Task<Status> change_journal(Engine& engine, const std::function<void(Journal&)>& change);
// Records the job's phase in the journal, then saves it (`change_journal`).
async::Task<Status> record_phase(Engine& engine, const api::ClaimedJob& job, const Phase& phase,
                                 const json::Json& detail);
async::Task<Status> journal_mark_reported(Engine& engine, std::string_view job_id);
async::Task<Status> journal_remove(Engine& engine, std::string_view job_id);
// A copy of the job's journal phase, none when the journal has no entry for it.
std::optional<Phase> journal_phase(Engine& engine, std::string_view job_id);
// Marks the job cancelled (known to the engine or not) and wakes every spooler watch of the
// engine. An id longer than kMaxOutsideIdBytes marks nothing and gives false, for the caller's
// WARN: one line per reply, however many ids it names. Past `kMaxCancelMarks` marks, the expired
// and then the oldest marks of ids without a job are dropped, down to three quarters of it.
bool request_cancel(Engine& engine, std::string_view job_id);
// Drops the expired marks of ids without a job, so that a job that starts now is not met by a
// cancel that came long before it.
void prune_cancel_marks(Engine& engine);
bool is_cancel_requested(Engine& engine, std::string_view job_id);
bool is_job_active(Engine& engine, std::string_view job_id);
// "job-{filtered id}.pdf", or, when an active job has that name already, the first free one of
// "job-{filtered id}_2.pdf", "_3" ... ('_' is never part of a filtered id).
std::string pick_spool_name(std::string_view job_id, const std::set<std::string>& taken);
// The job's spool file: the name it got when it was reserved, else the plain one.
std::filesystem::path job_spool_path(Engine& engine, std::string_view job_id);
std::size_t active_job_count(Engine& engine);

}  // namespace tavrel::engine
