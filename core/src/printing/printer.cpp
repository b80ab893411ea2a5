/*
 * Turns a PrinterInfo into the JSON object of the printers report, with enumerators written as
 * fixed lower-case words. A fact that is not known shows in one of two ways: as null under its
 * key, or by the key being left out, as with papers, max_copies and a supply's color. Readers of
 * the report have to handle both forms.
 */
#include "printing/printer.hpp"

namespace tavrel::printing {

const char* printer_state_word(PrinterState s) {
  switch (s) {
    case PrinterState::Idle:
      return "idle";
    case PrinterState::Printing:
      return "printing";
    case PrinterState::Stopped:
      return "stopped";
    case PrinterState::Offline:
      return "offline";
    case PrinterState::Unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check switches can point out a new state without a word.
  return "unknown";
}

const char* alert_severity_word(AlertSeverity s) {
  return s == AlertSeverity::Warning ? "warning" : "error";
}

json::Json printer_state_to_json(PrinterState s) {
  return printer_state_word(s);
}

namespace {
json::Json optional_text(const std::optional<std::string>& s) {
  return s ? json::Json(*s) : json::Json(nullptr);
}
json::Json optional_bool(const std::optional<bool>& b) {
  return b ? json::Json(*b) : json::Json(nullptr);
}
}  // namespace

json::Json printer_to_json(const PrinterInfo& p) {
  json::Json caps = json::Json::object();
  caps["color"] = optional_bool(p.capabilities.color);
  caps["duplex"] = optional_bool(p.capabilities.duplex);
  if (!p.capabilities.papers.empty()) caps["papers"] = p.capabilities.papers;
  if (p.capabilities.max_copies) caps["max_copies"] = *p.capabilities.max_copies;

  json::Json alerts = json::Json::array();
  for (const auto& a : p.alerts) {
    alerts.push_back({{"code", a.code}, {"severity", alert_severity_word(a.severity)}});
  }

  // Null means the supplies are not known, while an empty array means the list was read and holds
  // nothing. Setting the array only inside the branch keeps the two apart.
  json::Json supplies = nullptr;
  if (p.supplies) {
    supplies = json::Json::array();
    for (const auto& s : *p.supplies) {
      json::Json o = {{"name", s.name}, {"kind", s.kind}, {"level", s.level}};
      if (s.color) o["color"] = *s.color;
      supplies.push_back(std::move(o));
    }
  }

  return {
      {"system_name", p.system_name},
      {"make", optional_text(p.make)},
      {"model", optional_text(p.model)},
      {"driver_name", optional_text(p.driver_name)},
      {"is_default", p.is_default},
      {"capabilities", std::move(caps)},
      {"state", printer_state_to_json(p.state)},
      {"alerts", std::move(alerts)},
      {"supplies", std::move(supplies)},
  };
}

}  // namespace tavrel::printing
