/*
 * Translates between the vocabulary of CUPS and the application's own types, without contacting a
 * server. For a queue, the state reasons are sorted into errors and warnings, and that result
 * feeds both its alerts and its state. For a print request, the settings become IPP values. For a
 * job, the attributes become a status and also a coarser LastSeen value, which the caller has to
 * store, because these functions keep nothing between calls.
 */
#include "printing/cups/cups_rules.hpp"

#include <algorithm>
#include <cmath>

namespace tavrel::printing::cups {

namespace {

using Conditions = PrinterConditions;

// Pairs a keyword with the flag it sets. The pointer to member lets read_reasons apply one row to
// either the error set or the warning set.
struct ReasonRow {
  std::string_view keyword;
  bool Conditions::*condition;
};

// printer-state-reasons keywords (RFC 8011, PWG 5100.9, CUPS) to the printer's conditions.
constexpr ReasonRow kReasonRows[] = {
    {"media-empty", &Conditions::paper_out},
    {"media-needed", &Conditions::paper_out},
    {"input-tray-missing", &Conditions::paper_out},
    {"media-jam", &Conditions::paper_jam},
    {"toner-empty", &Conditions::toner_empty},
    {"marker-supply-empty", &Conditions::toner_empty},
    {"toner-low", &Conditions::toner_low},
    {"marker-supply-low", &Conditions::toner_low},
    {"door-open", &Conditions::door_open},
    {"cover-open", &Conditions::door_open},
    {"interlock-open", &Conditions::door_open},
    {"output-area-full", &Conditions::output_full},
    {"output-tray-missing", &Conditions::output_full},
    {"offline", &Conditions::offline},
    {"shutdown", &Conditions::offline},
    {"timed-out", &Conditions::offline},
    {"paused", &Conditions::paused},
    {"other", &Conditions::general_error},
    {"spool-area-full", &Conditions::general_error},
    {"fuser-over-temp", &Conditions::general_error},
    {"fuser-under-temp", &Conditions::general_error},
    {"marker-waste-full", &Conditions::general_error},
    {"cups-missing-filter", &Conditions::general_error},
};

struct NamedMedia {
  std::string_view name;
  std::string_view keyword;
};

// The named sizes the phone app sends (case-sensitive), as PWG media keywords.
constexpr NamedMedia kNamedMedia[] = {
    {"A4", "iso_a4_210x297mm"},     {"A3", "iso_a3_297x420mm"},       {"A5", "iso_a5_148x210mm"},
    {"Legal", "na_legal_8.5x14in"}, {"Letter", "na_letter_8.5x11in"},
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Rounds to the nearest unit, so 215.9 mm gives 21590. The clamp turns 0 mm into 1 and caps huge
// values before the cast to int.
int hundredths_of_mm(double mm) {
  double v = std::round(mm * 100.0);
  return static_cast<int>(std::clamp(v, 1.0, 10000000.0));
}

// The reasons count as well as the state, so a job that is still processing is a problem once it
// carries "printer-stopped" or a reason ending in "-error".
bool has_problem(const JobView& job) {
  if (job.state == kJobStopped || job.state == kJobAborted) return true;
  for (const auto& r : job.reasons) {
    if (r == "printer-stopped" || ends_with(r, "-error")) return true;
  }
  return false;
}

// The printer's own message comes first. Otherwise the reasons are joined without "none", so none,
// a and b give "a, b"; the fallback serves when nothing is left.
std::string problem_text(const JobView& job, const char* fallback) {
  if (!job.printer_message.empty()) return job.printer_message;
  std::string out;
  for (const auto& r : job.reasons) {
    if (r == "none") continue;
    out += (out.empty() ? "" : ", ") + r;
  }
  return out.empty() ? fallback : out;
}

}  // namespace

// Removes at most one severity suffix: "toner-low-warning" gives "toner-low", and a reason without
// a suffix comes back whole. The result is a view into the argument and must not outlive that
// text.
std::string_view reason_keyword(std::string_view reason) {
  for (std::string_view suffix : {"-error", "-warning", "-report"}) {
    if (ends_with(reason, suffix)) return reason.substr(0, reason.size() - suffix.size());
  }
  return reason;
}

ReasonView read_reasons(const std::vector<std::string>& reasons) {
  Conditions errors, warnings;
  ReasonView view;
  for (const std::string& reason : reasons) {
    std::string_view keyword = reason_keyword(reason);
    const bool report = ends_with(reason, "-report");
    // A reason without a suffix goes to the errors, so plain "media-jam" weighs the same as
    // "media-jam-error".
    Conditions& level = ends_with(reason, "-warning") ? warnings : errors;
    bool known = false;
    for (const ReasonRow& row : kReasonRows) {
      if (row.keyword != keyword) continue;
      known = true;
      // Set whatever the severity: "offline-report" sets no condition below but still makes
      // state_from answer Offline.
      if (row.condition == &Conditions::offline) view.offline = true;
      if (!report) level.*row.condition = true;
    }
    // A condition we have no word for still counts when the printer calls it an error.
    if (!known && ends_with(reason, "-error")) errors.general_error = true;
  }
  // An error outranks a warning of the same condition: "toner-low-warning" with "toner-low-error"
  // sets conditions.toner_low and leaves warnings.toner_low false. Rows that share a condition
  // simply compute the same result again.
  for (const ReasonRow& row : kReasonRows) {
    const auto c = row.condition;
    view.conditions.*c = errors.*c || warnings.*c;
    view.warnings.*c = warnings.*c && !(errors.*c);
  }
  return view;
}

std::vector<PrinterAlert> alerts_of(const ReasonView& r) {
  return alerts_from_conditions(r.conditions, r.warnings);
}

// An offline reason overrides the number CUPS gives, so a stopped printer that is also offline is
// Offline. Numbers not matched here count as Idle.
PrinterState state_from(int printer_state, const ReasonView& r) {
  if (r.offline) return PrinterState::Offline;
  switch (printer_state) {
    case kPrinterProcessing:
      return PrinterState::Printing;
    case kPrinterStopped:
      return PrinterState::Stopped;
    default:
      return PrinterState::Idle;
  }
}

PrinterInfo printer_from_queue(const QueueAttributes& q, const std::optional<std::string>& dflt) {
  PrinterInfo p;
  p.system_name = q.name;
  p.driver_name = q.make_and_model;
  auto mm = make_and_model(q.make_and_model);
  p.make = std::move(mm.make);
  p.model = std::move(mm.model);
  p.is_default = is_default_printer(dflt, q.name);

  p.capabilities.color = q.color_supported;
  // An absent list leaves the duplex field as it was, while a list holding only "one-sided" sets
  // it to false.
  if (q.sides_supported) {
    p.capabilities.duplex =
        std::any_of(q.sides_supported->begin(), q.sides_supported->end(),
                    [](const std::string& s) { return s.starts_with("two-sided"); });
  }
  // A bound of zero or less is ignored; a negative one would become a huge number in the unsigned
  // cast.
  if (q.copies_upper && *q.copies_upper > 0) {
    p.capabilities.max_copies = static_cast<std::uint32_t>(*q.copies_upper);
  }
  for (const auto& m : q.media_supported) {
    auto& papers = p.capabilities.papers;
    // Drops repeated names and keeps the server's order, with the first occurrence staying in
    // place.
    if (std::find(papers.begin(), papers.end(), m) == papers.end()) papers.push_back(m);
  }

  ReasonView reasons = read_reasons(q.reasons);
  p.alerts = alerts_of(reasons);
  p.state = state_from(q.state, reasons);

  if (q.markers) {
    // Created before the levels are checked, so an empty list means that markers were reported but
    // none had a usable level.
    p.supplies.emplace();
    for (const Marker& m : *q.markers) {
      // Levels are percent; the negative values say the printer cannot tell, and anything
      // above 100 is no level at all.
      if (m.level < 0 || m.level > 100) continue;
      PrinterSupply s;
      s.name = m.name;
      s.kind = m.type;
      if (!m.color.empty() && m.color != "none") s.color = m.color;
      s.level = static_cast<std::uint8_t>(m.level);
      p.supplies->push_back(std::move(s));
    }
  }
  return p;
}

JobAttributes job_attributes(const PrintSettings& s) {
  JobAttributes a;
  // Zero copies become 1 and 5000 become 999.
  a.copies = std::clamp<std::uint32_t>(s.copies, 1, 999);
  if (s.paper) {
    const PaperSpec& paper = *s.paper;
    for (const auto& nm : kNamedMedia) {
      // A matching name wins over the measurements. "a4" in lower case matches nothing and falls
      // through to the size below.
      if (paper.name && *paper.name == nm.name) a.media = std::string(nm.keyword);
    }
    if (!a.media) {
      // The shorter side goes first, so 297 x 210 mm and 210 x 297 mm both give 21000 by 29700.
      a.media_size = {hundredths_of_mm(std::min(paper.width_mm, paper.height_mm)),
                      hundredths_of_mm(std::max(paper.width_mm, paper.height_mm))};
    }
  }
  // Unset leaves the field empty here and in the duplex switch, and print then sends no such
  // attribute.
  switch (s.color) {
    case ColorMode::Color:
      a.color_mode = "color";
      break;
    case ColorMode::Mono:
      a.color_mode = "monochrome";
      break;
    case ColorMode::Unset:
      break;
  }
  switch (s.duplex) {
    case DuplexMode::OneSided:
      a.sides = "one-sided";
      break;
    case DuplexMode::TwoSidedLong:
      a.sides = "two-sided-long-edge";
      break;
    case DuplexMode::TwoSidedShort:
      a.sides = "two-sided-short-edge";
      break;
    case DuplexMode::Unset:
      break;
  }
  return a;
}

OsJobStatus status_of_job(const JobView& job) {
  switch (job.state) {
    case kJobPending:
    case kJobHeld:
      return {OsJobStatus::Spooling{}};
    case kJobProcessing:
    case kJobStopped: {
      // Not final: a stopped job resumes once its reasons clear. Pages out make it printing.
      if (job.impressions_completed.value_or(0) <= 0) return {OsJobStatus::Spooling{}};
      // Reached only with a positive count, so the optional holds a value and the cast cannot
      // wrap. The total is filled in only when it is positive too.
      OsJobStatus::Printing p;
      p.pages_printed = static_cast<std::uint32_t>(*job.impressions_completed);
      if (job.impressions && *job.impressions > 0) {
        p.pages_total = static_cast<std::uint32_t>(*job.impressions);
      }
      return {p};
    }
    case kJobAborted:
      return {OsJobStatus::Error{problem_text(job, "aborted")}};
    case kJobCanceled:
      return {OsJobStatus::Deleted{}};
    case kJobCompleted:
      return {OsJobStatus::Completed{}};
    default:
      return {OsJobStatus::Spooling{}};
  }
}

// The order of the tests matters. A cancelled job stays cancelled even with error reasons, while a
// problem outranks completion, so a completed job that carries an "-error" reason is remembered as
// Problem.
LastSeen last_seen_of(const JobView& job) {
  if (job.state == kJobCanceled) return LastSeen::Cancelled;
  if (has_problem(job)) return LastSeen::Problem;
  if (job.state == kJobCompleted) return LastSeen::Done;
  if (job.state == kJobProcessing) return LastSeen::Printing;
  return LastSeen::Waiting;
}

// Settles what became of a job from its last look. One seen printing is taken to have finished;
// one seen waiting or in trouble gives NotFound, as nothing shows that it was printed.
OsJobStatus status_of_vanished_job(std::optional<LastSeen> last) {
  if (!last) return {OsJobStatus::NotFound{}};
  switch (*last) {
    case LastSeen::Cancelled:
      return {OsJobStatus::Deleted{}};
    case LastSeen::Printing:
    case LastSeen::Done:
      return {OsJobStatus::Completed{}};
    case LastSeen::Problem:
    case LastSeen::Waiting:
      break;
  }
  return {OsJobStatus::NotFound{}};
}

bool is_valid_queue_name(std::string_view name) {
  // The limit counts bytes, so a name made of two-byte UTF-8 letters may have 63 of them.
  if (name.empty() || name.size() > 127) return false;
  // The unsigned type matters: as negative signed values, the bytes of non-ASCII letters would
  // fall under the 0x20 test and be refused.
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '#' || c == '?' || c == '\\') return false;
  }
  return true;
}

}  // namespace tavrel::printing::cups
