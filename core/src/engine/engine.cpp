#include "engine/engine.hpp"

#include <algorithm>
#include <cassert>

#include "common/files.hpp"

namespace tavrel::engine {

std::chrono::seconds clamp_heartbeat_seconds(std::uint64_t heartbeat_seconds) {
  return std::chrono::seconds(std::clamp<std::uint64_t>(heartbeat_seconds, 20, 600));
}

namespace {

async::WatchSender<AccountStatus> make_status_channel() {
  return async::watch<AccountStatus>(AccountStatus{}).first;
}

}  // namespace

Engine::Engine(EngineParts parts)
    : spool_dir(std::move(parts.spool_dir)),
      device_info(std::move(parts.device_info)),
      max_concurrent_jobs(parts.max_concurrent_jobs),
      heartbeat_interval(parts.timings.heartbeat_interval),
      offline_heartbeat_interval(parts.timings.offline_heartbeat_interval),
      printers_check_interval(parts.timings.printers_check_interval),
      printers_resend(parts.timings.printers_resend),
      spooler_poll_interval(parts.timings.spooler_poll_interval),
      os_job_lost_grace(parts.timings.os_job_lost_grace),
      retry_unit(parts.timings.retry_unit),
      api(std::move(parts.api)),
      backend(std::move(parts.backend)),
      blocking_pool(*parts.blocking_pool),
      halt(parts.halt ? std::move(parts.halt) : std::make_shared<async::Latch>()),
      journal(std::move(parts.journal)),
      cancel_mark_lifetime(parts.timings.cancel_mark_lifetime),
      status_(make_status_channel()) {
  assert(api && backend);
}

AccountStatus Engine::status() const {
  std::lock_guard lock(status_mutex_);
  return status_value_;
}

async::WatchReceiver<AccountStatus> Engine::subscribe_status() const {
  return status_.subscribe();
}

void mark_revoked(Engine& engine) {
  engine.update_status([](AccountStatus& s) { s.connected = false; });
}

void set_active_job(Engine& engine, const ClaimedJob& job, std::string_view phase) {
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

Status record_phase(Engine& engine, const ClaimedJob& job, Phase phase, json::Json detail) {
  std::lock_guard lock(engine.journal_mutex);
  return engine.journal.upsert(job.id, job.claim_token, job.printer_system_name.value_or(""),
                               std::move(phase), std::move(detail));
}

std::optional<Phase> journal_phase(Engine& engine, std::string_view job_id) {
  std::lock_guard lock(engine.journal_mutex);
  return engine.journal.phase(job_id);
}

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
  std::lock_guard lock(engine.active_mutex);
  return engine.active_ids;
}

}  // namespace

void prune_cancel_marks(Engine& engine) {
  // The two locks are taken one after the other, never nested.
  const auto active = active_snapshot(engine);
  std::lock_guard lock(engine.cancelled_mutex);
  prune_cancel_marks(engine.cancelled_ids, active, Clock::now(), engine.cancel_mark_lifetime,
                     kMaxCancelMarks);
}

void request_cancel(Engine& engine, std::string_view job_id) {
  const auto active = active_snapshot(engine);
  {
    std::lock_guard lock(engine.cancelled_mutex);
    const auto now = Clock::now();
    engine.cancelled_ids.insert_or_assign(std::string(job_id), now);
    // Pruned in batches: a heartbeat naming thousands of ids must not sort the marks each time.
    if (engine.cancelled_ids.size() > kMaxCancelMarks) {
      prune_cancel_marks(engine.cancelled_ids, active, now, engine.cancel_mark_lifetime,
                         kMaxCancelMarks - kMaxCancelMarks / 4);
    }
  }
  engine.cancel_notification.notify_all();
}

bool is_cancel_requested(Engine& engine, std::string_view job_id) {
  std::lock_guard lock(engine.cancelled_mutex);
  return engine.cancelled_ids.contains(job_id);
}

bool is_job_active(Engine& engine, std::string_view job_id) {
  std::lock_guard lock(engine.active_mutex);
  return engine.active_ids.contains(job_id);
}

std::string pick_spool_name(std::string_view job_id, const std::set<std::string>& taken) {
  const std::string plain = spool_file_path("", job_id).filename().string();
  if (!taken.contains(plain)) return plain;
  const std::string stem = plain.substr(0, plain.size() - 4);  // without ".pdf"
  for (std::size_t n = 2;; ++n) {
    std::string name = stem + "_" + std::to_string(n) + ".pdf";
    if (!taken.contains(name)) return name;
  }
}

std::filesystem::path job_spool_path(Engine& engine, std::string_view job_id) {
  {
    std::lock_guard lock(engine.active_mutex);
    if (auto it = engine.spool_names.find(job_id); it != engine.spool_names.end()) {
      return engine.spool_dir / it->second;
    }
  }
  return spool_file_path(engine.spool_dir, job_id);
}

std::size_t active_job_count(Engine& engine) {
  std::lock_guard lock(engine.active_mutex);
  return engine.active_ids.size();
}

}  // namespace tavrel::engine
