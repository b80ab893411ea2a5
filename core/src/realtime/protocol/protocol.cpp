/*
 * Builds the address and the outgoing text frames of a websocket channel, and turns incoming
 * frames into actions. classify_text_frame runs the JSON parser with a FrameFields as its event
 * handler, then decides from the collected fields alone, handing broadcasts to classify_broadcast.
 * Unreadable or unexpected frames become Ignore, while a cancel whose job id does not fit becomes
 * RefusedId. Nothing is kept between calls: topic, join state and backoff come from the caller.
 */
#include "realtime/protocol/protocol.hpp"

#include <algorithm>
#include <array>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <optional>
#include <string>

#include "common/outside_id.hpp"
#include "json/json.hpp"

namespace tavrel::realtime {
namespace {

// The search resumes behind the inserted text, so replacements are not replaced again. An empty
// `from` would loop forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The members of a frame that its classification reads, taken straight from the parser's
// events instead of from a built document: a frame is read on every broadcast, and the document
// would cost more than the rest of the frame's road to the engine. The fields are what the
// parsed object would give: the last of a repeated key wins (a repeat clears what the earlier
// one gave), a member of another type counts as absent, and nesting beyond the JSON depth
// limit (json::kMaxDepth), like any invalid JSON, makes the frame unreadable.
class FrameFields {
 public:
  using Json = json::Json;

