/*
 * Holds the operations on one account's engine: its status, its journal and its cancel marks.
 * Status changes go through `update_status`, while journal changes are made in memory under the
 * journal's lock and then written on the blocking pool. A cancel request leaves a mark under the
 * job's id and wakes the waiters, and `is_cancel_requested` looks that mark up. The journal, the
 * active jobs and the marks have a lock each, and no function here holds two of them at once.
 */
#include "engine/engine.hpp"

#include <algorithm>
#include <cassert>

#include "common/files.hpp"
#include "common/outside_id.hpp"
#include "engine/file_names.hpp"

namespace tavrel::engine {

std::chrono::seconds clamp_heartbeat_seconds(std::uint64_t heartbeat_seconds) {
  // Clamped while still unsigned, so that a huge value cannot turn negative as seconds: 5 gives
  // 20, 4000 gives 600.
  return std::chrono::seconds(std::clamp<std::uint64_t>(heartbeat_seconds, 20, 600));
}

namespace {

async::WatchSender<AccountStatus> make_status_channel() {
  return async::watch<AccountStatus>(AccountStatus{}).first;
}

}  // namespace

// `parts.blocking_pool` is dereferenced here, so it must not be null. Without a latch in
// `parts.halt` the engine makes its own.
Engine::Engine(EngineParts parts)
    : spool_dir(std::move(parts.spool_dir)),
      device_info(std::move(parts.device_info)),
      max_concurrent_jobs(parts.max_concurrent_jobs),
      timings(parts.timings),
      api(std::move(parts.api)),
      backend(std::move(parts.backend)),
      blocking_pool(*parts.blocking_pool),
      halt(parts.halt ? std::move(parts.halt) : std::make_shared<async::Latch>()),
      journal(std::move(parts.journal)),
      status_(make_status_channel()) {
  assert(api && backend);
}

AccountStatus Engine::status() const {
  return *status_value_.lock();
}

async::WatchReceiver<AccountStatus> Engine::subscribe_status() const {
  return status_.subscribe();
}

void mark_revoked(Engine& engine) {
  engine.update_status([](AccountStatus& s) { s.connected = false; });
}

// The old entry goes first, so a job is listed once at most and moves to the end with each phase;
// an empty phase just removes it.
void set_active_job(Engine& engine, const api::ClaimedJob& job, std::string_view phase) {
  engine.update_status([&](AccountStatus& s) {
    std::erase_if(s.active_jobs, [&](const ActiveJob& a) { return a.id == job.id; });
    if (!phase.empty()) {
      s.active_jobs.push_back(
          ActiveJob{job.id, job.title, job.printer_system_name.value_or(""), std::string(phase)});
    }
  });
}

void set_last_error(Engine& engine, std::optional<std::string> text) {
  engine.update_status([&](AccountStatus& s) { s.last_error = std::move(text); });
}

async::Task<Result<Journal>> load_journal(boost::asio::thread_pool& pool,
                                          const std::filesystem::path& path) {
  return async::run_blocking(pool, [path] { return Journal::load(path); });
}

async::Task<Status> save_journal(boost::asio::thread_pool& pool,
                                 const std::shared_ptr<JournalFile>& file,
                                 const JournalText& text) {
  // Captured by value: the write runs on a pool thread, and `change_journal`, whose locals these
  // are, has returned by then.
  return async::run_blocking(pool, [file, text] { return file->write(text); });
}

// A plain function, not a coroutine: `change` runs during the call, before the returned task is
// awaited, so it may capture by reference. Text and file are taken under the same lock as the
// change, and the lock is released before the write. When the write fails the task carries the
// error, but the change in memory stays.
async::Task<Status> change_journal(Engine& engine, const std::function<void(Journal&)>& change) {
  std::shared_ptr<JournalFile> file;
  JournalText text;
  {
    auto journal = engine.journal.lock();
    change(*journal);
    file = journal->file();
    text = journal->text();
  }
  return save_journal(engine.blocking_pool, file, text);
}

async::Task<Status> record_phase(Engine& engine, const api::ClaimedJob& job, const Phase& phase,
                                 const json::Json& detail) {
  return change_journal(engine, [&](Journal& j) {
    j.apply_upsert(job.id, job.claim_token, job.printer_system_name.value_or(""), phase, detail);
  });
}

async::Task<Status> journal_mark_reported(Engine& engine, std::string_view job_id) {
  return change_journal(engine, [&](Journal& j) { j.apply_mark_reported(job_id); });
}

async::Task<Status> journal_remove(Engine& engine, std::string_view job_id) {
  return change_journal(engine, [&](Journal& j) { j.apply_remove(job_id); });
}

std::optional<Phase> journal_phase(Engine& engine, std::string_view job_id) {
  return engine.journal.lock()->phase(job_id);
}

// Expired marks go first, then the oldest of the rest until `max_marks` are left. Marks of active
// jobs are kept in both passes, so more than `max_marks` can remain.
void prune_cancel_marks(CancelMarks& marks, const std::set<std::string, std::less<>>& active,
                        Clock::time_point now, Clock::duration lifetime, std::size_t max_marks) {
  std::erase_if(marks, [&](const auto& mark) {
    return now - mark.second > lifetime && !active.contains(mark.first);
  });
  if (marks.size() <= max_marks) return;
  std::vector<CancelMarks::iterator> droppable;
  for (auto it = marks.begin(); it != marks.end(); ++it) {
    if (!active.contains(it->first)) droppable.push_back(it);
  }
  std::sort(droppable.begin(), droppable.end(),
            [](const auto& a, const auto& b) { return a->second < b->second; });
  for (auto it : droppable) {
    if (marks.size() <= max_marks) break;
    marks.erase(it);
  }
}

namespace {

std::set<std::string, std::less<>> active_snapshot(Engine& engine) {
  return engine.active.lock()->ids;
}

}  // namespace

void prune_cancel_marks(Engine& engine) {
  // The two locks are taken one after the other, never nested.
  const auto active = active_snapshot(engine);
  prune_cancel_marks(*engine.cancel_marks.lock(), active, Clock::now(),
                     engine.timings.cancel_mark_lifetime, kMaxCancelMarks);
}

bool request_cancel(Engine& engine, std::string_view job_id) {
  // No job of ours has such an id (claims refuse them too), and a mark of it would hold its
  // bytes for the marks' whole lifetime.
  if (!outside_id_fits(job_id)) return false;
  const auto active = active_snapshot(engine);
  {
    auto marks = engine.cancel_marks.lock();
    const auto now = Clock::now();
    // A repeated request renews the time, so the lifetime counts from the latest one.
    marks->insert_or_assign(std::string(job_id), now);
    // Pruned in batches: a heartbeat naming thousands of ids must not sort the marks each time.
    if (marks->size() > kMaxCancelMarks) {
      // Cuts to three quarters of the cap, so about a quarter more marks must come before the next
      // sort; were the cap 1000, 1001 marks would shrink to 750.
      prune_cancel_marks(*marks, active, now, engine.timings.cancel_mark_lifetime,
                         kMaxCancelMarks - kMaxCancelMarks / 4);
    }
  }
  // Comes after the mark is stored and its lock released, so a woken waiter finds the mark.
  engine.cancel_notification.notify_all();
  return true;
}

bool is_cancel_requested(Engine& engine, std::string_view job_id) {
  return engine.cancel_marks.lock()->contains(job_id);
}

bool is_job_active(Engine& engine, std::string_view job_id) {
  return engine.active.lock()->ids.contains(job_id);
}

// Counts up from 2 until a name is free: with "a.pdf" and "a_2.pdf" taken, a plain name of "a.pdf"
// gives "a_3.pdf". Cutting four characters relies on `spool_file_path` ending the name in ".pdf".
std::string pick_spool_name(std::string_view job_id, const std::set<std::string>& taken) {
  std::string plain = spool_file_path("", job_id).filename().string();
  if (!taken.contains(plain)) return plain;
  const std::string stem = plain.substr(0, plain.size() - 4);  // without ".pdf"
  for (std::size_t n = 2;; ++n) {
    std::string name = stem + "_" + std::to_string(n) + ".pdf";
    if (!taken.contains(name)) return name;
  }
}

std::filesystem::path job_spool_path(Engine& engine, std::string_view job_id) {
  {
    auto active = engine.active.lock();
    // The recorded name comes first, since it may differ from the one derived from the id; a job
    // without a record falls back to the derived path.
    if (auto it = active->spool_names.find(job_id); it != active->spool_names.end()) {
      return engine.spool_dir / it->second;
    }
  }
  return spool_file_path(engine.spool_dir, job_id);
}

std::size_t active_job_count(Engine& engine) {
  return engine.active.lock()->ids.size();
}

}  // namespace tavrel::engine
