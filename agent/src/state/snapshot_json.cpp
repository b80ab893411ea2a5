/*
 * Turns a snapshot into the JSON text the page receives, and supplies two small rules the snapshot
 * is built with: when the backend counts as configured and how a printer is shown. Each view type
 * has its own builder, snapshot_to_json joins their output and write_snapshot makes it text. Keys
 * come out in the order they are assigned, so moving a line changes the text.
 */
#include "state/snapshot.hpp"

namespace tavrel::agent {

namespace {

using json::OrderedJson;

// Only a missing value becomes null; a present but empty text stays "".
OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson texts(const std::vector<std::string>& list) {
  // Made an array before the loop, so a list without entries is written as [] although nothing is
  // pushed.
  OrderedJson out = OrderedJson::array();
  for (const auto& t : list) out.push_back(t);
  return out;
}

OrderedJson account_json(const AccountView& a) {
  OrderedJson o = OrderedJson::object();
  o["computer_id"] = a.computer_id;
  o["computer_name"] = a.computer_name;
  o["email"] = text_or_null(a.email);
  o["connected"] = a.connected;
  o["last_error"] = text_or_null(a.last_error);
  o["members"] = texts(a.members);
  return o;
}

OrderedJson printer_json(const PrinterView& p) {
  OrderedJson o = OrderedJson::object();
  o["name"] = p.name;
  o["model"] = text_or_null(p.model);
  o["state"] = p.state;
  o["alerts"] = texts(p.alerts);
  o["has_error"] = p.has_error;
  return o;
}

// The title is the one field here that may be missing, and it is then null; the key is still
// written.
OrderedJson job_json(const engine::ActiveJob& j) {
  OrderedJson o = OrderedJson::object();
  o["id"] = j.id;
  o["title"] = text_or_null(j.title);
  o["printer"] = j.printer;
  o["phase"] = j.phase;
  return o;
}

OrderedJson reverse_json(const ReverseView& r) {
  OrderedJson o = OrderedJson::object();
  o["code"] = r.code;
  o["qr_svg"] = r.qr_svg;
  o["expires_at"] = r.expires_at;
  return o;
}

OrderedJson release_json(const api::Release& r) {
  OrderedJson o = OrderedJson::object();
  o["platform"] = r.platform;
  o["version"] = r.version;
  o["download_url"] = r.download_url;
  o["notes"] = text_or_null(r.notes);
  o["min_supported"] = r.min_supported;
  return o;
}

// Shared by the account, printer and job lists. Items keep their order, and the builder passed in
// decides the shape of each.
template <class T, class F>
OrderedJson list_json(const std::vector<T>& items, F each) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(each(item));
  return out;
}

}  // namespace

bool is_configured(const api::BackendConfig& config) {
  return config.supabase_url.starts_with("https://") && !config.anon_key.empty();
}

PrinterView printer_view(const printing::PrinterInfo& printer) {
  PrinterView view;
  view.name = printer.system_name;
  view.model = printer.model;
  view.state = printing::printer_state_word(printer.state);
  for (const auto& alert : printer.alerts) {
    view.alerts.push_back(alert.code);
    // Each alert's code is listed whatever its severity, and a single error sets the flag for the
    // printer. Two milder alerts and one error give three codes and has_error true; later alerts
    // never clear it.
    if (alert.severity == printing::AlertSeverity::Error) view.has_error = true;
  }
  return view;
}

json::OrderedJson snapshot_to_json(const StateSnapshot& s) {
  OrderedJson o = OrderedJson::object();
  // A field added to StateSnapshot reaches the page only if it gets a line here; the compiler does
  // not notice a forgotten one.
  o["configured"] = s.configured;
  o["paired"] = s.paired;
  o["accounts"] = list_json(s.accounts, account_json);
  o["lang"] = s.lang;
  o["connected"] = s.connected;
  o["printers"] = list_json(s.printers, printer_json);
  o["active_jobs"] = list_json(s.active_jobs, job_json);
  o["last_error"] = text_or_null(s.last_error);
  o["notice"] = text_or_null(s.notice);
  // Null tells the page that no QR pairing is running, while the key itself stays in place.
  o["reverse"] = s.reverse ? reverse_json(*s.reverse) : OrderedJson(nullptr);
  o["autostart"] = s.autostart;
  o["update"] = s.update ? release_json(*s.update) : OrderedJson(nullptr);
  o["version"] = s.version;
  return o;
}

std::string write_snapshot(const StateSnapshot& snapshot) {
  return json::write(snapshot_to_json(snapshot));
}

}  // namespace tavrel::agent
