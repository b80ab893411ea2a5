#pragma once

// Keeping the backend's picture of this computer's printers current: every listing is shown in
// the account's status, and sent only when the backend's copy may be out of date.

#include <memory>
#include <optional>
#include <vector>

#include "async/runtime.hpp"
#include "engine/engine.hpp"
#include "json/json.hpp"
#include "printing/printer.hpp"

namespace tavrel::engine {

// The list as the report's array of printer objects, kept as a value so that comparisons do
// not depend on how the text would be written.
json::Json printers_value(const std::vector<printing::PrinterInfo>& printers);

// Whether a report must go out: forced, nothing accepted yet, a different list (another order
// counts), or the last accepted one strictly older than `resend`. A clock that reads earlier than
// the stored instant counts as no time elapsed.
bool should_send_printers_report(bool force, const std::optional<PrintersReport>& last,
                                 const json::Json& current, Clock::time_point now,
                                 Clock::duration resend);

// Lists the printers, publishes them and sends them when needed. True when a report was sent
// and accepted. A listing that fails changes nothing: "cannot list" is not "no printers", so
// neither the status nor the backend is told that the computer has none.
async::Task<bool> report_printers(std::shared_ptr<Engine> engine, bool force);

}  // namespace tavrel::engine
