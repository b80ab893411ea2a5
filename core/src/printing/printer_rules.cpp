/*
 * Holds the decisions that do not depend on a spooler: which alerts a set of conditions gives, how
 * a driver text splits into make and model, and whether a job id text is a valid number. Alerts
 * come from one ordered table, walked once, in which a row's rule may look back at what came
 * before it. The functions keep no state, so calls may come in any order or at once.
 */
#include "printing/printer_rules.hpp"

#include "common/utf8.hpp"

namespace tavrel::printing {

namespace {

enum class Rule { Always, UnlessPreviousMatched, NoErrorYet };

struct AlertRow {
  bool PrinterConditions::*condition;
  const char* code;
  AlertSeverity severity;
  Rule rule;
};

// Row order is both the output order and part of the rules: toner_low must directly follow
// toner_empty, and the general error must stay last so that it sees the other alerts.
constexpr AlertRow kAlertRows[] = {
    {&PrinterConditions::paper_out, "paper_out", AlertSeverity::Error, Rule::Always},
    {&PrinterConditions::paper_jam, "paper_jam", AlertSeverity::Error, Rule::Always},
    {&PrinterConditions::toner_empty, "toner_empty", AlertSeverity::Error, Rule::Always},
    {&PrinterConditions::toner_low, "toner_low", AlertSeverity::Warning,
     Rule::UnlessPreviousMatched},
    {&PrinterConditions::door_open, "door_open", AlertSeverity::Error, Rule::Always},
    {&PrinterConditions::output_full, "output_full", AlertSeverity::Error, Rule::Always},
    {&PrinterConditions::offline, "offline", AlertSeverity::Error, Rule::Always},
    {&PrinterConditions::paused, "paused", AlertSeverity::Error, Rule::Always},
    {&PrinterConditions::general_error, "error", AlertSeverity::Error, Rule::NoErrorYet},
};

}  // namespace

std::vector<PrinterAlert> alerts_from_conditions(const PrinterConditions& c,
                                                 const PrinterConditions& warnings) {
  std::vector<PrinterAlert> alerts;
  bool previous_matched = false;
  for (const AlertRow& row : kAlertRows) {
    bool on = c.*row.condition;
    bool matched = on;
    if (row.rule == Rule::UnlessPreviousMatched) {
      matched = on && !previous_matched;
    } else if (row.rule == Rule::NoErrorYet) {
      // Severities already lowered to warnings count here. With paper_out and general_error set,
      // "error" is dropped; if paper_out is also in warnings, both alerts are given.
      for (const auto& a : alerts) matched = matched && a.severity != AlertSeverity::Error;
    }
    AlertSeverity severity = warnings.*row.condition ? AlertSeverity::Warning : row.severity;
    if (matched) alerts.push_back({row.code, severity});
    // Keeps the raw condition, not whether an alert was added, for the next row's rule.
    previous_matched = on;
  }
  return alerts;
}

// "Acme Laser 200" gives make "Acme" and the whole text as model. Leading white space is skipped
// for the make but stays in the model; an empty or blank text gives a model and no make.
MakeModel make_and_model(const std::optional<std::string>& driver_name) {
  MakeModel mm;
  if (!driver_name) return mm;
  mm.model = *driver_name;
  const std::string& s = *driver_name;
  std::size_t i = 0;
  std::size_t start = std::string::npos;
  while (i < s.size()) {
    const std::size_t at = i;
    const utf8::Step step = utf8::decode_next(std::string_view(s).substr(i));
    i += step.length;
    // Ill-formed bytes (a driver name from a printer that does not send UTF-8) are no
    // separator, even when they look like one of a space's bytes.
    const bool space = step.code_point && utf8::is_space(*step.code_point);
    if (start == std::string::npos) {
      if (!space) start = at;
    } else if (space) {
      mm.make = s.substr(start, at - start);
      return mm;
    }
  }
  if (start != std::string::npos) mm.make = s.substr(start);
  return mm;
}

bool is_default_printer(const std::optional<std::string>& default_name,
                        std::string_view system_name) {
  return default_name && *default_name == system_name;
}

Result<std::uint32_t> parse_job_id(std::string_view text) {
  auto bad = [](const char* why) { return Fail(Error("bad job id", Error(why))); };
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty()) return bad("cannot parse integer from empty string");
  if (digits.empty()) return bad("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad("invalid digit found in string");
  }
  // The digits were all checked first, so "99999999999x" fails for its invalid digit, not its
  // size. Checking the limit after each digit keeps the 64-bit value from overflowing, however
  // long the text.
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return bad("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace tavrel::printing
