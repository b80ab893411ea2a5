#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "common/log.hpp"
#include "common/outside_id.hpp"
#include "fake_realtime.hpp"
#include "net/plain_transport.hpp"
#include "realtime/realtime.hpp"
#include "wait_until.hpp"

namespace tavrel::realtime {
namespace {

using namespace std::chrono_literals;
using test::FakeRealtime;
using Clock = std::chrono::steady_clock;
using Kind = RealtimeSignal::Kind;

// Scaled down: a heartbeat every 40 ms, 250 ms of silence, 150 ms for the join (room enough
// for a loaded machine).
RealtimeTimings fast_timings() {
  RealtimeTimings t;
  t.heartbeat = 40ms;
  t.silence = 250ms;
  t.join = 150ms;
  t.backoff_initial = 10ms;
  t.backoff_max = 40ms;
  t.jitter = 0ms;
  t.open = 2000ms;
  return t;
}

async::Task<void> run_and_flag(api::RealtimeConfig config, async::Sender<RealtimeSignal> signals,
                               RealtimeTimings timings, std::shared_ptr<std::atomic<bool>> done) {
  co_await run_realtime(std::move(config), std::move(signals), timings);
  done->store(true);
}

// A listener on a run time of its own, its signal queue read from the test's thread.
class Listener {
 public:
  Listener(const std::string& url, RealtimeTimings timings = fast_timings(),
           std::size_t capacity = 32, bool drop_receiver_first = false) {
    auto [tx, rx] = async::channel<RealtimeSignal>(capacity);
    if (drop_receiver_first) {
      auto gone = std::move(rx);
    } else {
      rx_.emplace(std::move(rx));
    }
    runtime_.spawn(
        run_and_flag(api::RealtimeConfig{url, "k y", "acct"}, std::move(tx), timings, done_));
  }

  std::optional<RealtimeSignal> next(std::chrono::milliseconds timeout = 3s) {
    std::optional<RealtimeSignal> s;
    test::wait_until([&] { return (s = rx_->try_recv()).has_value(); }, timeout);
    return s;
  }

  Kind next_kind(std::chrono::milliseconds timeout = 3s) {
    auto s = next(timeout);
    return s ? s->kind : static_cast<Kind>(-1);
  }

  // A signal waits in the queue.
  bool queued() { return rx_->ready(); }

  // Nothing arrives within `d`.
  bool quiet_for(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    return !rx_->ready();
  }

  void drop_receiver() { rx_.reset(); }
  bool done() const { return done_->load(); }
  bool wait_done(std::chrono::milliseconds timeout = 3s) const {
    return test::wait_until([&] { return done(); }, timeout);
  }

 private:
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<async::Receiver<RealtimeSignal>> rx_;
  async::Runtime runtime_{2, 1};  // last: stopped before the queue goes
};

std::vector<std::string> warnings(const log::Capture& capture) {
  return capture.lines("WARN", log::kRealtime);
}

const std::string kJoin =
    R"({"event":"phx_join","join_ref":"1","payload":{"config":{"broadcast":{"ack":false,)"
    R"("self":false},"presence":{"key":""},"private":false}},"ref":"1","topic":"realtime:acct"})";

std::string heartbeat(int ref) {
  return R"({"event":"heartbeat","payload":{},"ref":")" + std::to_string(ref) +
         R"(","topic":"phoenix"})";
}

TEST(RealtimeListener, JoinsThenHeartbeatsAndStartsAfreshOnEveryConnection) {
  FakeRealtime server;
  Listener listener(server.base_url() + "//");
  ASSERT_EQ(listener.next_kind(), Kind::Connected);
  ASSERT_TRUE(server.wait_texts(0, 3));
  auto texts = server.texts(0);
  EXPECT_EQ(texts[0], kJoin);
  EXPECT_EQ(texts[1], heartbeat(3));
  EXPECT_EQ(texts[2], heartbeat(4));
  EXPECT_EQ(server.targets().at(0), "/realtime/v1/websocket?apikey=k%20y&vsn=1.0.0");
  // The heartbeat replies (topic "phoenix") confirm nothing more.
  EXPECT_TRUE(listener.quiet_for(100ms));

  ASSERT_TRUE(server.drop());
  EXPECT_EQ(listener.next_kind(), Kind::Disconnected);
  EXPECT_EQ(listener.next_kind(), Kind::Connected);
  ASSERT_TRUE(server.wait_texts(1, 2));
  EXPECT_EQ(server.texts(1)[0], kJoin);
  EXPECT_EQ(server.texts(1)[1], heartbeat(3));
}

