#include "realtime/realtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "async/interval.hpp"
#include "async/select.hpp"
#include "common/log.hpp"
#include "realtime/protocol.hpp"
#include "realtime/ws_client.hpp"

namespace tavrel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using realtime::WsConnection;
using realtime::WsItem;

std::uint64_t random_u64() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

// Reads frames one after another and hands them over; at most one waits to be taken, so the
// connection reads no further ahead while it is busy (writing, or waiting to send a signal).
async::Task<void> read_frames(std::shared_ptr<WsConnection> ws, async::Sender<WsItem> out) {
  for (;;) {
    WsItem item = co_await ws->read();
    bool last = item.kind != WsItem::Kind::Text && item.kind != WsItem::Kind::Binary;
    if (!co_await out.send(std::move(item)) || last) co_return;
  }
}

// The socket is dropped however the connection ends; the listener never sends a Close frame.
struct DropOnExit {
  std::shared_ptr<WsConnection> ws;
  ~DropOnExit() {
    ws->on_control_frame(nullptr);
    ws->drop();
  }
};

// The body of one connection; runs on `strand`, as do the socket's reads and writes.
async::Task<Error> connection_on_strand(async::Executor strand, const RealtimeConfig& config,
                                        async::Sender<RealtimeSignal>& signals,
                                        const RealtimeTimings& timings) {
  auto opened = co_await realtime::open_websocket(
      strand, realtime::socket_url(config.url, config.key), timings.open);
  if (!opened.ok()) co_return opened.error();
  std::shared_ptr<WsConnection> ws = *opened;
  DropOnExit drop{ws};

  const std::string topic = realtime::channel_topic(config.topic);
  if (Status written = co_await ws->write_text(realtime::join_message(topic)); !written.ok()) {
    co_return written.error();
  }

  async::Interval ticks(strand, timings.heartbeat, async::MissedTicks::Burst);
  std::uint64_t heartbeat_ref = 2;
  bool joined = false;
  const Clock::time_point join_time = Clock::now();
  Clock::time_point last_frame = join_time;
  // Ping, Pong and Close frames are items read too, although the client handles them itself.
  ws->on_control_frame([&last_frame] { last_frame = Clock::now(); });

  auto [frames_out, frames] = async::channel<WsItem>(1);
  asio::co_spawn(strand, read_frames(ws, std::move(frames_out)), asio::detached);

  for (;;) {
    std::size_t which = co_await async::select(random_u64(), ticks, frames);
    if (which == 0) {
      if (!ticks.try_tick()) continue;
      const Clock::time_point now = Clock::now();
      if (now - last_frame > timings.silence || (!joined && now - join_time > timings.join)) {
        co_return Error("no reply from realtime server");
      }
      ++heartbeat_ref;
      if (Status sent = co_await ws->write_text(realtime::heartbeat_message(heartbeat_ref));
          !sent.ok()) {
        co_return sent.error();
      }
      continue;
    }

    std::optional<WsItem> item = frames.try_recv();
    if (!item) {
      if (frames.is_finished()) co_return Error("closed");
      continue;
    }
    last_frame = Clock::now();
    std::optional<RealtimeSignal> signal;
    switch (item->kind) {
      case WsItem::Kind::Failed:
        co_return Error(item->data);
      case WsItem::Kind::Closed:
      case WsItem::Kind::Ended:
        co_return Error("closed");
      case WsItem::Kind::Binary:
        continue;
      case WsItem::Kind::Text: {
        auto action = realtime::classify_text_frame(item->data, topic, joined);
        if (std::holds_alternative<realtime::ConfirmJoin>(action)) {
          joined = true;
          signal = RealtimeSignal::connected();
        } else if (std::holds_alternative<realtime::ClosedByServer>(action)) {
          co_return Error("channel closed by server");
        } else if (auto* s = std::get_if<RealtimeSignal>(&action)) {
          signal = std::move(*s);
        }
        break;
      }
    }
    if (signal && !co_await signals.send(std::move(*signal))) co_return Error("channel closed");
  }
}

}  // namespace

async::Task<Error> run_realtime_connection(const RealtimeConfig& config,
                                           async::Sender<RealtimeSignal>& signals,
                                           const RealtimeTimings& timings) {
  async::Executor strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, connection_on_strand(strand, config, signals, timings),
                                    asio::use_awaitable);
}

async::Task<void> run_realtime(RealtimeConfig config, async::Sender<RealtimeSignal> signals,
                               RealtimeTimings timings) {
  auto logger = log::get(log::kRealtime);
  std::chrono::milliseconds backoff = timings.backoff_initial;
  for (;;) {
    if (signals.is_closed()) co_return;
    Error ended = co_await run_realtime_connection(config, signals, timings);
    logger->warn("realtime: {}", ended.message());
    if (!co_await signals.send(RealtimeSignal::disconnected())) co_return;
    co_await async::sleep(realtime::reconnect_wait(backoff, timings.jitter, random_u64()));
    backoff = realtime::next_backoff(backoff, timings.backoff_max);
  }
}

}  // namespace tavrel
