#include "realtime/realtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "async/clock.hpp"
#include "async/interval.hpp"
#include "async/notify.hpp"
#include "async/select.hpp"
#include "common/log.hpp"
#include "common/outside_id.hpp"
#include "realtime/protocol/protocol.hpp"
#include "realtime/ws_client.hpp"

namespace tavrel::realtime {
namespace {

namespace asio = boost::asio;
using Clock = async::Clock;
using realtime::WsConnection;
using realtime::WsItem;

std::uint64_t random_u64() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

// The socket is dropped however the connection ends; the listener never sends a Close frame.
struct DropOnExit {
  std::shared_ptr<WsConnection> ws;
  ~DropOnExit() {
    ws->on_control_frame(nullptr);
    ws->drop();
  }
};

// What the reader and the heartbeat loop of one connection share. Both run on the connection's
// strand, so the plain members need no lock.
struct ConnectionState {
  std::string topic;
  bool joined = false;
  Clock::time_point join_time;
  Clock::time_point last_frame;
  bool sending = false;        // a signal waits for room in the queue
  async::Notify sent;          // raised when such a wait has ended
  std::optional<Error> ended;  // the first cause of the connection's end
  async::Notify ended_signal;  // raised with it
  async::Notify reader_done;
  // Cancels refused for an over-long job id: the first is logged when it comes, the others
  // are only counted, for one line at the connection's end.
  std::size_t refused_cancels = 0;