TEST(RealtimeListener, ConnectionEndsWithoutAJoinConfirmation) {
  for (auto reply : {FakeRealtime::JoinReply::None, FakeRealtime::JoinReply::Error}) {
    log::Capture capture;
    FakeRealtime server(FakeRealtime::Options{.join = reply});
    Listener listener(server.base_url());
    EXPECT_EQ(listener.next_kind(), Kind::Disconnected);
    ASSERT_TRUE(server.wait_texts(0, 2));
    // Heartbeats went out although the join was never confirmed.
    EXPECT_EQ(server.texts(0)[1], heartbeat(3));
    EXPECT_EQ(warnings(capture).at(0),
              "WARN tavrel_core::realtime: realtime: no reply from realtime server");
  }
}

TEST(RealtimeListener, SilentServerEndsAJoinedConnection) {
  log::Capture capture;
  FakeRealtime server(FakeRealtime::Options{.reply_heartbeats = false});
  Listener listener(server.base_url());
  ASSERT_EQ(listener.next_kind(), Kind::Connected);
  auto joined_at = Clock::now();
  EXPECT_EQ(listener.next_kind(), Kind::Disconnected);
  EXPECT_GE(Clock::now() - joined_at, 240ms);  // the silence limit, less the join's own time
  EXPECT_EQ(warnings(capture).at(0),
            "WARN tavrel_core::realtime: realtime: no reply from realtime server");
}

