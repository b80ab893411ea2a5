#pragma once

// How CUPS's view of queues and jobs becomes the back end's records: printer-state-reasons to
// alerts, queue attributes to a PrinterInfo, the job's settings to IPP job attributes, and
// job states to OsJobStatus with the same memory of vanished jobs as the Windows back end.
// Only final IPP job states end a job: a processing-stopped job resumes once its reasons
// clear, so it is still printing, and the printer's alerts say why it waits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printing/printer.hpp"
#include "printing/printer_rules.hpp"

namespace tavrel::printing::cups {

// IPP printer-state and job-state values.
inline constexpr int kPrinterIdle = 3;
inline constexpr int kPrinterProcessing = 4;
inline constexpr int kPrinterStopped = 5;
inline constexpr int kJobPending = 3;
inline constexpr int kJobHeld = 4;
inline constexpr int kJobProcessing = 5;
inline constexpr int kJobStopped = 6;
inline constexpr int kJobCanceled = 7;
inline constexpr int kJobAborted = 8;
inline constexpr int kJobCompleted = 9;

// The keyword without its "-error", "-warning" or "-report" suffix.
std::string_view reason_keyword(std::string_view reason);

// What printer-state-reasons say. The suffix tells how serious a reason is: "-error" or none
// is an error, "-warning" a warning, "-report" only information, which raises no alert; an
// offline printer is offline whatever the suffix (CUPS's ipp backend says "offline-report"
// while the printer does not answer).
struct ReasonView {
  PrinterConditions conditions;  // those to alert on
  PrinterConditions warnings;    // of these, the ones reported as warnings only
  bool offline = false;
};
ReasonView read_reasons(const std::vector<std::string>& reasons);
std::vector<PrinterAlert> alerts_of(const ReasonView& r);
// A state the server does not tell (absent or an unknown value) is idle: the listing never
// says "unknown".
PrinterState state_from(int printer_state, const ReasonView& r);

struct Marker {
  std::string name;
  std::string type;
  std::string color;
  int level = -1;
};

// A queue's attributes as CUPS-Get-Printers answers them (absent attributes absent).
struct QueueAttributes {
  std::string name;
  std::optional<std::string> make_and_model;
  int state = 0;
  std::vector<std::string> reasons;
  std::optional<bool> color_supported;
  std::optional<std::vector<std::string>> sides_supported;
  std::optional<int> copies_upper;
  std::vector<std::string> media_supported;
  std::optional<std::vector<Marker>> markers;
};

PrinterInfo printer_from_queue(const QueueAttributes& q, const std::optional<std::string>& dflt);

// The job's settings as IPP attributes.
struct JobAttributes {
  std::uint32_t copies = 1;
  std::optional<std::string> media;               // a standard media keyword
  std::optional<std::pair<int, int>> media_size;  // custom: x, y in hundredths of a millimetre
  std::optional<std::string> color_mode;
  std::optional<std::string> sides;
};
JobAttributes job_attributes(const PrintSettings& s);

// A job as Get-Job-Attributes answers it.
struct JobView {
  int state = 0;
  std::vector<std::string> reasons;
  std::optional<int> impressions_completed;
  std::optional<int> impressions;
  std::string printer_message;
};

OsJobStatus status_of_job(const JobView& job);

// What is remembered of a job to decide how it ended once the server has forgotten it.
enum class LastSeen { Waiting, Printing, Problem, Done, Cancelled };
LastSeen last_seen_of(const JobView& job);
OsJobStatus status_of_vanished_job(std::optional<LastSeen> last);

// CUPS queue names: no "/", "#", "?", "\\", blanks or controls; such a name could point a
// request at another resource of the server.
bool is_valid_queue_name(std::string_view name);

}  // namespace tavrel::printing::cups
