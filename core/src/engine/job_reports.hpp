#pragma once

// The status words, error codes and detail objects the engine sends to the backend about a
// job. Every report the engine makes is built here, so the wire texts live in one place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace tavrel::engine {

namespace status_word {
inline constexpr std::string_view kTransferring = "transferring";
inline constexpr std::string_view kSending = "sending";
inline constexpr std::string_view kPrinting = "printing";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kUncertain = "uncertain";
}  // namespace status_word

namespace error_code {
inline constexpr std::string_view kPrinterNotFound = "printer_not_found";
inline constexpr std::string_view kFileExpired = "file_expired";
inline constexpr std::string_view kFileInvalid = "file_invalid";
inline constexpr std::string_view kFileCorrupt = "file_corrupt";
inline constexpr std::string_view kSpoolerRejected = "spooler_rejected";
inline constexpr std::string_view kPrinterError = "printer_error";
inline constexpr std::string_view kCancelledByUser = "cancelled_by_user";
inline constexpr std::string_view kCancelledAfterStart = "cancelled_after_start";
inline constexpr std::string_view kCancelledOnComputer = "cancelled_on_computer";
inline constexpr std::string_view kOsJobLost = "os_job_lost";
inline constexpr std::string_view kAgentInterrupted = "agent_interrupted";
inline constexpr std::string_view kAgentStateLost = "agent_state_lost";
inline constexpr std::string_view kAgentRestarted = "agent_restarted";
}  // namespace error_code

// These go to the backend exactly as written, whatever the user's language: the backend shows
// them to the phone app's users, who read Turkish.
inline constexpr std::string_view kPrinterNotFoundMessage = "Yazıcı bu bilgisayarda bulunamadı.";
inline constexpr std::string_view kFileInvalidMessage = "Dosya geçerli bir PDF değil.";

// One final status report: the status word and its detail object.
struct FinalReport {
  std::string status;
  json::Json detail;
  friend bool operator==(const FinalReport&, const FinalReport&) = default;
};

// Outcomes decided before the spooler has the job.
FinalReport printer_not_found_report();
FinalReport file_expired_report();
FinalReport file_invalid_report();
FinalReport file_corrupt_report();
FinalReport spooler_rejected_report(std::string_view message);
FinalReport cancelled_before_print_report();
FinalReport agent_interrupted_report();
FinalReport agent_state_lost_report();

// Outcomes the spooler watch decides; each names the spooler's job.
FinalReport completed_report(std::string_view os_job_id);
FinalReport printer_error_report(std::string_view message, std::string_view os_job_id);
// `code` is one of the three cancel codes (see `deleted_cancel_code`).
FinalReport cancelled_in_spooler_report(std::string_view code, std::string_view os_job_id);
FinalReport os_job_lost_report(std::string_view os_job_id);

// The detail of the non-final "printing" report; an absent count is written as null.
json::Json progress_detail(std::string_view os_job_id, std::optional<std::uint32_t> pages_printed,
                           std::optional<std::uint32_t> pages_total);

// The detail {} of the "sending" confirmation and of a resent done phase.
json::Json empty_detail();

}  // namespace tavrel::engine
