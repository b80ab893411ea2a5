/*
 * Runs the back end's listing on the blocking pool and looks printers up by system name in a list
 * the caller holds.
 */
#include "engine/printer_list.hpp"

#include <algorithm>

namespace tavrel::engine {

async::Task<Result<std::vector<printing::PrinterInfo>>> try_list_printers(Engine& engine) {
  // A plain function builds the blocking work (the g++ 12 coroutine rule, ARCHITECTURE.md).
  return async::run_blocking(engine.blocking_pool,
                             [backend = engine.backend] { return backend->list_printers(); });
}

const printing::PrinterInfo* match_printer(const std::vector<printing::PrinterInfo>& printers,
                                           std::string_view name) {
  auto it = std::find_if(printers.begin(), printers.end(),
                         [&](const printing::PrinterInfo& p) { return p.system_name == name; });
  // The result points into the caller's vector, so it must not outlive that vector or a change
  // that moves its elements.
  return it == printers.end() ? nullptr : &*it;
}

}  // namespace tavrel::engine
