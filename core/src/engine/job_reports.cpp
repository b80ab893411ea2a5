/*
 * Builds the status words and detail objects of job reports as plain values; nothing here sends,
 * records or logs. The public functions pair a fixed status with a detail put together by the
 * small helpers below, which copy every text they are given, so a report stays valid after the
 * caller's views are gone. No state is shared, so calls need no order.
 */
#include "engine/job_reports.hpp"

namespace tavrel::engine {
namespace {

// The double braces matter: a list of key and value pairs becomes an object, while a single pair
// alone would become a two-element array.
json::Json code_only(std::string_view code) {
  return json::Json{{"error_code", std::string(code)}};
}

json::Json code_and_message(std::string_view code, std::string_view message) {
  return json::Json{{"error_code", std::string(code)}, {"error_message", std::string(message)}};
}

// Works on its own copy of the detail; an "os_job_id" already there is overwritten.
json::Json with_os_job(json::Json detail, std::string_view os_job_id) {
  detail["os_job_id"] = std::string(os_job_id);
  return detail;
}

FinalReport report(std::string_view status, json::Json detail) {
  return FinalReport{std::string(status), std::move(detail)};
}

// A known count of 0 stays 0, so it differs from an unknown one.
json::Json optional_count(std::optional<std::uint32_t> n) {
  return n ? json::Json(*n) : json::Json(nullptr);
}

}  // namespace

// A default-built Json is null, which would be written as null instead of {}.
json::Json empty_detail() {
  return json::Json::object();
}

FinalReport printer_not_found_report() {
  return report(status_word::kFailed,
                code_and_message(error_code::kPrinterNotFound, kPrinterNotFoundMessage));
}

FinalReport file_expired_report() {
  return report(status_word::kFailed, code_only(error_code::kFileExpired));
}

FinalReport file_invalid_report() {
  return report(status_word::kFailed,
                code_and_message(error_code::kFileInvalid, kFileInvalidMessage));
}

FinalReport file_corrupt_report() {
  return report(status_word::kFailed, code_only(error_code::kFileCorrupt));
}

FinalReport spooler_rejected_report(std::string_view message) {
  return report(status_word::kFailed, code_and_message(error_code::kSpoolerRejected, message));
}

FinalReport cancelled_before_print_report() {
  return report(status_word::kCancelled, code_only(error_code::kCancelledByUser));
}

// "uncertain" rather than "failed", because a job found at "submitting" may already be on paper.
FinalReport agent_interrupted_report() {
  return report(status_word::kUncertain, code_only(error_code::kAgentInterrupted));
}

FinalReport agent_state_lost_report() {
  return report(status_word::kUncertain, code_only(error_code::kAgentStateLost));
}

// Success carries no error code, so the detail starts from an empty object.
FinalReport completed_report(std::string_view os_job_id) {
  return report(status_word::kCompleted, with_os_job(json::Json::object(), os_job_id));
}

FinalReport printer_error_report(std::string_view message, std::string_view os_job_id) {
  return report(status_word::kFailed,
                with_os_job(code_and_message(error_code::kPrinterError, message), os_job_id));
}

// The status is "cancelled" whatever the code; only the code tells the cases apart.
FinalReport cancelled_in_spooler_report(std::string_view code, std::string_view os_job_id) {
  return report(status_word::kCancelled, with_os_job(code_only(code), os_job_id));
}

FinalReport os_job_lost_report(std::string_view os_job_id) {
  return report(status_word::kUncertain, with_os_job(code_only(error_code::kOsJobLost), os_job_id));
}

// With 2 pages printed and no total, the detail holds 2 and null; both keys are present in either
// case.
json::Json progress_detail(std::string_view os_job_id, std::optional<std::uint32_t> pages_printed,
                           std::optional<std::uint32_t> pages_total) {
  return json::Json{{"os_job_id", std::string(os_job_id)},
                    {"pages_printed", optional_count(pages_printed)},
                    {"pages_total", optional_count(pages_total)}};
}

}  // namespace tavrel::engine
