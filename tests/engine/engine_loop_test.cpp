// The engine loop against the fake backend on loopback: the handling of every signal, the
// timers' schedules, fairness under a flood, the end by revocation, and the start's clean-up of
// the spool folder.

#include "engine/engine_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <thread>

#include "common/log.hpp"
#include "engine/stale_spool.hpp"
#include "loop_fixture.hpp"
#include "wait_until.hpp"

namespace tavrel::engine::test {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// Timers that never fall due during a test, so that only the signals cause requests.
EngineTimings quiet_timings() {
  EngineTimings t = test_timings();
  t.heartbeat_interval = 60s;
  t.offline_heartbeat_interval = 60s;
  t.printers_check_interval = 60s;
  return t;
}

struct RouteCounts {
  std::size_t heartbeat = 0, printers = 0, inflight = 0, claim = 0, offline = 0, refresh = 0;
  friend bool operator==(const RouteCounts&, const RouteCounts&) = default;
  friend std::ostream& operator<<(std::ostream& os, const RouteCounts& c) {
    return os << "heartbeat " << c.heartbeat << ", printers " << c.printers << ", inflight "
              << c.inflight << ", claim " << c.claim << ", offline " << c.offline << ", refresh "
              << c.refresh;
  }
};

RouteCounts counts(EngineHarness& h) {
  return RouteCounts{
      api_count(h.backend, "POST", "/heartbeat"),    api_count(h.backend, "POST", "/printers"),
      api_count(h.backend, "GET", "/jobs/inflight"), api_count(h.backend, "POST", "/jobs/claim"),
      api_count(h.backend, "POST", "/offline"),      h.printers->refresh_count()};
}

// The start-up reconciliation: heartbeat, forced printers report, in-flight query, claim.
constexpr RouteCounts kStart{1, 1, 1, 1, 0, 0};

RouteCounts plus(RouteCounts c, const RouteCounts& d) {
  c.heartbeat += d.heartbeat;
  c.printers += d.printers;
  c.inflight += d.inflight;
  c.claim += d.claim;
  c.offline += d.offline;
  c.refresh += d.refresh;
  return c;
}

struct SignalCase {
  const char* name;
  std::vector<EngineSignal> signals;
  bool stop_after;  // a Stop follows, for signals after which the loop goes on
  std::vector<Reply> heartbeat_replies;
  RouteCounts added;  // beyond the start
  std::vector<std::string> offline_reasons;
  bool revoked;
  bool connected;
};

TEST(EngineLoop, EachSignalIsHandledAsTheTableSays) {
  const Reply ok = Reply::json(heartbeat_reply());
  const Reply gone = Reply::json(json::Json{{"error", "revoked"}}, 401);
  const RouteCounts a_sync{1, 1, 1, 1, 0, 0};
  const std::vector<SignalCase> cases = {
      {"shutdown", {shutdown()}, false, {ok}, {0, 0, 0, 0, 1, 0}, {"shutdown"}, false, false},
      {"stop", {stop()}, false, {ok}, {}, {}, false, false},
      {"suspend",
       {power(PowerEvent::Suspend)},
       true,
       {ok},
       {0, 0, 0, 0, 1, 0},
       {"sleep"},
       false,
       false},
      {"resume", {power(PowerEvent::Resume)}, true, {ok}, a_sync, {}, false, false},
      {"connected",
       {realtime(realtime::RealtimeSignal::connected())},
       true,
       {ok},
       a_sync,
       {},
       false,
       true},
      {"connected twice",
       {realtime(realtime::RealtimeSignal::connected()),
        realtime(realtime::RealtimeSignal::connected())},
       true,
       {ok},
       plus(a_sync, a_sync),
       {},
       false,
       true},
      {"disconnected after connected",
       {realtime(realtime::RealtimeSignal::connected()),
        realtime(realtime::RealtimeSignal::disconnected())},
       true,
       {ok},
       a_sync,
       {},
       false,
       false},
      {"jobs",
       {realtime(realtime::RealtimeSignal::jobs())},
       true,
       {ok},
       {0, 0, 0, 1, 0, 0},
       {},
       false,
       false},
      {"cancel",
       {realtime(realtime::RealtimeSignal::cancel("J9"))},
       true,
       {ok},
       {},
       {},
       false,
       false},
      {"refresh printers", {refresh_printers()}, true, {ok}, {0, 1, 0, 1, 0, 1}, {}, false, false},
      {"realtime revoked, backend says the computer is still paired",
       {realtime(realtime::RealtimeSignal::connected()),
        realtime(realtime::RealtimeSignal::revoked())},
       true,
       {ok},
       plus(a_sync, {1, 0, 0, 0, 0, 0}),
       {},
       false,
       true},
      {"realtime revoked, backend confirms",
       {realtime(realtime::RealtimeSignal::connected()),
        realtime(realtime::RealtimeSignal::revoked())},
       false,
       {ok, ok, gone},
       plus(a_sync, {1, 0, 0, 0, 0, 0}),
       {},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h(quiet_timings());
    script_idle_backend(h.backend);
    CallLog heartbeats;
    h.backend.on_api("POST", "/heartbeat", heartbeats.handler(c.heartbeat_replies));
    LoopRun loop(h);
    for (const auto& s : c.signals) loop.send(s);
    if (c.stop_after) loop.send(stop());

    EXPECT_EQ(loop.wait(), std::optional<bool>(c.revoked));
    EXPECT_EQ(counts(h), plus(kStart, c.added));
    std::vector<std::string> reasons;
    for (const auto& r : h.backend.api_requests("POST", "/offline")) {
      reasons.push_back(r.json().value("reason", ""));
    }
    EXPECT_EQ(reasons, c.offline_reasons);
    EXPECT_EQ(h.engine()->status().connected, c.connected);
  }
}

TEST(EngineLoop, CancelOnlyMarksTheJob) {
  EngineHarness h(quiet_timings());
  script_idle_backend(h.backend);
  LoopRun loop(h);
  loop.send(realtime(realtime::RealtimeSignal::cancel("J9")));
  loop.send(stop());
  ASSERT_EQ(loop.wait(), std::optional<bool>(false));
  EXPECT_TRUE(is_cancel_requested(*h.engine(), "J9"));
}

TEST(EngineLoop, ARevokedAnswerInsideAStepEndsTheLoopWithTrue) {
  EngineHarness h(quiet_timings());
  script_idle_backend(h.backend);
  h.backend.on_api("POST", "/heartbeat", Reply::json(json::Json{{"error", "revoked"}}, 401));
  LoopRun loop(h);
  EXPECT_EQ(loop.wait(), std::optional<bool>(true));
  EXPECT_FALSE(h.engine()->status().connected);
  // The loop let go of the channel: nobody receives any more.
  EXPECT_EQ(loop.signals->try_send(stop()), async::TrySend::Closed);
}

// The `n`th call (from 1) of a logged route comes at exactly `t0 + at`: the loop waits for that
// instant, the clock moves there, and the call carries its stamp.
void expect_nth_call_at(async::test_clock::PausedClock& clock, const CallLog& log, std::size_t n,
                        Clock::time_point t0, Clock::duration at) {
  const auto due = t0 + at;
  if (clock.now() != due) {
    ASSERT_TRUE(clock.wait_for_deadline(due))
        << "call " << n << ": nothing waits for " << at / 1ms
        << " ms; waited for (ms): " << clock.describe_deadlines(t0);
    clock.advance_to(due);
  }
  ASSERT_TRUE(log.wait_for_calls(n)) << "call " << n << " never came";
  EXPECT_EQ((log.times()[n - 1] - t0) / 1ms, at / 1ms) << "call " << n;
}

// Offsets of a log's calls from `t0`, in whole seconds.
std::vector<long> seconds_from(const CallLog& log, Clock::time_point t0) {
  std::vector<long> out;
  for (auto t : log.times()) out.push_back(static_cast<long>((t - t0) / 1s));
  return out;
}

TEST(EngineLoop, APrintersTickClaimsOnlyAfterAnAcceptedReport) {
  async::test_clock::PausedClock clock;
  const auto t0 = clock.now();
  EngineTimings t = quiet_timings();
  t.heartbeat_interval = 600s;
  t.printers_check_interval = 15s;
  t.printers_resend = 600s;
  EngineHarness h(t);
  script_idle_backend(h.backend);
  CallLog reports, claims;
  h.backend.on_api("POST", "/printers", reports.handler({Reply::json(json::Json::object())}));
  h.backend.on_api("POST", "/jobs/claim", claims.handler({Reply::json({{"job", nullptr}})}));
  LoopRun loop(h);
  ASSERT_TRUE(claims.wait_for_calls(1));
  // Waiting for the tick at 15 s, the loop has taken the one due at its start.
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 15s)) << clock.describe_deadlines(t0);
  const std::size_t listings = h.printers->list_calls();
  // Unchanged printers and a young report: the ticks at 15, 30 and 45 s list them, and none
  // sends them or claims.
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(clock.wait_for_deadline(t0 + k * 15s)) << clock.describe_deadlines(t0);
    clock.advance_to(t0 + k * 15s);
    ASSERT_TRUE(tavrel::test::wait_until(
        [&] { return h.printers->list_calls() == listings + static_cast<std::size_t>(k); }, 10s));
  }
  h.printers->set_printers({FakePrintBackend::printer("Office"), FakePrintBackend::printer("Lab")});
  expect_nth_call_at(clock, reports, 2, t0, 60s);
  expect_nth_call_at(clock, claims, 2, t0, 60s);
  EXPECT_EQ(h.printers->list_calls(), listings + 4);
  loop.send(stop());
  EXPECT_EQ(loop.wait(), std::optional<bool>(false));
  EXPECT_EQ(reports.times().size(), 2u);
  EXPECT_EQ(claims.times().size(), 2u);
}

