// The printers report: when it is sent, what it keeps, and what a failed listing or report
// leaves behind.

#include "engine/printers_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loop_fixture.hpp"

namespace tavrel::engine::test {
namespace {

using ::testing::ElementsAre;

// Everything but the name and state comes from the fake's own printer, so two calls with the same
// arguments can be compared as equal.
printing::PrinterInfo printer(std::string name,
                              printing::PrinterState state = printing::PrinterState::Idle) {
  printing::PrinterInfo p = FakePrintBackend::printer(std::move(name));
  p.state = state;
  return p;
}

// The report the engine keeps as accepted; the test fails when there is none.
PrintersReport last_report(Engine& e) {
  // The lock is held through `report` until the copy has been made. A failed EXPECT does not leave
  // the function, so value_or keeps an absent report from being dereferenced.
  auto report = e.printers_report.lock();
  EXPECT_TRUE(report->has_value());
  return report->value_or(PrintersReport{});
}

TEST(PrintersReport, SendDecision) {
  // One hour past the clock's zero, so that the case at t0 - 700s still lies after it, at 2900 s.
  const Clock::time_point t0{std::chrono::hours(1)};
  const auto resend = 600s;
  const json::Json ab = printers_value({printer("A"), printer("B")});
  const json::Json ba = printers_value({printer("B"), printer("A")});
  const json::Json a_offline =
      printers_value({printer("A", printing::PrinterState::Offline), printer("B")});
  const PrintersReport last{ab, t0};
  struct Case {
    const char* name;
    bool force;
    std::optional<PrintersReport> last;
    json::Json current;
    Clock::time_point now;
    bool send;
  };
  // Order counts as a change, since the lists are compared as JSON arrays. The resend limit is
  // strict: an age of exactly 600 s does not send, one nanosecond more does. In the last case the
  // age is -700 s, which must count as not yet due and not as a distance of 700 s.
  const std::vector<Case> cases = {
      {"first report", false, std::nullopt, ab, t0, true},
      {"unchanged, 15 s later", false, last, ab, t0 + 15s, false},
      {"unchanged, forced", true, last, ab, t0 + 1s, true},
      {"a state changed", false, last, a_offline, t0 + 1s, true},
      {"same printers, other order", false, last, ba, t0 + 1s, true},
      {"unchanged, exactly 600 s", false, last, ab, t0 + 600s, false},
      {"unchanged, just over 600 s", false, last, ab, t0 + 600s + 1ns, true},
      {"clock reads earlier than the stored instant", false, last, ab, t0 - 700s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_send_printers_report(c.force, c.last, c.current, c.now, resend), c.send)
        << c.name;
  }
}

TEST(PrintersReport, KeepsTheLastAcceptedReportAndRaisesRevoked) {
  EngineHarness h;
  auto e = h.engine();
  // Accepted, refused with 500, accepted, refused with 401.
  h.backend.on_api(
      "POST", "/printers",
      std::vector<Reply>{Reply::json(json::Json::object()), Reply::json({{"error", "boom"}}, 500),
                         Reply::json(json::Json::object()),
                         Reply::json({{"error", "revoked"}}, 401)});
  h.printers->set_printers({printer("A"), printer("B")});
  auto sent_printers = [&] { return api_count(h.backend, "POST", "/printers"); };

  EXPECT_TRUE(h.run(report_printers(e, false)));  // first
  EXPECT_EQ(sent_printers(), 1u);
  const auto accepted_at = last_report(*e).accepted_at;

  // Subscribed after the first report, so that only what the next call publishes can count as a
  // change.
  auto changes = e->subscribe_status();
  EXPECT_FALSE(h.run(report_printers(e, false)));  // unchanged
  EXPECT_EQ(sent_printers(), 1u);
  EXPECT_TRUE(changes.has_changed()) << "an unchanged list is still published";

  h.printers->set_printers({printer("A", printing::PrinterState::Offline), printer("B")});
  EXPECT_FALSE(h.run(report_printers(e, false)));  // changed, 500
  EXPECT_EQ(sent_printers(), 2u);
  // The refused list does not replace the accepted one, though the status below already shows A as
  // offline. The next call therefore still sees a difference and sends without being forced.
  EXPECT_EQ(last_report(*e).printers, printers_value({printer("A"), printer("B")}));
  EXPECT_EQ(last_report(*e).accepted_at, accepted_at);
  EXPECT_EQ(e->status().printers[0].state, printing::PrinterState::Offline);

  EXPECT_TRUE(h.run(report_printers(e, false)));  // still differs from the accepted one: again
  EXPECT_EQ(sent_printers(), 3u);

  // The third reply made the offline list the accepted one, so an unforced call would find nothing
  // new and never meet the 401.
  EXPECT_FALSE(h.run(report_printers(e, true)));  // forced, 401
  EXPECT_TRUE(e->revoked_signal.ready());
}

// On the program's 600 seconds, against the engine's own reading of the held clock: an
// unchanged list is not sent at exactly 600 seconds, and is at the first instant after.
TEST(PrintersReport, AnUnchangedListIsSentAgainOnlyAfterTheResendInterval) {
  // Held from before the harness exists, so no time passes between reading t0 and the first
  // report, and accepted_at can be compared exactly.
  async::test_clock::PausedClock clock;
  const auto t0 = clock.now();
  EngineHarness h(real_timings());
  auto e = h.engine();
  h.backend.on_api("POST", "/printers", Reply::json(json::Json::object()));
  h.printers->set_printers({printer("A")});
  ASSERT_TRUE(h.run(report_printers(e, false)));
  EXPECT_EQ(last_report(*e).accepted_at, t0);

  clock.advance_to(t0 + 600s);
  EXPECT_FALSE(h.run(report_printers(e, false)));
  EXPECT_EQ(api_count(h.backend, "POST", "/printers"), 1u);
  clock.advance_to(t0 + 600s + 1ns);
  EXPECT_TRUE(h.run(report_printers(e, false)));
  EXPECT_EQ(api_count(h.backend, "POST", "/printers"), 2u);
  // The accepted instant moves on with the resend even though the list is the same, so the next
  // interval counts from here and not from t0.
  EXPECT_EQ(last_report(*e).accepted_at, t0 + 600s + 1ns);
}

TEST(PrintersReport, AFailedListingChangesNothing) {
  EngineHarness h;
  auto e = h.engine();
  h.backend.on_api("POST", "/printers", Reply::json(json::Json::object()));
  h.printers->set_printers({printer("A"), printer("B")});
  ASSERT_TRUE(h.run(report_printers(e, false)));
  // A copy taken before the failure, to compare both the list and its instant afterwards.
  const PrintersReport before = last_report(*e);

  h.printers->fail_listing("spooler down");
  auto changes = e->subscribe_status();
  // Forced, so that the unchanged list cannot be the reason nothing is sent: the failed listing
  // alone stops the report.
  EXPECT_FALSE(h.run(report_printers(e, true)));
  EXPECT_EQ(api_count(h.backend, "POST", "/printers"), 1u) << "an empty list was reported";
  // Unlike an unchanged list, which is published again, a failed listing publishes nothing, and
  // the status keeps the printers last seen.
  EXPECT_FALSE(changes.has_changed());
  EXPECT_THAT(e->status().printers, ElementsAre(printer("A"), printer("B")));
  EXPECT_EQ(last_report(*e).printers, before.printers);
  EXPECT_EQ(last_report(*e).accepted_at, before.accepted_at);
}

}  // namespace
}  // namespace tavrel::engine::test
