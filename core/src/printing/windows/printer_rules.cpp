#include "printing/windows/printer_rules.hpp"

#include <cstdint>

namespace tavrel::win {

namespace {

struct StatusCondition {
  std::uint32_t status_bits;
  std::uint32_t attribute_bits;
  bool PrinterConditions::*condition;
};

// Which status (or attribute) bits raise which condition.
constexpr StatusCondition kStatusConditions[] = {
    {kPrinterStatusPaperOut, 0, &PrinterConditions::paper_out},
    {kPrinterStatusPaperJam, 0, &PrinterConditions::paper_jam},
    {kPrinterStatusNoToner, 0, &PrinterConditions::toner_empty},
    {kPrinterStatusTonerLow, 0, &PrinterConditions::toner_low},
    {kPrinterStatusDoorOpen, 0, &PrinterConditions::door_open},
    {kPrinterStatusOutputBinFull, 0, &PrinterConditions::output_full},
    {kPrinterStatusOffline | kPrinterStatusNotAvailable, kPrinterAttributeWorkOffline,
     &PrinterConditions::offline},
    {kPrinterStatusPaused, 0, &PrinterConditions::paused},
    {kPrinterStatusError | kPrinterStatusPaperProblem | kPrinterStatusUserIntervention, 0,
     &PrinterConditions::general_error},
};

enum class Rule { Always, UnlessPreviousMatched, NoErrorYet };

struct AlertRow {
  bool PrinterConditions::*condition;
  const char* code;
  AlertSeverity severity;
  Rule rule;
};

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

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one UTF-8 sequence at `i` (the text is valid UTF-8 where it comes from); gives the
// code point and moves `i` past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<std::uint8_t>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

}  // namespace

std::vector<PrinterAlert> alerts_from_conditions(const PrinterConditions& c) {
  std::vector<PrinterAlert> alerts;
  bool previous_matched = false;
  for (const AlertRow& row : kAlertRows) {
    bool on = c.*row.condition;
    bool matched = on;
    if (row.rule == Rule::UnlessPreviousMatched) {
      matched = on && !previous_matched;
    } else if (row.rule == Rule::NoErrorYet) {
      for (const auto& a : alerts) matched = matched && a.severity != AlertSeverity::Error;
    }
    if (matched) alerts.push_back({row.code, row.severity});
    previous_matched = on;
  }
  return alerts;
}

PrinterConditions conditions_from_status(std::uint32_t status, std::uint32_t attributes) {
  PrinterConditions c;
  for (const StatusCondition& sc : kStatusConditions) {
    if ((status & sc.status_bits) != 0 || (attributes & sc.attribute_bits) != 0) {
      c.*sc.condition = true;
    }
  }
  return c;
}

std::vector<PrinterAlert> alerts_from_status(std::uint32_t status, std::uint32_t attributes) {
  return alerts_from_conditions(conditions_from_status(status, attributes));
}

PrinterState state_from_status(std::uint32_t status, std::uint32_t attributes) {
  if (conditions_from_status(status, attributes).offline) return PrinterState::Offline;
  if (status & kPrinterStatusPrinting) return PrinterState::Printing;
  if (status & (kPrinterStatusPaused | kPrinterStatusError)) return PrinterState::Stopped;
  return PrinterState::Idle;
}

std::optional<bool> capability_flag(std::int32_t result) {
  if (result < 0) return std::nullopt;
  return result == 1;
}

std::optional<std::uint32_t> copies_limit(std::int32_t result) {
  if (result <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(result);
}

MakeModel make_and_model(const std::optional<std::string>& driver_name) {
  MakeModel mm;
  if (!driver_name) return mm;
  mm.model = *driver_name;
  const std::string& s = *driver_name;
  std::size_t i = 0;
  std::size_t start = std::string::npos;
  while (i < s.size()) {
    std::size_t at = i;
    bool space = is_space(next_code_point(s, i));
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

}  // namespace tavrel::win