  bool root_object = false;
  std::optional<std::string> topic, event;  // the frame's own
  bool payload_object = false;              // "payload" is an object
  std::optional<std::string> status, payload_event;
  bool inner_object = false;  // "payload" of the payload is an object
  std::optional<std::string> job_id;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
  bool binary(Json::binary_t&) { return scalar(); }
  bool string(Json::string_t& value) {
    // `pending_` must be read before scalar() clears it. A string under a key that is not a text
    // field, or inside an array, finds no field and is dropped.
    if (std::optional<std::string>* field = text_field(pending_)) *field = std::move(value);
    return scalar();
  }
  // The kind of object follows from the key before it. An object given for a text member such as
  // "topic" opens as Other, and the field stays empty because key() has cleared it.
  bool start_object(std::size_t) {
    Object at = Object::Other;
    if (depth_ == 0) {
      at = Object::Root;
      root_object = true;
    } else if (pending_ == Member::Payload) {
      at = Object::Payload;
      payload_object = true;
    } else if (pending_ == Member::Inner) {
      at = Object::Inner;
      inner_object = true;
    }
    return open(at);
  }
  bool start_array(std::size_t) { return open(Object::Other); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Clearing at the key, before the value is known, is what makes the last repeat win. After
  // {"payload":{"event":"cancel"},"payload":3} `payload_object` is false and `payload_event` is
  // empty.
  bool key(Json::string_t& name) {
    pending_ = member(name);
    switch (pending_) {
      case Member::Payload:
        payload_object = false;
        status.reset();
        payload_event.reset();
        // The inner object is part of the payload, so a repeated outer payload has to clear it as
        // well.
        [[fallthrough]];
      case Member::Inner:
        inner_object = false;
        job_id.reset();
        break;
      default:
        if (std::optional<std::string>* field = text_field(pending_)) field->reset();
        break;
    }
    return true;
  }
  // Returning false makes sax_parse report failure through its result instead of an exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Object is the kind of an open container, with arrays counted as Other; Member is the key whose
  // value is expected next.
  enum class Object : unsigned char { Root, Payload, Inner, Other };
  enum class Member { None, Topic, Event, Payload, Status, PayloadEvent, Inner, JobId };

  // The same name means different things at different levels: "event" is Event in the root but
  // PayloadEvent in the payload. The innermost open container decides, and below Other nothing is
  // recognised.
  Member member(const std::string& name) const {
    switch (depth_ == 0 ? Object::Other : objects_[depth_ - 1]) {
      case Object::Root:
        if (name == "topic") return Member::Topic;
        if (name == "event") return Member::Event;
        if (name == "payload") return Member::Payload;
        break;
      case Object::Payload:
        if (name == "status") return Member::Status;
        if (name == "event") return Member::PayloadEvent;
        if (name == "payload") return Member::Inner;
        break;
      case Object::Inner:
        if (name == "job_id") return Member::JobId;
        break;
      case Object::Other:
        break;
    }
    return Member::None;
  }
  // Null for the members that are objects and for None, so callers must check before they write.
  std::optional<std::string>* text_field(Member m) {
    switch (m) {
      case Member::Topic:
        return &topic;
      case Member::Event:
        return &event;
      case Member::Status:
        return &status;
      case Member::PayloadEvent:
        return &payload_event;
      case Member::JobId:
        return &job_id;
      default:
        return nullptr;
    }
  }
  // A key applies to one value only, so it is forgotten as soon as that value has been seen.
  bool scalar() {
    pending_ = Member::None;
    return true;
  }
  bool open(Object at) {
    // Checked before the write, which keeps the index inside `objects_`. Returning false stops the
    // parser and makes the frame unreadable.
    if (depth_ >= json::kMaxDepth) return false;
    objects_[depth_++] = at;
    // Without this, "topic":["x"] would store "x" as the topic, because array elements arrive
    // without a key of their own.
    pending_ = Member::None;
    return true;
  }
  // The parser reports an end only after the matching start, so `depth_` does not fall below zero.
  bool close() {
    --depth_;
    pending_ = Member::None;
    return true;
  }

  // A stack of the open containers: the first `depth_` entries are in use, the last of them being
  // the innermost.
  std::array<Object, json::kMaxDepth> objects_{};
  int depth_ = 0;
  Member pending_ = Member::None;
};

FrameAction classify_broadcast(const FrameFields& frame) {
  // A payload of another type or without a text event carries no signal.
  if (!frame.payload_object || !frame.payload_event) return Ignore{};
  const std::string& event = *frame.payload_event;
  if (event == "jobs") return RealtimeSignal::jobs();
  if (event == "revoked") return RealtimeSignal::revoked();
  if (event == "cancel") {
    if (!frame.inner_object || !frame.job_id) return Ignore{};
    // The refusal carries only the length of the id, not its text.
    if (!outside_id_fits(*frame.job_id)) return RefusedId{frame.job_id->size()};
    return RealtimeSignal::cancel(*frame.job_id);
  }
  return Ignore{};
}

}  // namespace

std::string socket_url(std::string_view url, std::string_view key) {
  std::string base(url);
  // Every occurrence, not only the scheme: a base gives the socket address every agent makes of it.
  replace_all(base, "https://", "wss://");
  replace_all(base, "http://", "ws://");
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Encoding all but the unreserved characters keeps a "&" or "+" in the key from changing the
  // query.
  return base + "/realtime/v1/websocket?apikey=" +
         boost::urls::encode(key, boost::urls::unreserved_chars) + "&vsn=1.0.0";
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

// The "phoenix" topic differs from the channel's, so replies sent on it are dropped by the topic
// check in classify_text_frame.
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
  FrameFields frame;
  // A frame that breaks off halfway may already have filled some fields; they are discarded with
  // it. A root that is an array or a plain value parses but leaves `root_object` false.
  if (!json::Json::sax_parse(text.begin(), text.end(), &frame) || !frame.root_object) {
    return Ignore{};
  }
  if (!frame.topic || *frame.topic != channel_topic || !frame.event) return Ignore{};
  const std::string& event = *frame.event;

  if (event == "phx_reply") {
    // Once joined, replies have nothing left to confirm.
    if (joined) return Ignore{};
    if (frame.payload_object && frame.status && *frame.status == "ok") return ConfirmJoin{};
    return Ignore{};
  }
  if (event == "phx_close" || event == "phx_error") return ClosedByServer{};
  if (event == "broadcast") return classify_broadcast(frame);
  return Ignore{};
}

std::chrono::milliseconds reconnect_wait(std::chrono::milliseconds backoff,
                                         std::chrono::milliseconds jitter, std::uint64_t random) {
  // This also keeps zero out of the modulo below. With backoff 2000 ms, jitter 500 and random 1203
  // the wait is 2203 ms.
  if (jitter.count() <= 0) return backoff;
  return backoff + std::chrono::milliseconds(random % static_cast<std::uint64_t>(jitter.count()));
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff,
                                       std::chrono::milliseconds max) {
  // The cap applies after doubling: 20000 ms with a maximum of 30000 gives 30000.
  return std::min(backoff * 2, max);
}

}  // namespace tavrel::realtime
