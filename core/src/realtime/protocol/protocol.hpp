#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "realtime/protocol/realtime_signal.hpp"

// The Phoenix channel protocol as the listener speaks it (object form, "vsn=1.0.0"): the
// socket address, the frames it writes and the reading of the frames it receives. Pure
// functions, so every rule can be checked without a socket.
namespace tavrel::realtime {

// "https://" becomes "wss://" and "http://" becomes "ws://" wherever they occur; trailing "/"
// are dropped; then "/realtime/v1/websocket?apikey=<key>&vsn=1.0.0" with the key
// percent-encoded (all but ASCII letters, digits, "-", ".", "_", "~").
std::string socket_url(std::string_view url, std::string_view key);

// "realtime:" + topic.
std::string channel_topic(std::string_view topic);

// The one join frame of a connection: ref and join_ref "1".
std::string join_message(std::string_view channel_topic);

// A heartbeat frame on the "phoenix" topic with the given reference.
std::string heartbeat_message(std::uint64_t ref);

// What a received text frame asks of the connection.
struct Ignore {
  friend bool operator==(Ignore, Ignore) = default;
};
struct ConfirmJoin {
  friend bool operator==(ConfirmJoin, ConfirmJoin) = default;
};
struct ClosedByServer {
  friend bool operator==(ClosedByServer, ClosedByServer) = default;
};
// A "cancel" whose job id is longer than kMaxOutsideIdBytes: no signal, one WARN.
struct RefusedId {
  std::size_t bytes = 0;
  friend bool operator==(RefusedId, RefusedId) = default;
};
using FrameAction = std::variant<Ignore, ConfirmJoin, ClosedByServer, RealtimeSignal, RefusedId>;

// Frames are read as JSON and judged by their fields, never by searching the raw text, so a
// broadcast that merely mentions "phx_close" in its content cannot end the channel:
// - a "phx_reply" on the channel topic with payload.status "ok" confirms the join (until it is
//   confirmed; afterwards such a reply is ignored);
// - a "phx_close" or "phx_error" on the channel topic ends the connection;
// - a "broadcast" on the channel topic gives a signal by its payload.event: "jobs", "revoked",
//   or "cancel" with a text payload.payload.job_id (refused when longer than the id bound);
// - anything else, not JSON or not an object included, is ignored.
FrameAction classify_text_frame(std::string_view text, std::string_view channel_topic, bool joined);

// The wait before the next connection: the back-off plus (random mod the jitter), counted in
// whole milliseconds; no jitter when it is below a millisecond.
std::chrono::milliseconds reconnect_wait(std::chrono::milliseconds backoff,
                                         std::chrono::milliseconds jitter, std::uint64_t random);

// Twice the back-off, at most `max`.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff,
                                       std::chrono::milliseconds max);

}  // namespace tavrel::realtime
