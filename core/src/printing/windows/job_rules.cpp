/*
 * Translates spooler status bits into OsJobStatus, for jobs still queued and for jobs that have
 * gone. For the latter the answer rests on the last bits stored in JobStatusCache, which keeps an
 * entry until it is erased.
 */
#include "printing/windows/job_rules.hpp"

namespace tavrel::printing::win {

OsJobStatus status_of_queued_job(const JobInfo& job) {
  // Tested first, so deletion wins over printing: 0x84, printed and deleting, gives Deleted.
  if (job.status & (kJobStatusDeleting | kJobStatusDeleted)) return {OsJobStatus::Deleted{}};
  if (job.status & (kJobStatusPrinted | kJobStatusComplete)) return {OsJobStatus::Completed{}};
  if ((job.status & kJobStatusPrinting) || job.pages_printed != 0) {
    OsJobStatus::Printing p;
    p.pages_printed = job.pages_printed;
    // A total of 0 is passed on as no total.
    if (job.total_pages > 0) p.pages_total = job.total_pages;
    return {p};
  }
  return {OsJobStatus::Spooling{}};
}

OsJobStatus status_of_vanished_job(std::optional<std::uint32_t> last_seen) {
  if (!last_seen) return {OsJobStatus::NotFound{}};
  std::uint32_t s = *last_seen;
  if (s & (kJobStatusDeleting | kJobStatusDeleted)) return {OsJobStatus::Deleted{}};
  // A problem bit outweighs signs of printing: 0x10 gives Completed, but 0x50, printing and out of
  // paper, gives NotFound.
  bool problem = (s & (kJobStatusError | kJobStatusOffline | kJobStatusPaperOut)) != 0;
  bool went_out = (s & (kJobStatusPrinting | kJobStatusPrinted | kJobStatusComplete)) != 0;
  if (!problem && went_out) return {OsJobStatus::Completed{}};
  return {OsJobStatus::NotFound{}};
}

std::optional<std::uint32_t> JobStatusCache::find(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  auto it = last_seen_.find(job_id);
  if (it == last_seen_.end()) return std::nullopt;
  return it->second;
}

void JobStatusCache::store(const std::string& job_id, std::uint32_t status) {
  std::lock_guard lock(mutex_);
  last_seen_[job_id] = status;
}

void JobStatusCache::erase(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  last_seen_.erase(job_id);
}

}  // namespace tavrel::printing::win
