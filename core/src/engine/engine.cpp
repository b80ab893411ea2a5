#include "engine/engine.hpp"

#include <algorithm>
#include <cassert>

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

void request_cancel(Engine& engine, std::string_view job_id) {
  {
    std::lock_guard lock(engine.cancelled_mutex);
    engine.cancelled_ids.emplace(job_id);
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

std::size_t active_job_count(Engine& engine) {
  std::lock_guard lock(engine.active_mutex);
  return engine.active_ids.size();
}

}  // namespace tavrel::engine
