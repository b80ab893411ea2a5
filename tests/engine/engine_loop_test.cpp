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
#include <cmath>
#include <fstream>
#include <thread>

#include "common/log.hpp"
#include "engine/stale_spool.hpp"
#include "loop_fixture.hpp"
#include "wait_until.hpp"

namespace tavrel::engine::test {
namespace {

using Clock = std::chrono::steady_clock;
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

// The time of the `n`th call (from 1) of a logged route, once it has come.
Clock::time_point nth_call(const CallLog& log, std::size_t n) {
  tavrel::test::wait_until([&] { return log.times().size() >= n; }, 5s);
  auto times = log.times();
  EXPECT_GE(times.size(), n) << "call " << n << " never came";
  return times.size() >= n ? times[n - 1] : Clock::now();
}

TEST(EngineLoop, APrintersTickClaimsOnlyAfterAnAcceptedReport) {
  EngineTimings t = quiet_timings();
  t.printers_check_interval = 100ms;
  EngineHarness h(t);
  script_idle_backend(h.backend);
  LoopRun loop(h);
  ASSERT_TRUE(h.backend.wait_for_api_request("POST", "/jobs/claim", 1, 5s));
  const std::size_t listings = h.printers->list_calls();
  // Unchanged printers and a young report: three more ticks list them, and none sends them or
  // claims.
  EXPECT_TRUE(
      tavrel::test::wait_until([&] { return h.printers->list_calls() - listings >= 3; }, 10s));
  EXPECT_EQ(api_count(h.backend, "POST", "/printers"), 1u);
  EXPECT_EQ(api_count(h.backend, "POST", "/jobs/claim"), 1u);

  h.printers->set_printers({FakePrintBackend::printer("Office"), FakePrintBackend::printer("Lab")});
  EXPECT_TRUE(h.backend.wait_for_api_request("POST", "/printers", 2, 2s));
  EXPECT_TRUE(h.backend.wait_for_api_request("POST", "/jobs/claim", 2, 2s));
  loop.send(stop());
  EXPECT_EQ(loop.wait(), std::optional<bool>(false));
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Heartbeat times (ms) relative to `origin`.
std::vector<double> offsets(const CallLog& log, Clock::time_point origin) {
  std::vector<double> out;
  for (auto t : log.times()) out.push_back(ms_between(origin, t));
  return out;
}

std::size_t count_in(const std::vector<double>& times, double from, double to) {
  return static_cast<std::size_t>(
      std::count_if(times.begin(), times.end(), [&](double t) { return t >= from && t < to; }));
}

TEST(EngineLoop, OfflineHeartbeatsFollowTheRealtimeChannel) {
  EngineTimings t = quiet_timings();
  t.offline_heartbeat_interval = 400ms;
  t.heartbeat_interval = 1300ms;
  EngineHarness h(t);
  script_idle_backend(h.backend);
  CallLog heartbeats, claims;
  h.backend.on_api("POST", "/heartbeat", heartbeats.handler({Reply::json(heartbeat_reply())}));
  h.backend.on_api("POST", "/jobs/claim", claims.handler({Reply::json({{"job", nullptr}})}));
  LoopRun loop(h);
  const auto t0 = nth_call(claims, 1);  // the timers start right after this claim

  // Connected for longer than an offline period: its tick falls due but sits out.
  loop.send(realtime(realtime::RealtimeSignal::connected()));
  std::this_thread::sleep_until(t0 + 700ms);
  const auto disconnected_at = Clock::now();
  loop.send(realtime(realtime::RealtimeSignal::disconnected()));
  std::this_thread::sleep_until(t0 + 1700ms);
  const auto connected_at = Clock::now();
  loop.send(realtime(realtime::RealtimeSignal::connected()));
  std::this_thread::sleep_until(t0 + 3000ms);
  loop.send(stop());
  ASSERT_EQ(loop.wait(), std::optional<bool>(false));

  const auto d = offsets(heartbeats, disconnected_at);
  // At once, then one and two offline periods after that moment (the regular tick at 1300 ms
  // from t0 falls in between).
  EXPECT_EQ(count_in(d, 0, 120), 1u) << "no immediate offline heartbeat";
  EXPECT_EQ(count_in(d, 400 - 100, 400 + 100), 1u);
  EXPECT_EQ(count_in(d, 800 - 100, 800 + 100), 1u);
  const auto c = offsets(heartbeats, connected_at);
  // The reconciliation's own heartbeat, then nothing until the regular tick at 2600 ms from t0.
  EXPECT_EQ(count_in(c, 0, 150), 1u);
  EXPECT_EQ(count_in(c, 150, ms_between(connected_at, t0 + 2600ms) - 100), 0u)
      << "offline heartbeats went on after Connected";
  // Late is allowed up to the stop at 3000 ms: a loaded worker wakes late, and the next
  // regular tick (3900 ms) cannot fall inside.
  const auto z = offsets(heartbeats, t0);
  EXPECT_EQ(count_in(z, 2600 - 100, 2990), 1u) << "the regular heartbeat stopped";
}

TEST(EngineLoop, HeartbeatTicksMissedDuringALongSyncComeBackToBack) {
  EngineTimings t = quiet_timings();
  t.heartbeat_interval = 300ms;
  EngineHarness h(t);
  script_idle_backend(h.backend);
  CallLog heartbeats, claims;
  h.backend.on_api("POST", "/heartbeat", heartbeats.handler({Reply::json(heartbeat_reply())}));
  h.backend.on_api("POST", "/jobs/claim", claims.handler({Reply::json({{"job", nullptr}})}));
  // The second reconciliation waits 3.3 heartbeat periods for the in-flight list.
  h.backend.on_api(
      "GET", "/jobs/inflight",
      std::vector<Reply>{Reply::json(inflight()), Reply::json(inflight()).delayed(1000ms)});
  LoopRun loop(h);
  const auto t0 = nth_call(claims, 1);
  loop.send(realtime(realtime::RealtimeSignal::connected()));
  const auto sync_end = nth_call(claims, 2);
  std::this_thread::sleep_until(sync_end + 1000ms);
  loop.send(stop());
  ASSERT_EQ(loop.wait(), std::optional<bool>(false));

  // Every tick that fell due while the sync ran is sent right after it, one after the other
  // (a slow machine stretches the sync, so count the ticks its real length covered), and the
  // later ticks keep to the grid set at the start: a timer that dropped the missed ticks or
  // started its grid again at the end of the sync sends fewer.
  const double sync_ms = ms_between(t0, sync_end);
  const double stop_ms = sync_ms + 1000;
  std::size_t missed = 0, on_grid = 0;
  for (int k = 1; k * 300 < stop_ms - 100; ++k) ++(k * 300 < sync_ms ? missed : on_grid);
  const auto after_sync = offsets(heartbeats, sync_end);
  const auto sent = count_in(after_sync, 0, 1000);
  EXPECT_GE(sent, missed + on_grid);
  EXPECT_LE(sent, missed + on_grid + 1) << "a tick came twice";
  // The missed ones do not wait for the grid: all are out before its second tick after the sync.
  const double second_due = (std::floor(sync_ms / 300) + 2) * 300 - sync_ms;
  EXPECT_GE(count_in(after_sync, 0, second_due), missed + 1);
}

TEST(EngineLoop, AFloodOfJobsSignalsStarvesNeitherTimersNorTheWakeSignal) {
  EngineTimings t = quiet_timings();
  t.heartbeat_interval = 100ms;
  t.printers_check_interval = 100ms;
  EngineHarness h(t);
  script_idle_backend(h.backend);
  LoopRun loop(h);
  ASSERT_TRUE(h.backend.wait_for_api_request("POST", "/jobs/claim", 1, 5s));

  // Keeps the channel full for as long as the test runs.
  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> sent{0};
  boost::asio::co_spawn(
      h.runtime.executor(),
      [&, tx = *loop.signals]() mutable -> async::Task<void> {
        while (flooding && co_await tx.send(realtime(realtime::RealtimeSignal::jobs()))) ++sent;
      },
      boost::asio::detached);

  const std::size_t heartbeats_before = api_count(h.backend, "POST", "/heartbeat");
  const std::size_t listings_before = h.printers->list_calls();
  std::this_thread::sleep_for(300ms);
  h.engine()->wake_signal.notify();
  const auto deadline = Clock::now() + 1s;
  while (h.engine()->wake_signal.ready() && Clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(h.engine()->wake_signal.ready()) << "the wake signal was never taken";
  std::this_thread::sleep_for(500ms);
  flooding = false;

  EXPECT_GT(sent.load(), 64u) << "the flood did not flood";
  EXPECT_GE(api_count(h.backend, "POST", "/heartbeat") - heartbeats_before, 3u);
  EXPECT_GE(h.printers->list_calls() - listings_before, 3u);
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
