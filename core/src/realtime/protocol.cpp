/*
 * Builds the address and the outgoing text frames of a websocket channel, and turns incoming
 * frames into actions for the caller. The functions keep no state: the caller supplies the topic,
 * whether it has joined, and the current backoff. classify_text_frame parses a frame into a JSON
 * document, checks its topic and passes broadcasts on to classify_broadcast. Malformed or
 * unexpected input ends as Ignore, not as an error.
 */
#include "realtime/protocol.hpp"

#include <algorithm>

#include "json/json.hpp"

namespace tavrel::realtime {
namespace {

// `at` moves past the inserted text, so a replacement is never searched again. `from` must not be
// empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Works on bytes, not characters: a space (0x20) becomes "%20", and a two-byte UTF-8 letter
// becomes two escapes. The unsigned type keeps the table index within 0 to 15.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Null stands for both a missing member and one of another type. The pointer refers into `object`
// and is valid only as long as that is.
const std::string* text_member(const json::Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

const json::Json* object_member(const json::Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

FrameAction classify_broadcast(const json::Json& frame) {
  const json::Json* payload = object_member(frame, "payload");
  if (payload == nullptr) return Ignore{};
  const std::string* event = text_member(*payload, "event");
  if (event == nullptr) return Ignore{};
  if (*event == "jobs") return RealtimeSignal::jobs();
  if (*event == "revoked") return RealtimeSignal::revoked();
  if (*event == "cancel") {
    const json::Json* inner = object_member(*payload, "payload");
    const std::string* job_id = inner ? text_member(*inner, "job_id") : nullptr;
    // A cancel that names no job cannot be acted on.
    if (job_id == nullptr) return Ignore{};
    return RealtimeSignal::cancel(*job_id);
  }
  return Ignore{};
}

}  // namespace

// Trailing slashes are removed so that the path does not begin with a double slash. The key is
// encoded because characters such as "&" would otherwise split the query.
std::string socket_url(std::string_view url, std::string_view key) {
  std::string base(url);
  replace_all(base, "https://", "wss://");
  replace_all(base, "http://", "ws://");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/realtime/v1/websocket?apikey=" + percent_encode(key) + "&vsn=1.0.0";
}

std::string channel_topic(std::string_view topic) {
  return "realtime:" + std::string(topic);
}

std::string join_message(std::string_view channel_topic) {
  json::Json config = {
      {"broadcast", {{"ack", false}, {"self", false}}},
      {"presence", {{"key", ""}}},
      {"private", false},
  };
  json::Json message = {
      {"event", "phx_join"},
      {"join_ref", "1"},
      {"payload", {{"config", config}}},
      {"ref", "1"},
      {"topic", std::string(channel_topic)},
  };
  return json::write(message);
}

// Sent on the "phoenix" topic, so a reply carrying that topic fails the channel check in
// classify_text_frame and is ignored.
std::string heartbeat_message(std::uint64_t ref) {
  json::Json message = {
      {"event", "heartbeat"},
      {"payload", json::Json::object()},
      {"ref", std::to_string(ref)},
      {"topic", "phoenix"},
  };
  return json::write(message);
}

FrameAction classify_text_frame(std::string_view text, std::string_view channel_topic,
                                bool joined) {
  auto parsed = json::parse(text);
  if (!parsed.ok() || !parsed->is_object()) return Ignore{};
  const json::Json& frame = *parsed;
  const std::string* topic = text_member(frame, "topic");
  const std::string* event = text_member(frame, "event");
  if (topic == nullptr || *topic != channel_topic || event == nullptr) return Ignore{};

  if (*event == "phx_reply") {
    // A reply matters only while the join is pending. A status other than "ok" gives Ignore, so
    // the caller learns nothing of a refusal from it.
    if (joined) return Ignore{};
    const json::Json* payload = object_member(frame, "payload");
    const std::string* status = payload ? text_member(*payload, "status") : nullptr;
    if (status != nullptr && *status == "ok") return ConfirmJoin{};
    return Ignore{};
  }
  if (*event == "phx_close" || *event == "phx_error") return ClosedByServer{};
  if (*event == "broadcast") return classify_broadcast(frame);
  return Ignore{};
}

// The result lies from `backoff` up to, but not including, `backoff + jitter`: 1000 ms with jitter
// 250 and random 1003 gives 1003 ms. The guard also prevents a modulo by zero.
std::chrono::milliseconds reconnect_wait(std::chrono::milliseconds backoff,
                                         std::chrono::milliseconds jitter, std::uint64_t random) {
  if (jitter.count() <= 0) return backoff;
  return backoff + std::chrono::milliseconds(random % static_cast<std::uint64_t>(jitter.count()));
}

// With a maximum of 30000 ms, 8000 becomes 16000, and 16000 becomes 30000.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff,
                                       std::chrono::milliseconds max) {
  return std::min(backoff * 2, max);
}

}  // namespace tavrel::realtime