// On the program's periods: heartbeats every 60 s, and every 15 s while the realtime channel
// is down.
TEST(EngineLoop, OfflineHeartbeatsFollowTheRealtimeChannel) {
  async::test_clock::PausedClock clock;
  const auto t0 = clock.now();  // the loop's timers start at once: nothing moves the clock
  EngineTimings t = quiet_timings();
  t.heartbeat_interval = 60s;
  t.offline_heartbeat_interval = 15s;
  t.printers_check_interval = 3600s;
  EngineHarness h(t);
  script_idle_backend(h.backend);
  CallLog heartbeats, claims;
  h.backend.on_api("POST", "/heartbeat", heartbeats.handler({Reply::json(heartbeat_reply())}));
  h.backend.on_api("POST", "/jobs/claim", claims.handler({Reply::json({{"job", nullptr}})}));
  LoopRun loop(h);
  ASSERT_TRUE(claims.wait_for_calls(1));  // the start's reconciliation, heartbeat 1
  loop.send(realtime(realtime::RealtimeSignal::connected()));
  ASSERT_TRUE(claims.wait_for_calls(2));  // the reconciliation of Connected, heartbeat 2

  // Connected past an offline period: its tick falls due at 15 s but sits out, and the loop
  // waits for the regular tick alone.
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 60s)) << clock.describe_deadlines(t0);
  clock.advance_to(t0 + 20s);
  loop.send(realtime(realtime::RealtimeSignal::disconnected()));
  // The overdue tick at once, then one a full period after that moment; the regular tick
  // keeps its own grid.
  expect_nth_call_at(clock, heartbeats, 3, t0, 20s);
  expect_nth_call_at(clock, heartbeats, 4, t0, 35s);
  expect_nth_call_at(clock, heartbeats, 5, t0, 50s);
  expect_nth_call_at(clock, heartbeats, 6, t0, 60s);
  expect_nth_call_at(clock, heartbeats, 7, t0, 65s);

  // Connected again: the reconciliation's heartbeat, and the offline tick due at 80 s sits out.
  clock.advance_to(t0 + 70s);
  loop.send(realtime(realtime::RealtimeSignal::connected()));
  expect_nth_call_at(clock, heartbeats, 8, t0, 70s);
  ASSERT_TRUE(claims.wait_for_calls(3));
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 120s)) << clock.describe_deadlines(t0);

  // Down again less than a period after the offline tick at 65 s: the first offline heartbeat
  // comes when the next one falls due.
  clock.advance_to(t0 + 75s);
  loop.send(realtime(realtime::RealtimeSignal::disconnected()));
  expect_nth_call_at(clock, heartbeats, 9, t0, 80s);
  expect_nth_call_at(clock, heartbeats, 10, t0, 95s);
  clock.advance_to(t0 + 100s);
  loop.send(realtime(realtime::RealtimeSignal::connected()));
  expect_nth_call_at(clock, heartbeats, 11, t0, 100s);
  // Nothing between: the offline tick due at 110 s sits out, the regular one comes.
  expect_nth_call_at(clock, heartbeats, 12, t0, 120s);
  loop.send(stop());
  ASSERT_EQ(loop.wait(), std::optional<bool>(false));
  EXPECT_EQ(seconds_from(heartbeats, t0),
            (std::vector<long>{0, 0, 20, 35, 50, 60, 65, 70, 80, 95, 100, 120}));
}

