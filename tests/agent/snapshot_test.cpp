/*
 * Pins the exact JSON text that write_snapshot makes from a snapshot, and the rule behind its
 * configured flag. The path under test is SharedState plus a backend config, an autostart flag and
 * a language, through make_snapshot, then through write_snapshot. The expected strings are
 * compared whole, so key order, spacing and the choice between null and an empty string all count:
 * a key added to or moved in the writer fails here.
 */
#include "state/snapshot.hpp"

#include <gtest/gtest.h>

#include "api/platform.hpp"
#include "state/shared.hpp"
#include "state_fixtures.hpp"

namespace tavrel::agent {
namespace {

using test::make_slot;
using test::printer;

const api::BackendConfig kConfig{"https://example.supabase.co", "anon"};

// With no slots the lists come out as [] and absent optionals as null, so a reader finds the same
// keys as in a full state.
TEST(Snapshot, EmptyStateHasEveryKeyInOrder) {
  SharedState state;
  EXPECT_EQ(write_snapshot(make_snapshot(kConfig, state, false, "tr")),
            R"({"configured":true,"paired":false,"accounts":[],"lang":"tr","connected":false,)"
            R"("printers":[],"active_jobs":[],"last_error":null,"notice":null,"reverse":null,)"
            R"("autostart":false,"update":null,"version":")" +
                std::string(api::kAgentVersion) + R"("})");
}

// Two slots are folded into one view: connected is true because c1 is, last_error comes from c2
// because c1 has none, and jobs follow slot order.
TEST(Snapshot, AccountsPrintersJobsAndErrorsAcrossSlots) {
  SharedState state;
  engine::AccountStatus first;
  first.connected = true;
  // A warning is listed in alerts but leaves has_error false; an alert of Error severity sets it,
  // as the offline printer below shows.
  first.printers = {printer("Office", printing::PrinterState::Idle,
                            {{"toner_low", printing::AlertSeverity::Warning}}),
                    printer("Shared", printing::PrinterState::Printing, {})};
  first.active_jobs = {{"j1", std::nullopt, "Office", "printing"}};
  engine::AccountStatus second;
  // The quotes and the line end must come out as JSON escapes, while the Turkish letters stay
  // plain UTF-8.
  second.last_error = "bağlantı \"koptu\"\n";
  // Printers are merged by exact name. "Shared" was already given by the first slot, so this
  // stopped one and its paper_jam are dropped; "shared" differs in case and stays as a third
  // printer.
  second.printers = {printer("Shared", printing::PrinterState::Stopped,
                             {{"paper_jam", printing::AlertSeverity::Error}}),
                     printer("shared", printing::PrinterState::Offline,
                             {{"offline", printing::AlertSeverity::Error}})};
  second.active_jobs = {{"j2", "Rapor.pdf", "", "transferring"}};
  state.accounts.push_back(make_slot("c1", "Masaüstü", std::nullopt, first, {}));
  // An empty email is kept as "", whereas the missing one of c1 becomes null.
  state.accounts.push_back(make_slot("c2", "PC", "", second, {"ali@example.com"}));
  state.notice = "Kodun süresi doldu.";
  state.reverse = ReversePairing{"12345678", "<svg/>", "2030-01-01T00:00:00Z", "poll-secret"};
  state.update = api::Release{"linux", "0.3.0", "https://dl.example/t.deb", std::nullopt, true};

  const std::string text = write_snapshot(make_snapshot(kConfig, state, true, "de"));
  EXPECT_EQ(
      text,
      R"({"configured":true,"paired":true,"accounts":[)"
      R"({"computer_id":"c1","computer_name":"Masaüstü","email":null,"connected":true,)"
      R"("last_error":null,"members":[]},)"
      R"({"computer_id":"c2","computer_name":"PC","email":"","connected":false,)"
      R"("last_error":"bağlantı \"koptu\"\n","members":["ali@example.com"]}],)"
      R"("lang":"de","connected":true,"printers":[)"
      R"({"name":"Office","model":"Model Office","state":"idle","alerts":["toner_low"],)"
      R"("has_error":false},)"
      R"({"name":"Shared","model":"Model Shared","state":"printing","alerts":[],)"
      R"("has_error":false},)"
      R"({"name":"shared","model":"Model shared","state":"offline","alerts":["offline"],)"
      R"("has_error":true}],)"
      R"("active_jobs":[{"id":"j1","title":null,"printer":"Office","phase":"printing"},)"
      R"({"id":"j2","title":"Rapor.pdf","printer":"","phase":"transferring"}],)"
      R"("last_error":"bağlantı \"koptu\"\n","notice":"Kodun süresi doldu.",)"
      R"("reverse":{"code":"12345678","qr_svg":"<svg/>","expires_at":"2030-01-01T00:00:00Z"},)"
      R"("autostart":true,"update":{"platform":"linux","version":"0.3.0",)"
      R"("download_url":"https://dl.example/t.deb","notes":null,"min_supported":true},)"
      R"("version":")" +
          std::string(api::kAgentVersion) + R"("})");
  // Checked apart from the full text, so that a leaked poll secret is reported as such even when
  // the comparison above fails for another reason.
  EXPECT_EQ(text.find("poll-secret"), std::string::npos);
}

TEST(Snapshot, ConfiguredNeedsAnHttpsUrlAndAKey) {
  struct Case {
    api::BackendConfig config;
    bool configured;
  };
  const Case cases[] = {
      {{"https://x.supabase.co", "k"}, true},
      {{"https://", "k"}, true},
      {{"http://x.supabase.co", "k"}, false},
      {{"HTTPS://x.supabase.co", "k"}, false},
      {{"https:/", "k"}, false},
      {{"https://x.supabase.co", ""}, false},
      {{" https://x.supabase.co", "k"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_snapshot(c.config, SharedState{}, false, "en").configured, c.configured)
        << c.config.supabase_url << " / " << c.config.anon_key;
  }
}

}  // namespace
}  // namespace tavrel::agent
