#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "common/result.hpp"

// A small WebSocket client (Boost.Beast) behind a plain interface, so that the Beast and TLS
// code compiles in this one translation unit.
namespace tavrel::realtime {

// The largest message a connection reads. What the channel carries is small: join and
// heartbeat replies and broadcasts naming one job id, a few hundred bytes each. A larger
// message fails the read as a protocol violation before its payload is buffered, and so ends
// the connection (the listener reconnects after its back-off).
inline constexpr std::size_t kMaxRealtimeMessageBytes = std::size_t{64} * 1024;

// One item read from the socket. Ping frames are answered by the client itself with a Pong of
// the same payload; control frames (Ping, Pong, Close) are reported through the control
// handler as they arrive.
struct WsItem {
  enum class Kind {
    Text,
    Binary,
    Closed,  // a Close frame arrived
    Ended,   // the stream of frames ended without one
    Failed,  // an I/O error or a protocol violation; `data` holds the error text
  };
  Kind kind = Kind::Failed;
  std::string data;
};

// All calls on one connection must come from its strand (the executor given to
// `open_websocket`), one read and one write at a time at most.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual async::Task<WsItem> read() = 0;
  virtual async::Task<Status> write_text(std::string text) = 0;
  // Called on the strand for every control frame received.
  virtual void on_control_frame(std::function<void()> handler) = 0;
  // Drops the socket without a Close frame; a pending read then completes.
  virtual void drop() = 0;
};

// Opens `url` ("ws://" plain TCP, "wss://" TLS verified against the compiled-in trust
// anchors, with SNI and host-name verification), connected directly, never through a proxy.
// Name resolution, the TCP connect, the TLS handshake and the opening handshake share one time
// limit; running out of it fails the opening like any other error.
async::Task<Result<std::shared_ptr<WsConnection>>> open_websocket(
    boost::asio::any_io_executor strand, std::string_view url,
    std::chrono::steady_clock::duration limit);

}  // namespace tavrel::realtime
