/*
 * Turns one state snapshot into the tray's text and picture. status_line returns at its first
 * matching condition, so a running job hides a printer error from the text, while tray_picture
 * tests for that error first and still shows the alert.
 */
#include "state/status_line.hpp"

#include <algorithm>

#include "i18n/translate.hpp"

namespace tavrel::agent {

namespace {

bool any_printer_error(const StateSnapshot& s) {
  return std::any_of(s.printers.begin(), s.printers.end(),
                     [](const PrinterView& p) { return p.has_error; });
}

}  // namespace

std::string status_line(const StateSnapshot& s) {
  if (!s.configured) return i18n::translate("Kurulum eksik");
  if (!s.paired) return i18n::translate("Eşleştirme bekleniyor");
  if (!s.connected) return i18n::translate("Bağlanıyor…");
  if (!s.active_jobs.empty()) {
    return i18n::translate_with("Yazdırılıyor · {printer}",
                                {{"printer", s.active_jobs.front().printer}});
  }
  if (any_printer_error(s)) return i18n::translate("Yazıcıda sorun var");
  // Counts are for the template before translation: one account with three printers fills "Hazır ·
  // {count} yazıcı" with 3, and a second account selects the longer template.
  if (s.accounts.size() < 2) {
    return i18n::translate_with("Hazır · {count} yazıcı", {{"count", s.printers.size()}});
  }
  return i18n::translate_with("Hazır · {count} yazıcı · {accounts} hesap",
                              {{"count", s.printers.size()}, {"accounts", s.accounts.size()}});
}

std::string tray_tooltip(const std::string& line) {
  return "Tavrel – " + line;
}

TrayPicture tray_picture(const StateSnapshot& s) {
  if (any_printer_error(s)) return TrayPicture::Alert;
  if (s.paired && !s.connected && s.last_error) return TrayPicture::Alert;
  return TrayPicture::Normal;
}

}  // namespace tavrel::agent
