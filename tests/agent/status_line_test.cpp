/*
 * Checks how a StateSnapshot is reduced to one status line and one tray picture. The snapshots are
 * built by hand, without shared state or engines, and each goes through both status_line and
 * tray_picture, since the two follow different rules: the same line can come with either picture.
 */
#include "state/status_line.hpp"

#include <gtest/gtest.h>

namespace tavrel::agent {
namespace {

PrinterView view(std::string name, bool has_error) {
  return PrinterView{std::move(name), std::nullopt, "idle", {}, has_error};
}

// Gives a healthy, connected snapshot from which the cases below switch off one thing at a time.
// Accounts are default-made, as only their number matters here; zero accounts also means not
// paired.
StateSnapshot ready(std::size_t accounts, std::vector<PrinterView> printers) {
  StateSnapshot s;
  s.configured = true;
  s.paired = accounts > 0;
  s.connected = true;
  s.accounts.resize(accounts);
  s.printers = std::move(printers);
  return s;
}

TEST(StatusLine, FirstMatchingRowWinsAndPicksThePicture) {
  struct Case {
    const char* what;
    StateSnapshot snapshot;
    std::string line;
    TrayPicture picture;
  };
  auto unconfigured = ready(1, {view("P", true)});
  unconfigured.configured = false;
  auto unpaired = ready(0, {view("P", false)});
  unpaired.paired = false;
  // Unpaired and offline at once, so the case shows that the pairing line comes before the
  // connecting one.
  unpaired.connected = false;
  auto offline = ready(1, {});
  offline.connected = false;
  auto offline_error = offline;
  // An empty error text still counts as an error: presence turns the picture to Alert, not
  // content.
  offline_error.last_error = "";
  auto printing = ready(1, {view("Ofis", true)});
  // Two jobs are active and the line names the printer of the first. The faulty printer does not
  // change the line, only the picture.
  printing.active_jobs = {{"j1", std::nullopt, "Ofis", "printing"},
                          {"j2", std::nullopt, "Diğer", "sending"}};
  auto unpaired_error = unpaired;
  // Without pairing, an error leaves the picture Normal, unlike the offline case.
  unpaired_error.last_error = "x";

  const Case cases[] = {
      {"not configured beats all", unconfigured, "Kurulum eksik", TrayPicture::Alert},
      {"not paired, printers listed", unpaired, "Eşleştirme bekleniyor", TrayPicture::Normal},
      {"not paired with an error", unpaired_error, "Eşleştirme bekleniyor", TrayPicture::Normal},
      {"offline without error", offline, "Bağlanıyor…", TrayPicture::Normal},
      {"offline with an (empty) error", offline_error, "Bağlanıyor…", TrayPicture::Alert},
      {"printing on a faulty printer", printing, "Yazdırılıyor · Ofis", TrayPicture::Alert},
      {"printer in trouble", ready(1, {view("A", false), view("B", true)}), "Yazıcıda sorun var",
       TrayPicture::Alert},
      {"one account, two printers", ready(1, {view("A", false), view("B", false)}),
       "Hazır · 2 yazıcı", TrayPicture::Normal},
      {"one account, no printer", ready(1, {}), "Hazır · 0 yazıcı", TrayPicture::Normal},
      {"two accounts sharing a printer", ready(2, {view("A", false)}), "Hazır · 1 yazıcı · 2 hesap",
       TrayPicture::Normal},
      {"connected with a stale error",
       [] {
         // An error left over while connected changes neither line nor picture; compare the
         // offline case, where it raises the alert.
         auto s = ready(1, {});
         s.last_error = "old";
         return s;
       }(),
       "Hazır · 0 yazıcı", TrayPicture::Normal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_line(c.snapshot), c.line) << c.what;
    EXPECT_EQ(tray_picture(c.snapshot), c.picture) << c.what;
  }
  EXPECT_EQ(tray_tooltip("Hazır · 2 yazıcı"), "Tavrel – Hazır · 2 yazıcı");
}

}  // namespace
}  // namespace tavrel::agent
