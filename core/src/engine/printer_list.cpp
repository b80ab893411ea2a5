#include "engine/printer_list.hpp"

#include <algorithm>

namespace tavrel::engine {

async::Task<Result<std::vector<PrinterInfo>>> try_list_printers(Engine& engine) {
  // A plain function: the capturing lambda is never a temporary of a co_await expression.
  return async::run_blocking(engine.blocking_pool,
                             [backend = engine.backend] { return backend->list_printers(); });
}

async::Task<std::vector<PrinterInfo>> list_printers(Engine& engine) {
  auto listed = co_await try_list_printers(engine);
  if (!listed) co_return std::vector<PrinterInfo>{};
  co_return std::move(listed).value();
}

const PrinterInfo* match_printer(const std::vector<PrinterInfo>& printers, std::string_view name) {
  auto it = std::find_if(printers.begin(), printers.end(),
                         [&](const PrinterInfo& p) { return p.system_name == name; });
  return it == printers.end() ? nullptr : &*it;
}

}  // namespace tavrel::engine
