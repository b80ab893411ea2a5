#pragma once

// Listing the computer's printers from an engine, on the blocking pool.

#include <string_view>
#include <vector>

#include "async/runtime.hpp"
#include "common/result.hpp"
#include "engine/engine.hpp"
#include "printing/printer.hpp"

namespace tavrel::engine {

// The back end's listing, or why it could not be made (its error, or the blocking task's).
async::Task<Result<std::vector<printing::PrinterInfo>>> try_list_printers(Engine& engine);

// The first printer whose system name equals `name` byte for byte; none otherwise.
const printing::PrinterInfo* match_printer(const std::vector<printing::PrinterInfo>& printers,
                                           std::string_view name);

}  // namespace tavrel::engine