TEST(RealtimeListener, FramesOfAnyKindKeepTheConnectionAlive) {
  FakeRealtime server(FakeRealtime::Options{.reply_heartbeats = false});
  Listener listener(server.base_url());
  ASSERT_EQ(listener.next_kind(), Kind::Connected);
  // Four times the silence limit, with a ping, a binary or a non-JSON text frame every 30 ms.
  for (int i = 0; i < 33; ++i) {
    if (i % 3 == 0) server.send_ping("p" + std::to_string(i));
    if (i % 3 == 1) server.send_binary("b");
    if (i % 3 == 2) server.send_text("not json");
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_FALSE(listener.next(1ms).has_value());
  // Every Ping was answered with its own payload.
  std::vector<std::string> pongs;
  for (const auto& f : server.frames()) {
    if (f.kind == FakeRealtime::Frame::Kind::Pong) pongs.push_back(f.data);
  }
  ASSERT_GE(pongs.size(), 10u);
  EXPECT_EQ(pongs[0], "p0");
  EXPECT_EQ(pongs[1], "p3");
}

TEST(RealtimeListener, BroadcastsBecomeSignalsAndEverythingElseIsIgnored) {
  FakeRealtime server(FakeRealtime::Options{.join = FakeRealtime::JoinReply::None});
  RealtimeTimings timings = fast_timings();
  timings.join = 10s;  // the join is confirmed late, on purpose
  Listener listener(server.base_url(), timings);
  ASSERT_TRUE(server.wait_open());
  const std::string t = "realtime:acct";
  // Before the join is confirmed.
  server.send_text(FakeRealtime::broadcast(t, "jobs"));
  EXPECT_EQ(listener.next_kind(), Kind::Jobs);
  server.send_text(
      R"({"event":"phx_reply","payload":{"status":"ok"},"ref":"1","topic":"realtime:acct"})");
  EXPECT_EQ(listener.next_kind(), Kind::Connected);

  const std::string ignored[] = {
      FakeRealtime::broadcast("realtime:other", "jobs"),
      FakeRealtime::broadcast("realtime:acc", "jobs"),
      R"({"event":"presence_state","topic":"realtime:acct","payload":{"event":"jobs"}})",
      FakeRealtime::broadcast(t, "cancel", "{}"),
      FakeRealtime::broadcast(t, "cancel", R"({"job_id":42})"),
      FakeRealtime::broadcast(t, "something"),
      R"({"event":"phx_reply","payload":{"status":"ok"},"ref":"1","topic":"realtime:acct"})",
      "[1,2]",
  };
  for (const auto& frame : ignored) server.send_text(frame);
  server.send_text(FakeRealtime::broadcast(t, "cancel", R"({"job_id":""})"));
  EXPECT_EQ(listener.next(), RealtimeSignal::cancel(""));
  server.send_text(FakeRealtime::broadcast(t, "cancel", R"({"job_id":"job-7"})"));
  EXPECT_EQ(listener.next(), RealtimeSignal::cancel("job-7"));
  // Content that mentions the server's close events is just content.
  server.send_text(FakeRealtime::broadcast(t, "jobs", R"({"note":"\"phx_close\" \"phx_error\""})"));
  EXPECT_EQ(listener.next_kind(), Kind::Jobs);
  server.send_text(FakeRealtime::broadcast(t, "revoked"));
  EXPECT_EQ(listener.next_kind(), Kind::Revoked);
  EXPECT_EQ(server.open_connections(), 1);

  log::Capture capture;
  server.send_text(R"({"event":"phx_close","payload":{},"ref":"1","topic":"realtime:acct"})");
  EXPECT_EQ(listener.next_kind(), Kind::Disconnected);
  EXPECT_EQ(warnings(capture).at(0),
            "WARN tavrel_core::realtime: realtime: channel closed by server");
}

// A cancel naming an over-long id gives no signal and one WARN with its length, never the id;
// a message over the size bound ends the connection as a protocol error, and the listener
// connects again after its back-off.
TEST(RealtimeListener, OverlongIdsAndMessagesAreRefused) {
  FakeRealtime server;
  Listener listener(server.base_url());
  ASSERT_EQ(listener.next_kind(), Kind::Connected);
  const std::string t = "realtime:acct";
  log::Capture capture;
  const std::string long_id(100'000, 'x');
  server.send_text(
      FakeRealtime::broadcast(t, "cancel", R"({"job_id":")" + long_id.substr(0, 300) + R"("})"));
  server.send_text(FakeRealtime::broadcast(t, "jobs"));
  EXPECT_EQ(listener.next_kind(), Kind::Jobs);  // the cancel before it gave nothing
  EXPECT_EQ(warnings(capture),
            (std::vector<std::string>{"WARN tavrel_core::realtime: realtime: cancel with a job id "
                                      "of 300 bytes refused (at most " +
                                      std::to_string(kMaxOutsideIdBytes) + ")"}));

  server.send_text(FakeRealtime::broadcast(t, "cancel", R"({"job_id":")" + long_id + R"("})"));
  EXPECT_EQ(listener.next_kind(), Kind::Disconnected);
  EXPECT_EQ(listener.next_kind(), Kind::Connected);
  ASSERT_EQ(warnings(capture).size(), 2u);
  EXPECT_EQ(warnings(capture)[1],
            "WARN tavrel_core::realtime: realtime: "
            "The WebSocket message exceeded the locally configured limit");
}

TEST(RealtimeListener, CloseFrameOrDroppedSocketEndsTheConnection) {
  FakeRealtime server;
  Listener listener(server.base_url());
  ASSERT_EQ(listener.next_kind(), Kind::Connected);
  log::Capture capture;
  server.send_close();
  EXPECT_EQ(listener.next_kind(), Kind::Disconnected);
  ASSERT_EQ(listener.next_kind(), Kind::Connected);
  server.drop();
  EXPECT_EQ(listener.next_kind(), Kind::Disconnected);
  EXPECT_EQ(warnings(capture),
            (std::vector<std::string>{"WARN tavrel_core::realtime: realtime: closed",
                                      "WARN tavrel_core::realtime: realtime: closed"}));
}

// A server that accepts TCP but never answers: the opening runs out of time and counts as a
// failed connection; the waits between attempts double up to the cap.
TEST(RealtimeListener, StalledOpeningsTimeOutAndBackOff) {
  log::Capture capture;
  FakeRealtime server(FakeRealtime::Options{.upgrade = false});
  RealtimeTimings timings = fast_timings();
  timings.open = 30ms;
  timings.backoff_initial = 20ms;
  timings.backoff_max = 80ms;
  Listener listener(server.base_url(), timings);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(listener.next_kind(), Kind::Disconnected) << i;
  ASSERT_TRUE(server.wait_accepted(6));
  // Attempt i is accepted before its time runs out, attempt i + 1 only after the back-off
  // that follows that end: the gap between the accepts is at least the back-off. The back-off's
  // own schedule is the protocol's (Backoff tests); the upper bound here only catches waits of
  // the wrong scale (the default second-long timings), not a worker woken late by a busy machine.
  auto accepted = server.accepted();
  const std::chrono::milliseconds waits[] = {20ms, 40ms, 80ms, 80ms, 80ms};
  for (int i = 0; i < 5; ++i) {
    auto gap = accepted[i + 1] - accepted[i];
    EXPECT_GE(gap, waits[i]) << i;
    EXPECT_LT(gap, timings.open + waits[i] + 750ms) << i;
  }
  // One Disconnected per attempt: every attempt accepted before the newest has ended with its
  // Disconnected by now, however far the listener got meanwhile.
  const std::size_t attempts = server.accepted().size();
  std::size_t disconnects = 6;
  while (listener.queued()) disconnects += listener.next_kind(0ms) == Kind::Disconnected ? 1 : 0;
  EXPECT_LE(attempts, disconnects + 1);
  EXPECT_EQ(warnings(capture).at(0),
            "WARN tavrel_core::realtime: realtime: timed out opening the connection");
}

TEST(RealtimeListener, FailedOpeningsAreRetried) {
  log::Capture capture;
  std::string url;
  {
    FakeRealtime gone;
    url = gone.base_url();  // nothing listens there any more
  }
  Listener listener(url);
  EXPECT_EQ(listener.next_kind(), Kind::Disconnected);
  EXPECT_EQ(listener.next_kind(), Kind::Disconnected);
  EXPECT_EQ(warnings(capture).at(0), "WARN tavrel_core::realtime: realtime: Connection refused");

  Listener bad_scheme("ftp://127.0.0.1:1");
  EXPECT_EQ(bad_scheme.next_kind(), Kind::Disconnected);
  EXPECT_EQ(bad_scheme.next_kind(), Kind::Disconnected);
}

// Frames travel in clear only to a loopback host: a plain socket to any other host is refused
// before its name is even resolved, and the listener retries as after any failed opening.
TEST(RealtimeListener, PlainSocketOnlyToALoopbackHost) {
  log::Capture capture;
  Listener remote("http://rt.example.com");
  EXPECT_EQ(remote.next_kind(), Kind::Disconnected);
  EXPECT_EQ(warnings(capture).at(0),
            "WARN tavrel_core::realtime: realtime: " + net::plain_transport_refused("ws"));

  FakeRealtime server;
  std::string local = server.base_url();
  local.replace(local.find("127.0.0.1"), 9, "localhost");
  Listener by_name(local);
  EXPECT_EQ(by_name.next_kind(), Kind::Connected);
}

TEST(RealtimeListener, EndsOnceNobodyReceives) {
  {
    FakeRealtime server;
    Listener listener(server.base_url(), fast_timings(), 32, /*drop_receiver_first=*/true);
    EXPECT_TRUE(listener.wait_done());
    EXPECT_TRUE(server.accepted().empty());
  }
  {
    log::Capture capture;
    FakeRealtime server;
    Listener listener(server.base_url());
    ASSERT_EQ(listener.next_kind(), Kind::Connected);
    listener.drop_receiver();
    // Unnoticed while nothing is to be sent.
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(listener.done());
    server.send_text(FakeRealtime::broadcast("realtime:acct", "jobs"));
    EXPECT_TRUE(listener.wait_done());
    EXPECT_EQ(warnings(capture),
              (std::vector<std::string>{"WARN tavrel_core::realtime: realtime: channel closed"}));
    EXPECT_EQ(server.accepted().size(), 1u);
  }
}

// A full queue stops the reading: nothing is lost, the signals come in order once taken.
TEST(RealtimeListener, FullQueueWaitsWithoutLosingSignals) {
  FakeRealtime server;
  RealtimeTimings timings = fast_timings();
  timings.silence = 10s;
  Listener listener(server.base_url(), timings, /*capacity=*/1);
  ASSERT_TRUE(server.wait_open());
  std::this_thread::sleep_for(50ms);  // Connected sits in the queue
  for (int i = 0; i < 5; ++i) {
    server.send_text(FakeRealtime::broadcast("realtime:acct", "cancel",
                                             R"({"job_id":")" + std::to_string(i) + R"("})"));
  }
  EXPECT_EQ(listener.next_kind(), Kind::Connected);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(listener.next(), RealtimeSignal::cancel(std::to_string(i)));
}

// While a signal waits for room, no frame is read and no tick handled: a Ping stays unanswered
// and no heartbeat goes out until the queue has room again.
TEST(RealtimeListener, SignalWaitingForRoomHoldsReadsAndTicks) {
  FakeRealtime server;
  RealtimeTimings timings = fast_timings();
  timings.silence = 10s;
  Listener listener(server.base_url(), timings, /*capacity=*/1);
  ASSERT_TRUE(server.wait_open());
  const auto until = Clock::now() + 3s;
  while (!listener.queued() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(listener.queued());  // Connected fills the queue
  const auto pongs = [&] {
    std::size_t n = 0;
    for (const auto& f : server.frames()) n += f.kind == FakeRealtime::Frame::Kind::Pong ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(server.send_text(FakeRealtime::broadcast("realtime:acct", "jobs", "{}")));
  std::this_thread::sleep_for(100ms);  // read, and its signal waits
  const std::size_t texts = server.texts(0).size();
  ASSERT_TRUE(server.send_ping("held"));
  std::this_thread::sleep_for(300ms);  // more than seven heartbeat periods
  EXPECT_EQ(pongs(), 0u);
  EXPECT_EQ(server.texts(0).size(), texts);

  EXPECT_EQ(listener.next_kind(), Kind::Connected);
  EXPECT_EQ(listener.next_kind(), Kind::Jobs);
  const auto answered_by = Clock::now() + 3s;
  while (pongs() == 0 && Clock::now() < answered_by) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pongs(), 1u);
  EXPECT_TRUE(server.wait_texts(0, texts + 1));
}

TEST(RealtimeListener, SecureSocketTrustsOnlyTheCompiledInRoots) {
  {
    FakeRealtime server(FakeRealtime::Options{.tls = FakeRealtime::Tls::Trusted});
    Listener by_address(server.base_url());
    EXPECT_EQ(by_address.next_kind(), Kind::Connected);
    Listener by_name(server.base_url_by_name());
    EXPECT_EQ(by_name.next_kind(), Kind::Connected);
  }
  {
    log::Capture capture;
    FakeRealtime server(FakeRealtime::Options{.tls = FakeRealtime::Tls::Untrusted});
    Listener listener(server.base_url_by_name());
    EXPECT_EQ(listener.next_kind(), Kind::Disconnected);
    ASSERT_FALSE(warnings(capture).empty());
    EXPECT_NE(warnings(capture)[0].find("certificate verify failed"), std::string::npos)
        << warnings(capture)[0];
    EXPECT_EQ(server.open_connections(), 0);
  }
}

}  // namespace
}  // namespace tavrel::realtime
