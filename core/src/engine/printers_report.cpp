/*
 * Lists the printers, publishes them in the account status, then decides against the last accepted
 * report whether to send them. Only an accepted report replaces that record, so after a failed
 * send the next call still compares with what the backend last took.
 */
#include "engine/printers_report.hpp"

#include "engine/printer_list.hpp"

namespace tavrel::engine {

json::Json printers_value(const std::vector<printing::PrinterInfo>& printers) {
  json::Json list = json::Json::array();
  for (const auto& p : printers) list.push_back(printing::printer_to_json(p));
  return list;
}

bool should_send_printers_report(bool force, const std::optional<PrintersReport>& last,
                                 const json::Json& current, Clock::time_point now,
                                 Clock::duration resend) {
  if (force || !last) return true;
  if (current != last->printers) return true;
  const Clock::duration elapsed =
      now > last->accepted_at ? now - last->accepted_at : Clock::duration::zero();
  return elapsed > resend;
}

async::Task<bool> report_printers(std::shared_ptr<Engine> engine, bool force) {
  auto listed = co_await try_list_printers(*engine);
  if (!listed) co_return false;
  std::vector<printing::PrinterInfo> printers = std::move(listed).value();

  engine->update_status([&](AccountStatus& s) { s.printers = printers; });

  // Built before the list is moved into the request, and kept to be stored once the report is
  // accepted.
  json::Json value = printers_value(printers);
  // The lock is a temporary that ends with this statement, so it is not held across the co_await
  // below.
  const bool send = should_send_printers_report(force, *engine->printers_report.lock(), value,
                                                Clock::now(), engine->timings.printers_resend);
  if (!send) co_return false;

  auto sent = co_await engine->api->report_printers(std::move(printers));
  if (!sent) {
    if (sent.error().is_revoked()) engine->revoked_signal.notify();
    co_return false;
  }
  const auto accepted_at = Clock::now();
  *engine->printers_report.lock() = PrintersReport{std::move(value), accepted_at};
  co_return true;
}

}  // namespace tavrel::engine
