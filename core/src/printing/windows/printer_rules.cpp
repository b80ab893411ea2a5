/*
 * Turns the raw numbers that the spooler and the driver report for one printer into conditions,
 * alerts, a state and capabilities. One table maps bits to conditions, and both the alerts and the
 * offline test go through it, so a changed row affects both. No state is kept between calls.
 */
#include "printing/windows/printer_rules.hpp"

#include <cstdint>

namespace tavrel::printing::win {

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

}  // namespace

PrinterConditions conditions_from_status(std::uint32_t status, std::uint32_t attributes) {
  PrinterConditions c;
  for (const StatusCondition& sc : kStatusConditions) {
    // A mask of 0 never matches, so a row can look at one word only. The two words are distinct:
    // 0x400 means printing in status but work offline in attributes.
    if ((status & sc.status_bits) != 0 || (attributes & sc.attribute_bits) != 0) {
      c.*sc.condition = true;
    }
  }
  return c;
}

std::vector<PrinterAlert> alerts_from_status(std::uint32_t status, std::uint32_t attributes) {
  return alerts_from_conditions(conditions_from_status(status, attributes));
}

// The first match wins: a job printing on a paused printer, 0x401, gives Printing, and an offline
// printer gives Offline whatever else is set.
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

}  // namespace tavrel::printing::win