TEST(EngineLoop, HeartbeatTicksMissedDuringALongSyncComeBackToBack) {
  async::test_clock::PausedClock clock;
  const auto t0 = clock.now();
  EngineTimings t = quiet_timings();
  t.heartbeat_interval = 20s;
  t.printers_check_interval = 3600s;
  EngineHarness h(t);
  script_idle_backend(h.backend);
  CallLog heartbeats, claims;
  h.backend.on_api("POST", "/heartbeat", heartbeats.handler({Reply::json(heartbeat_reply())}));
  h.backend.on_api("POST", "/jobs/claim", claims.handler({Reply::json({{"job", nullptr}})}));
  LoopRun loop(h);
  ASSERT_TRUE(claims.wait_for_calls(1));
  // The second reconciliation waits 3.3 heartbeat periods for the in-flight list.
  h.backend.hold("GET", kApi + "/jobs/inflight");
  loop.send(realtime(realtime::RealtimeSignal::connected()));
  ASSERT_TRUE(h.backend.wait_for_api_request("GET", "/jobs/inflight", 2, 10s));
  clock.advance_to(t0 + 66s);
  h.backend.release("GET", kApi + "/jobs/inflight");

  // The ticks due at 20, 40 and 60 s are sent right after the sync, one after the other, and
  // the next keeps to the grid set at the start: a timer that dropped the missed ticks sends
  // fewer, one that started its grid again at the end of the sync waits for 86 s.
  ASSERT_TRUE(claims.wait_for_calls(2));
  ASSERT_TRUE(heartbeats.wait_for_calls(5));
  expect_nth_call_at(clock, heartbeats, 6, t0, 80s);
  loop.send(stop());
  ASSERT_EQ(loop.wait(), std::optional<bool>(false));
  EXPECT_EQ(seconds_from(heartbeats, t0), (std::vector<long>{0, 0, 66, 66, 66, 80}));
}