  void end(Error e) {
    if (ended) return;
    ended = std::move(e);
    ended_signal.notify();
  }
};

// What a frame means for the connection: a signal to send, its end, or nothing.
struct FrameOutcome {
  std::optional<RealtimeSignal> signal;
  std::optional<Error> end;
};

FrameOutcome handle_item(ConnectionState& st, WsItem& item) {
  switch (item.kind) {
    case WsItem::Kind::Failed:
      return {std::nullopt, Error(std::move(item.data))};
    case WsItem::Kind::Closed:
    case WsItem::Kind::Ended:
      return {std::nullopt, Error("closed")};
    case WsItem::Kind::Binary:
      return {};
    case WsItem::Kind::Text:
      break;
  }
  auto action = realtime::classify_text_frame(item.data, st.topic, st.joined);
  if (std::holds_alternative<realtime::ConfirmJoin>(action)) {
    st.joined = true;
    return {RealtimeSignal::connected(), std::nullopt};
  }
  if (std::holds_alternative<realtime::ClosedByServer>(action)) {
    return {std::nullopt, Error("channel closed by server")};
  }
  if (auto* signal = std::get_if<RealtimeSignal>(&action))
    return {std::move(*signal), std::nullopt};
  if (auto* refused = std::get_if<realtime::RefusedId>(&action);
      refused && st.refused_cancels++ == 0) {
    log::get(log::kRealtime)
        ->warn("realtime: cancel {}", outside_id_refused("with a job id", refused->bytes));
  }
  return {};
}

// A server may send refused cancels by the thousand a second: one line says how many followed
// the first.
void log_refused_cancels(const ConnectionState& st) {
  if (st.refused_cancels < 2) return;
  log::get(log::kRealtime)
      ->warn("realtime: {} on this connection",
             outside_ids_refused("more cancel job ids", st.refused_cancels - 1));
}

// Reads a frame, acts on it and hands its signal straight to the queue, then reads the next:
// while a signal waits for room, nothing more is read (Pings go unanswered, the last-frame time
// stands) and the heartbeat loop handles no tick.
async::Task<void> read_frames(std::shared_ptr<WsConnection> ws, std::shared_ptr<ConnectionState> st,
                              async::Sender<RealtimeSignal> signals) {
  struct Done {
    ConnectionState& st;
    ~Done() { st.reader_done.notify(); }
  } done{*st};
  while (!st->ended) {
    WsItem item = co_await ws->read();
    if (st->ended) co_return;  // ended meanwhile (the socket was dropped under the read)
    st->last_frame = Clock::now();
    FrameOutcome outcome = handle_item(*st, item);
    if (outcome.end) {
      st->end(std::move(*outcome.end));
      co_return;
    }
    if (!outcome.signal) continue;
    // Room in the queue (the usual case): handed over at once, without a wait to set up.
    RealtimeSignal copy = *outcome.signal;
    async::TrySend tried = signals.try_send(std::move(copy));
    if (tried == async::TrySend::Ok) continue;
    bool sent = false;
    if (tried == async::TrySend::Full) {
      st->sending = true;
      sent = co_await signals.send(std::move(*outcome.signal));
      st->sending = false;
      st->sent.notify();
    }
    if (!sent) {
      st->end(Error("channel closed"));
      co_return;
    }
  }
}

// The body of one connection; runs on `strand`, as do the socket's reads and writes.
async::Task<Error> connection_on_strand(async::Executor strand, const api::RealtimeConfig& config,
                                        async::Sender<RealtimeSignal>& signals,
                                        const RealtimeTimings& timings) {
  auto opened = co_await realtime::open_websocket(
      strand, realtime::socket_url(config.url, config.key), timings.open);
  if (!opened.ok()) co_return opened.error();
  std::shared_ptr<WsConnection> ws = *opened;
  DropOnExit drop{ws};

  auto st = std::make_shared<ConnectionState>();
  st->topic = realtime::channel_topic(config.topic);
  if (Status written = co_await ws->write_text(realtime::join_message(st->topic)); !written.ok()) {
    co_return written.error();
  }

  async::Interval ticks(strand, timings.heartbeat, async::MissedTicks::Burst);
  std::uint64_t heartbeat_ref = 2;
  st->join_time = Clock::now();
  st->last_frame = st->join_time;
  // Ping, Pong and Close frames are items read too, although the client handles them itself.
  ws->on_control_frame([st = st.get()] { st->last_frame = Clock::now(); });
  asio::co_spawn(strand, read_frames(ws, st, signals), asio::detached);

  while (!st->ended) {
    // No tick is handled while the reader waits to hand over a signal.
    co_await async::select(random_u64(), async::when(!st->sending, ticks), st->sent,
                           st->ended_signal);
    (void)st->sent.try_take();
    if (st->ended || st->sending || !ticks.try_tick()) continue;
    const Clock::time_point now = Clock::now();
    if (now - st->last_frame > timings.silence ||
        (!st->joined && now - st->join_time > timings.join)) {
      st->end(Error("no reply from realtime server"));
      break;
    }
    ++heartbeat_ref;
    if (Status sent = co_await ws->write_text(realtime::heartbeat_message(heartbeat_ref));
        !sent.ok()) {
      st->end(sent.error());
      break;
    }
  }
  // The reader may still wait on a read: dropping the socket ends it; then it lets go.
  ws->on_control_frame(nullptr);
  ws->drop();
  co_await st->reader_done.wait();
  log_refused_cancels(*st);
  co_return std::move(*st->ended);
}

}  // namespace

async::Task<Error> run_realtime_connection(const api::RealtimeConfig& config,
                                           async::Sender<RealtimeSignal>& signals,
                                           const RealtimeTimings& timings) {
  async::Executor strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, connection_on_strand(strand, config, signals, timings),
                                    asio::use_awaitable);
}

async::Task<void> run_realtime(api::RealtimeConfig config, async::Sender<RealtimeSignal> signals,
                               RealtimeTimings timings) {
  auto logger = log::get(log::kRealtime);
  std::chrono::milliseconds backoff = timings.backoff_initial;
  for (;;) {
    if (signals.is_closed()) co_return;
    Error ended = co_await run_realtime_connection(config, signals, timings);
    // Error texts of our own and of the WebSocket client, with parts of the channel's address
    // (a scheme) that the backend handed out.
    logger->warn("realtime: {}", log::clip_for_log(ended.message()));
    if (!co_await signals.send(RealtimeSignal::disconnected())) co_return;
    co_await async::sleep(realtime::reconnect_wait(backoff, timings.jitter, random_u64()));
    // Not reset after a joined connection: counting ends alone spreads a mass reconnect out.
    backoff = realtime::next_backoff(backoff, timings.backoff_max);
  }
}

}  // namespace tavrel::realtime
