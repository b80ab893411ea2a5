/*
 * Turns the backend's pairing and session JSON into typed results, and sends the requests that
 * yield the pairing ones. The readers hold no state: each takes parsed JSON, or the reply text for
 * a session, and returns either a filled record or an error naming what did not fit. The request
 * coroutines build a JSON body, POST it through the caller's ApiClient and, except for unpairing,
 * hand it the matching reader. Pairing ends in a PairingResult by three ways: directly with an
 * access token, by start and then collect with the poll secret, or by a code sent with the id and
 * secret of a session opened before.
 */
#include "api/pairing.hpp"

#include <span>

#include "api/device_token.hpp"

namespace tavrel::api {

namespace {

// Serves replies that are a bare result. read_pairing_poll keeps its own list of the same members,
// differing in how `realtime` is read, so a member added here has to be added there too.
void pairing_result_fields(json::RecordReader& r, PairingResult& p) {
  r.required("computer_id", p.computer_id);
  r.required("computer_name", p.computer_name);
  r.required_with("device_token", p.device_token, read_device_token);
  r.required("realtime", p.realtime);
  r.optional("email", p.email);
}

}  // namespace

Result<PairingResult> read_pairing_result(const json::Json& value) {
  return json::read_record<PairingResult>(value, "PairingResult", pairing_result_fields);
}

// Matches the text exactly, case included: "paired" gives kPaired, while "Paired" fails as an
// unknown variant. The list in that failure repeats the names tested above it, so a new state goes
// in both places.
Result<PairingPoll::State> pairing_poll_tag(const json::Json& state) {
  using S = PairingPoll::State;
  if (!state.is_string()) return Fail(json::invalid_type(state, "variant identifier"));
  const auto& text = state.get_ref<const std::string&>();
  if (text == "waiting") return S::kWaiting;
  if (text == "expired") return S::kExpired;
  if (text == "unknown") return S::kUnknown;
  if (text == "collected") return S::kCollected;
  if (text == "paired") return S::kPaired;
  return Fail(
      json::unknown_variant(text, {"waiting", "expired", "unknown", "collected", "paired"}));
}

// The tag is settled before any other member is looked at, so a bad `state` is reported ahead of a
// bad result. Only kPaired fills `result`: {"state":"waiting","email":"x"} succeeds as kWaiting
// with `email` unread.
Result<PairingPoll> read_pairing_poll(const json::Json& value) {
  if (!value.is_object()) {
    return Fail(json::invalid_type(value, "internally tagged enum PairingPoll"));
  }
  auto state = value.find("state");
  if (state == value.end()) return Fail("missing field `state`");
  auto tag = pairing_poll_tag(*state);
  if (!tag) return Fail(std::move(tag).error());
  PairingPoll poll;
  poll.state = *tag;
  if (poll.state == PairingPoll::State::kPaired) {
    // The result's members sit beside "state"; its realtime is read from the buffered map.
    auto result = json::read_record<PairingResult>(
        value, "PairingResult", [](json::RecordReader& r, PairingResult& p) {
          r.required("computer_id", p.computer_id);
          r.required("computer_name", p.computer_name);
          r.required_with("device_token", p.device_token, read_device_token);
          r.required_with("realtime", p.realtime, realtime_config_from_map);
          r.optional("email", p.email);
        });
    if (!result) return Fail(std::move(result).error());
    poll.result = std::move(result).value();
  }
  return poll;
}

Result<PairingStart> read_pairing_start(const json::Json& value) {
  return json::read_record<PairingStart>(value, "PairingStart",
                                         [](json::RecordReader& r, PairingStart& s) {
                                           r.required("code", s.code);
                                           r.required("poll_secret", s.poll_secret);
                                           r.required("expires_at", s.expires_at);
                                           r.required("qr", s.qr);
                                         });
}

Result<PairingSession> read_pairing_session(const json::Json& value) {
  return json::read_record<PairingSession>(value, "PairingSession",
                                           [](json::RecordReader& r, PairingSession& s) {
                                             r.required("session_id", s.session_id);
                                             r.required("session_secret", s.session_secret);
                                             r.required("expires_at", s.expires_at);
                                             r.required("max_attempts", s.max_attempts);
                                           });
}

Result<Session> parse_session(std::string_view text) {
  // Only the session's own members may not repeat; unknown ones are skipped whatever they hold.
  auto parsed =
      json::parse_checking_keys(text, [](std::span<const std::string> path, std::string_view key) {
        // An empty path means the top level. Two `access_token` keys there are refused, but
        // {"user":{"user":1,"user":2}} passes, as the inner keys have a path that is not empty.
        return path.empty() && (key == "access_token" || key == "user");
      });
  if (!parsed) return Fail(std::move(parsed).error());
  json::Json value = std::move(parsed).value();
  // `user` may be as large as the reply: it is moved out of the parsed value, not copied.
  json::Json* user = nullptr;
  // The reader only notes where `user` sits. The move waits until the whole record has been read,
  // so `value` stays intact while the reader is still using it.
  auto session =
      json::read_record<Session>(value, "Session", [&user](json::RecordReader& r, Session& s) {
        r.required("access_token", s.access_token);
        r.optional_with("user", s.user, [&](const json::Json& v) -> Result<json::Json> {
          user = const_cast<json::Json*>(&v);  // a member of `value`, which is ours
          return json::Json();
        });
      });
  if (!session) return session;
  // `user` points into `value`, so this has to happen before `value` goes out of scope. It stays
  // null when the reply had no `user` to read, and the field is then left as the reader set it.
  if (user != nullptr) session->user = std::move(*user);
  return session;
}

// Keeps the parse error as the cause beneath a line naming the URL. `reply.status` is not
// consulted, so telling a refusal from a session is up to the caller.
Result<Session> read_session_reply(const HttpResponse& reply, std::string_view url) {
  auto session = parse_session(reply.body);
  if (!session) {
    return Fail(Error("error decoding response body for url (" + std::string(url) + ")",
                      std::move(session).error()));
  }
  return session;
}

// `user` is kept as raw JSON of whatever shape came, so each level is tested. A missing or
// non-string email gives nullopt rather than an error, while an empty string is returned as it is.
std::optional<std::string> user_email(const Session& session) {
  if (!session.user || !session.user->is_object()) return std::nullopt;
  auto email = session.user->find("email");
  if (email == session.user->end() || !email->is_string()) return std::nullopt;
  return email->get<std::string>();
}

// The strings and the body are taken by value so that the coroutine owns them across the await.
// `client` is only a reference and must outlive the task.
ApiTask<PairingResult> request_pairing_result(const ApiClient& client, std::string path,
                                              json::Json body, std::optional<std::string> bearer) {
  co_return co_await client.request_as<PairingResult>("POST", std::move(path), std::move(body),
                                                      std::move(bearer), read_pairing_result);
}

// The access token travels as the bearer, not in the body. Without a name the body still has the
// member, as "name": null.
ApiTask<PairingResult> pair_direct(const ApiClient& client, std::string access_token,
                                   const DeviceInfo& device, std::optional<std::string> name) {
  json::Json body = {{"device", device_info_to_value(device)},
                     {"name", name ? json::Json(*name) : json::Json(nullptr)}};
  co_return co_await request_pairing_result(client, "/pair/direct", std::move(body),
                                            std::move(access_token));
}

ApiTask<PairingStart> pair_start(const ApiClient& client, const DeviceInfo& device) {
  json::Json body = {{"device", device_info_to_value(device)}};
  co_return co_await client.request_as<PairingStart>("POST", "/pair/start", std::move(body),
                                                     std::nullopt, read_pairing_start);
}

// Asks once and does not loop. "waiting" and "expired" come back as successful polls, so the
// caller decides on `state` whether to ask again.
ApiTask<PairingPoll> pair_collect(const ApiClient& client, std::string poll_secret) {
  json::Json body = {{"poll_secret", std::move(poll_secret)}};
  co_return co_await client.request_as<PairingPoll>("POST", "/pair/collect", std::move(body),
                                                    std::nullopt, read_pairing_poll);
}

ApiTask<PairingSession> pair_session(const ApiClient& client) {
  co_return co_await client.request_as<PairingSession>(
      "POST", "/pair/session", json::Json::object(), std::nullopt, read_pairing_session);
}

// `session` comes from pair_session. Its id and secret go in the body beside the code, and no
// bearer is passed.
ApiTask<PairingResult> pair_code(const ApiClient& client, const PairingSession& session,
                                 std::string code, std::optional<std::string> name,
                                 const DeviceInfo& device) {
  json::Json body = {{"code", std::move(code)},
                     {"device", device_info_to_value(device)},
                     {"name", name ? json::Json(*name) : json::Json(nullptr)},
                     {"session_id", session.session_id},
                     {"session_secret", session.session_secret}};
  co_return co_await request_pairing_result(client, "/pair/code", std::move(body));
}

// The device token is the bearer and so tells which device is meant; the body is an empty object.
// Whatever a successful reply holds is dropped.
ApiTask<void> unpair(const ApiClient& client, std::string device_token) {
  auto reply =
      co_await client.request("POST", "/unpair", json::Json::object(), std::move(device_token));
  if (!reply) co_return Fail(std::move(reply).error());
  co_return Result<void, ApiError>();
}

}  // namespace tavrel::api