TEST(EngineLoop, AFloodOfJobsSignalsStarvesNeitherTimersNorTheWakeSignal) {
  async::test_clock::PausedClock clock;
  const auto t0 = clock.now();
  EngineTimings t = quiet_timings();
  t.heartbeat_interval = 20s;
  t.printers_check_interval = 20s;
  EngineHarness h(t);
  script_idle_backend(h.backend);
  LoopRun loop(h);
  ASSERT_TRUE(h.backend.wait_for_api_request("POST", "/jobs/claim", 1, 10s));

  // Keeps the channel full for as long as the test runs.
  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> sent{0};
  boost::asio::co_spawn(
      h.runtime.executor(),
      [&, tx = *loop.signals]() mutable -> async::Task<void> {
        while (flooding && co_await tx.send(realtime(realtime::RealtimeSignal::jobs()))) ++sent;
      },
      boost::asio::detached);
  ASSERT_TRUE(tavrel::test::wait_until([&] { return sent.load() > 64; }, 10s))
      << "the flood did not flood";

  const std::size_t heartbeats_before = api_count(h.backend, "POST", "/heartbeat");
  const std::size_t listings_before = h.printers->list_calls();
  h.engine()->wake_signal.notify();
  EXPECT_TRUE(tavrel::test::wait_until([&] { return !h.engine()->wake_signal.ready(); }, 10s))
      << "the wake signal was never taken";
  // Three ticks of each timer fall due at once.
  clock.advance_to(t0 + 60s);
  EXPECT_TRUE(tavrel::test::wait_until(
      [&] { return api_count(h.backend, "POST", "/heartbeat") - heartbeats_before >= 3; }, 10s));
  EXPECT_TRUE(tavrel::test::wait_until(
      [&] { return h.printers->list_calls() - listings_before >= 3; }, 10s));
  flooding = false;
}

// Three files, a FIFO, a link to a file outside and a folder with a file inside: all but the
// folder go, and the link's target stays.
TEST(StaleSpoolFiles, EverythingButFoldersGoes) {
  TempDir dir;
  const auto spool = dir.path() / "spool";
  std::filesystem::create_directories(spool / "keep");
  for (const char* name : {"job-a.pdf", "job-b.pdf", "other.tmp", "keep/inner.pdf"}) {
    std::ofstream(spool / name) << "x";
  }
  std::ofstream(dir.path() / "outside.pdf") << "x";
  std::filesystem::create_symlink(dir.path() / "outside.pdf", spool / "link.pdf");
  ASSERT_EQ(::mkfifo((spool / "job-c.pdf").c_str(), 0600), 0);

  log::Capture capture;
  EXPECT_EQ(remove_stale_spool_files(spool), 5u);
  EXPECT_THAT(capture.lines("INFO", log::kEngine),
              ElementsAre("INFO tavrel_core::engine: removed 5 stale temporary print files"));
  EXPECT_TRUE(std::filesystem::exists(spool / "keep" / "inner.pdf"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(spool / "link.pdf")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(spool / "job-c.pdf")));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "outside.pdf"));
  EXPECT_FALSE(std::filesystem::exists(spool / "job-a.pdf"));
}

TEST(StaleSpoolFiles, AnEmptyOrMissingFolderLogsNothing) {
  TempDir dir;
  log::Capture capture;
  EXPECT_EQ(remove_stale_spool_files(dir.path()), 0u);
  EXPECT_EQ(remove_stale_spool_files(dir.path() / "missing"), 0u);
  EXPECT_THAT(capture.lines("INFO", log::kEngine), SizeIs(0));
}

}  // namespace
}  // namespace tavrel::engine::test
