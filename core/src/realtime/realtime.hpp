#pragma once

#include <chrono>

#include "api/records.hpp"
#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "common/error.hpp"
#include "realtime/protocol/realtime_signal.hpp"

namespace tavrel::realtime {

// Every wait of the listener; production uses the defaults, tests scale them down.
struct RealtimeTimings {
  std::chrono::milliseconds heartbeat{25'000};  // heartbeat period; the first tick is at once
  std::chrono::milliseconds silence{55'000};    // longest quiet time of a connection
  std::chrono::milliseconds join{15'000};       // longest wait for the join confirmation
  std::chrono::milliseconds backoff_initial{1'000};
  std::chrono::milliseconds backoff_max{60'000};
  std::chrono::milliseconds jitter{1'000};  // the random part added to every back-off
  // Name resolution, TCP connect, TLS handshake and opening handshake together.
  std::chrono::milliseconds open{30'000};
};

// The account's realtime listener: holds a WebSocket to the realtime service, joins the
// account's channel and turns its broadcasts into signals; reconnects after each end with a
// back-off (1 s doubling to 60 s, plus up to a second of jitter) for as long as somebody
// receives the signals. Sends `Connected` once per joined connection and `Disconnected` after
// every connection that ends. Runs detached: it ends by itself once the queue is closed.
async::Task<void> run_realtime(api::RealtimeConfig config, async::Sender<RealtimeSignal> signals,
                               RealtimeTimings timings = {});

// One connection from opening the socket to its end, which is always an error: the WebSocket
// client's, "closed", "channel closed by server", "no reply from realtime server" or "channel
// closed" (the signal queue is gone).
async::Task<Error> run_realtime_connection(const api::RealtimeConfig& config,
                                           async::Sender<RealtimeSignal>& signals,
                                           const RealtimeTimings& timings = {});

}  // namespace tavrel::realtime
