#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "async/test_clock.hpp"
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
using Kind = RealtimeSignal::Kind;
using async::test_clock::PausedClock;

// For the tests that are not about the listener's schedule, on the real clock: the silence,
// join and opening limits are the program's own, far beyond any stall of a busy machine, so that
// none of them ends a connection under a test that waits for something else; only the
// heartbeats and the back-offs are short, so that the texts and reconnects a test waits for come
// soon, and neither can end a connection.
RealtimeTimings quick_timings() {
  RealtimeTimings t;
  t.heartbeat = 40ms;
  t.backoff_initial = 10ms;
  t.backoff_max = 40ms;
  t.jitter = 0ms;
  return t;
}

// The program's own waits, for tests on the held clock; without jitter, so that every back-off
// ends at an instant the test knows.
RealtimeTimings held_timings() {
  RealtimeTimings t;
  t.jitter = 0ms;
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
  Listener(const std::string& url, RealtimeTimings timings = quick_timings(),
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

  // The bounds only catch a hang: a TLS opening under the thread sanitizer on a busy machine
  // takes seconds.
  std::optional<RealtimeSignal> next(std::chrono::milliseconds timeout = 30s) {
    std::optional<RealtimeSignal> s;
    test::wait_until([&] { return (s = rx_->try_recv()).has_value(); }, timeout);
    return s;
  }

  Kind next_kind(std::chrono::milliseconds timeout = 30s) {
    auto s = next(timeout);
    return s ? s->kind : static_cast<Kind>(-1);
  }

  // A signal waits in the queue.
  bool queued() { return rx_->ready(); }
  // The listener waits for room in the queue.
  bool waits_for_room() { return rx_->sender_waits(); }

  void drop_receiver() { rx_.reset(); }
  bool done() const { return done_->load(); }
  bool wait_done(std::chrono::milliseconds timeout = 30s) const {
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
  // The heartbeat replies (topic "phoenix") confirm nothing more: they were read before a
  // broadcast sent after them, so a signal of theirs would come first.
  ASSERT_TRUE(server.send_text(FakeRealtime::broadcast("realtime:acct", "jobs")));
  EXPECT_EQ(listener.next_kind(), Kind::Jobs);

  ASSERT_TRUE(server.drop());
  EXPECT_EQ(listener.next_kind(), Kind::Disconnected);
  EXPECT_EQ(listener.next_kind(), Kind::Connected);
  ASSERT_TRUE(server.wait_texts(1, 2));
  EXPECT_EQ(server.texts(1)[0], kJoin);
  EXPECT_EQ(server.texts(1)[1], heartbeat(3));
}

// Unconfirmed, the connection ends at the first tick more than the join limit after the join
// was written: the second one, a heartbeat period after it.
TEST(RealtimeListener, ConnectionEndsWithoutAJoinConfirmation) {
  for (auto reply : {FakeRealtime::JoinReply::None, FakeRealtime::JoinReply::Error}) {
    PausedClock clock;
    const auto t0 = clock.now();
    log::Capture capture;
    FakeRealtime server(FakeRealtime::Options{.join = reply});
    Listener listener(server.base_url(), held_timings());
    // Heartbeats go out although the join is never confirmed.
    ASSERT_TRUE(server.wait_texts(0, 2));
    EXPECT_EQ(server.texts(0)[1], heartbeat(3));
    ASSERT_TRUE(clock.wait_for_deadline(t0 + 25s)) << clock.describe_deadlines(t0);
    EXPECT_FALSE(listener.queued());
    clock.advance_to(t0 + 25s);
    EXPECT_EQ(listener.next_kind(), Kind::Disconnected);
    EXPECT_EQ(server.texts(0).size(), 2u);  // the tick that ended it sent nothing
    EXPECT_EQ(warnings(capture).at(0),
              "WARN tavrel_core::realtime: realtime: no reply from realtime server");
  }
}

// Silence ends a joined connection at the first tick that comes more than the silence limit
// after the last frame read; a tick exactly at the limit still sends its heartbeat.
TEST(RealtimeListener, SilentServerEndsAJoinedConnection) {
  PausedClock clock;
  const auto t0 = clock.now();
  log::Capture capture;
  FakeRealtime server(FakeRealtime::Options{.reply_heartbeats = false});
  RealtimeTimings timings = held_timings();
  timings.silence = 50s;  // two heartbeat periods exactly
  Listener listener(server.base_url(), timings);
  ASSERT_EQ(listener.next_kind(), Kind::Connected);  // the last frame, read at t0
  for (int tick = 1; tick <= 2; ++tick) {
    const auto at = t0 + tick * 25s;
    ASSERT_TRUE(clock.wait_for_deadline(at)) << tick << ": " << clock.describe_deadlines(t0);
    clock.advance_to(at);
    ASSERT_TRUE(server.wait_texts(0, 2 + tick)) << tick;
    EXPECT_EQ(server.texts(0).back(), heartbeat(3 + tick));
  }
  ASSERT_TRUE(clock.wait_for_deadline(t0 + 75s)) << clock.describe_deadlines(t0);
  EXPECT_FALSE(listener.queued());
  clock.advance_to(t0 + 75s);
  EXPECT_EQ(listener.next_kind(), Kind::Disconnected);
  EXPECT_EQ(server.texts(0).size(), 4u);
  EXPECT_EQ(warnings(capture).at(0),
            "WARN tavrel_core::realtime: realtime: no reply from realtime server");
}

// Pings, binary frames, text that is no JSON and broadcasts all count as frames read: with one
// every two heartbeat periods (less than the silence limit) the connection lives for several
// limits, every Ping is answered with its own payload, and once the frames stop it ends at the
// first tick more than the limit after the last one.
TEST(RealtimeListener, FramesOfAnyKindKeepTheConnectionAlive) {
  PausedClock clock;
  const auto t0 = clock.now();
  FakeRealtime server(FakeRealtime::Options{.reply_heartbeats = false});
  Listener listener(server.base_url(), held_timings());
  ASSERT_EQ(listener.next_kind(), Kind::Connected);
  const auto pongs = [&] {
    std::vector<std::string> out;
    for (const auto& f : server.frames()) {
      if (f.kind == FakeRealtime::Frame::Kind::Pong) out.push_back(f.data);
    }
    return out;
  };
  int ticks = 0;
  const auto tick = [&] {
    ++ticks;
    const auto at = t0 + ticks * 25s;
    EXPECT_TRUE(clock.wait_for_deadline(at)) << ticks << ": " << clock.describe_deadlines(t0);
    clock.advance_to(at);
  };
  std::size_t answered = 0;
  for (int round = 0; round < 6; ++round) {
    tick();
    tick();
    ASSERT_TRUE(server.wait_texts(0, 2 + ticks)) << round;  // alive: the tick's heartbeat
    // What was read is seen from outside by what it gives: a Pong or a signal. A binary frame
    // and a text that is no JSON give nothing; they go before a Ping.
    if (round % 3 == 0) {
      ASSERT_TRUE(server.send_ping("p" + std::to_string(round)));
      ASSERT_TRUE(test::wait_until([&] { return pongs().size() == answered + 1; }, 5s));
      ++answered;
    } else if (round % 3 == 1) {
      ASSERT_TRUE(server.send_text(FakeRealtime::broadcast("realtime:acct", "jobs")));
      EXPECT_EQ(listener.next_kind(), Kind::Jobs);
    } else {
      ASSERT_TRUE(server.send_binary("b"));
      ASSERT_TRUE(server.send_text("not json"));
      ASSERT_TRUE(server.send_ping("p" + std::to_string(round)));
      ASSERT_TRUE(test::wait_until([&] { return pongs().size() == answered + 1; }, 5s));
      ++answered;
    }
  }
  EXPECT_EQ(pongs(), (std::vector<std::string>{"p0", "p2", "p3", "p5"}));
  // The last frame came at the twelfth tick; the fifteenth is more than 55 s after it.
  tick();
  tick();
  ASSERT_TRUE(server.wait_texts(0, 2 + ticks));
  EXPECT_FALSE(listener.queued());
  tick();
  EXPECT_EQ(listener.next_kind(), Kind::Disconnected);
  EXPECT_EQ(server.texts(0).size(), 2u + ticks - 1);
}

TEST(RealtimeListener, BroadcastsBecomeSignalsAndEverythingElseIsIgnored) {
  FakeRealtime server(FakeRealtime::Options{.join = FakeRealtime::JoinReply::None});
  Listener listener(server.base_url());  // the join is confirmed late, on purpose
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

// However many refused cancels a connection brings, the first gives its WARN when it comes
// and the others one line with their count when the connection ends. On the held clock, so
// that no limit of the connection runs out while the frames are read.
TEST(RealtimeListener, RefusedCancelsOfAConnectionAreCounted) {
  PausedClock clock;
  FakeRealtime server;
  Listener listener(server.base_url(), held_timings());
  ASSERT_EQ(listener.next_kind(), Kind::Connected);
  log::Capture capture;
  const std::string t = "realtime:acct";
  const std::string cancel = FakeRealtime::broadcast(
      t, "cancel", R"({"job_id":")" + std::string(kMaxOutsideIdBytes + 1, 'x') + R"("})");
  constexpr std::size_t kCancels = 1000;
  for (std::size_t i = 0; i < kCancels; ++i) ASSERT_TRUE(server.send_text(cancel));
  ASSERT_TRUE(server.send_text(FakeRealtime::broadcast(t, "jobs")));
  // Every cancel before it has been read; the bound only catches a hang.
  EXPECT_EQ(listener.next_kind(120s), Kind::Jobs);
  const std::string first = "WARN tavrel_core::realtime: realtime: cancel with a job id of " +
                            std::to_string(kMaxOutsideIdBytes + 1) + " bytes refused (at most " +
                            std::to_string(kMaxOutsideIdBytes) + ")";
  EXPECT_EQ(warnings(capture), std::vector<std::string>{first});

  ASSERT_TRUE(server.drop());
  EXPECT_EQ(listener.next_kind(), Kind::Disconnected);
  EXPECT_EQ(warnings(capture),
            (std::vector<std::string>{
                first,
                "WARN tavrel_core::realtime: realtime: " + std::to_string(kCancels - 1) +
                    " more cancel job ids refused (longer than " +
                    std::to_string(kMaxOutsideIdBytes) + " bytes) on this connection",
                "WARN tavrel_core::realtime: realtime: closed"}));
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

// A server that accepts TCP but never answers: each opening runs out of time at its limit and
// counts as a failed connection; the waits after each end double from a second up to a minute,
// and the next attempt starts the instant its wait ends.
TEST(RealtimeListener, StalledOpeningsTimeOutAndBackOff) {
  PausedClock clock;
  log::Capture capture;
  FakeRealtime server(FakeRealtime::Options{.upgrade = false});
  const RealtimeTimings timings = held_timings();
  Listener listener(server.base_url(), timings);
  const std::chrono::seconds waits[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  auto start = clock.now();  // of the first attempt
  for (std::size_t i = 0; i <= std::size(waits); ++i) {
    SCOPED_TRACE(i);
    // Taken by the server, then stalled in the opening handshake until its limit.
    ASSERT_TRUE(server.wait_accepted(i + 1));
    EXPECT_EQ(server.accepted().at(i), start);
    const auto gives_up = start + timings.open;
    ASSERT_TRUE(clock.wait_for_deadline(gives_up)) << clock.describe_deadlines(start);
    EXPECT_FALSE(listener.queued());
    clock.advance_to(gives_up);
    ASSERT_EQ(listener.next_kind(), Kind::Disconnected);
    EXPECT_EQ(warnings(capture).at(i),
              "WARN tavrel_core::realtime: realtime: timed out opening the connection");
    if (i == std::size(waits)) break;
    start = gives_up + waits[i];
    ASSERT_TRUE(clock.wait_for_deadline(start)) << clock.describe_deadlines(gives_up);
    EXPECT_EQ(server.accepted().size(), i + 1);  // none before the wait ends
    clock.advance_to(start);
  }
  // One Disconnected per attempt, and no attempt beyond those the test let through.
  EXPECT_FALSE(listener.queued());
  EXPECT_EQ(server.accepted().size(), std::size(waits) + 1);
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
    Listener listener(server.base_url(), quick_timings(), 32, /*drop_receiver_first=*/true);
    EXPECT_TRUE(listener.wait_done());
    EXPECT_TRUE(server.accepted().empty());
  }
  {
    log::Capture capture;
    FakeRealtime server;
    Listener listener(server.base_url());
    ASSERT_EQ(listener.next_kind(), Kind::Connected);
    listener.drop_receiver();
    // Unnoticed while nothing is to be sent: heartbeats and their replies go on.
    const std::size_t texts = server.texts(0).size();
    ASSERT_TRUE(server.wait_texts(0, texts + 2));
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
  Listener listener(server.base_url(), quick_timings(), /*capacity=*/1);
  ASSERT_TRUE(test::wait_until([&] { return listener.queued(); }, 5s));  // Connected
  for (int i = 0; i < 5; ++i) {
    server.send_text(FakeRealtime::broadcast("realtime:acct", "cancel",
                                             R"({"job_id":")" + std::to_string(i) + R"("})"));
  }
  EXPECT_EQ(listener.next_kind(), Kind::Connected);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(listener.next(), RealtimeSignal::cancel(std::to_string(i)));
}

// While a signal waits for room, no frame is read and no heartbeat goes out, although a tick
// falls due meanwhile: a Ping stays unanswered until the queue has room again; then it is
// answered, and the tick that fell due sends its heartbeat.
TEST(RealtimeListener, SignalWaitingForRoomHoldsReadsAndHeartbeats) {
  PausedClock clock;
  const auto t0 = clock.now();
  FakeRealtime server;
  RealtimeTimings timings = held_timings();
  Listener listener(server.base_url(), timings, /*capacity=*/1);
  ASSERT_TRUE(test::wait_until([&] { return listener.queued(); }, 5s));  // Connected
  ASSERT_TRUE(server.wait_texts(0, 2));                                  // join, heartbeat 3
  const auto pongs = [&] {
    std::size_t n = 0;
    for (const auto& f : server.frames()) n += f.kind == FakeRealtime::Frame::Kind::Pong ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(server.send_text(FakeRealtime::broadcast("realtime:acct", "jobs", "{}")));
  ASSERT_TRUE(test::wait_until([&] { return listener.waits_for_room(); }, 10s));
  ASSERT_TRUE(server.send_ping("held"));
  const auto tick = t0 + timings.heartbeat;
  ASSERT_TRUE(clock.wait_for_deadline(tick)) << clock.describe_deadlines(t0);
  clock.advance_to(tick);
  // The tick was seen: nothing waits for it any more.
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto d = clock.deadlines();
        return std::find(d.begin(), d.end(), tick) == d.end();
      },
      10s));
  // Checks that a slow machine can only pass wrongly, never fail wrongly: a heartbeat sent
  // meanwhile would reach the server within this, and the loop would then wait for its next.
  EXPECT_FALSE(server.wait_texts(0, 3, 300ms));
  EXPECT_FALSE(clock.wait_for_deadline(tick + timings.heartbeat, 0ms));
  EXPECT_EQ(pongs(), 0u);

  EXPECT_EQ(listener.next_kind(), Kind::Connected);
  EXPECT_EQ(listener.next_kind(), Kind::Jobs);
  EXPECT_TRUE(test::wait_until([&] { return pongs() == 1; }, 5s));
  ASSERT_TRUE(server.wait_texts(0, 3));
  EXPECT_EQ(server.texts(0).back(), heartbeat(4));
  EXPECT_TRUE(clock.wait_for_deadline(tick + timings.heartbeat)) << clock.describe_deadlines(t0);
}

// The back-off is not set back by a connection that was joined: each end, joined or not, waits
// the next step, so that a service dropping every connection once joined is not hammered.
TEST(RealtimeListener, BackOffGoesOnAfterJoinedConnections) {
  PausedClock clock;
  FakeRealtime server;
  Listener listener(server.base_url(), held_timings());
  auto ended_at = clock.now();  // the clock moves only at the reconnects below
  for (const auto wait : {1s, 2s, 4s}) {
    SCOPED_TRACE(wait.count());
    ASSERT_EQ(listener.next_kind(), Kind::Connected);
    ASSERT_TRUE(server.drop());
    ASSERT_EQ(listener.next_kind(), Kind::Disconnected);
    ASSERT_TRUE(clock.wait_for_deadline(ended_at + wait)) << clock.describe_deadlines(ended_at);
    clock.advance_to(ended_at + wait);
    ended_at += wait;
  }
  EXPECT_EQ(listener.next_kind(), Kind::Connected);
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
