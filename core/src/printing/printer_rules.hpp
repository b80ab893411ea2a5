#pragma once

// The printer rules every back end shares, whatever its spooler: the conditions a printer can
// be in and the ordered alerts they give, make and model from a driver (or make-and-model)
// text, the default-printer match and the spooler job id text. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "printing/printer.hpp"

namespace tavrel::printing {

// The conditions a printer can be in, as every back end detects them; the alerts follow from
// them by one ordered rule.
struct PrinterConditions {
  bool paper_out = false;
  bool paper_jam = false;
  bool toner_empty = false;
  bool toner_low = false;
  bool door_open = false;
  bool output_full = false;
  bool offline = false;
  bool paused = false;
  bool general_error = false;
};

// Alerts in their fixed order: "toner_low" only without "toner_empty", and "error" only when
// no error-severity alert precedes it. A condition also set in `warnings` gives a warning
// instead of an error, for spoolers that tell how serious a condition is ("toner_low" is a
// warning either way).
std::vector<PrinterAlert> alerts_from_conditions(const PrinterConditions& c,
                                                 const PrinterConditions& warnings = {});

struct MakeModel {
  std::optional<std::string> make;
  std::optional<std::string> model;
};
// Make is the first word (Unicode white space separates words); model the whole text.
MakeModel make_and_model(const std::optional<std::string>& driver_name);

// Exact, case-sensitive.
bool is_default_printer(const std::optional<std::string>& default_name,
                        std::string_view system_name);

// An optional "+", then decimal digits only, at most 4294967295; else "bad job id" with the
// parse failure as cause.
Result<std::uint32_t> parse_job_id(std::string_view text);

}  // namespace tavrel::printing
