#pragma once

// Reading a Windows spooler job: a job's status bits as OsJobStatus, how a job that
// has left the queue ended (from the status last seen), and the per-back-end memory of it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.hpp"
#include "printing/printer.hpp"
#include "printing/printer_rules.hpp"

namespace tavrel::printing::win {

// JOB_INFO_1 Status bits.
inline constexpr std::uint32_t kJobStatusError = 0x2;
inline constexpr std::uint32_t kJobStatusDeleting = 0x4;
inline constexpr std::uint32_t kJobStatusPrinting = 0x10;
inline constexpr std::uint32_t kJobStatusOffline = 0x20;
inline constexpr std::uint32_t kJobStatusPaperOut = 0x40;
inline constexpr std::uint32_t kJobStatusPrinted = 0x80;
inline constexpr std::uint32_t kJobStatusDeleted = 0x100;
inline constexpr std::uint32_t kJobStatusComplete = 0x1000;

struct JobInfo {
  std::uint32_t status = 0;
  std::uint32_t total_pages = 0;
  std::uint32_t pages_printed = 0;
};

// A job the spooler still holds.
OsJobStatus status_of_queued_job(const JobInfo& job);
// A job the spooler no longer returns: Deleted or Completed when the status last seen says
// so, else NotFound.
OsJobStatus status_of_vanished_job(std::optional<std::uint32_t> last_seen);

// The last status bits seen per job id text (as the caller wrote it). Each call holds the
// lock for one lookup or change only.
class JobStatusCache {
 public:
  std::optional<std::uint32_t> find(const std::string& job_id) const;
  void store(const std::string& job_id, std::uint32_t status);
  void erase(const std::string& job_id);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint32_t> last_seen_;
};

}  // namespace tavrel::printing::win
