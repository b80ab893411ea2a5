#pragma once

// The pairing calls of the agent API, the records with which the backend hands over a paired
// account, and the session of the authentication service's token grants.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "api/api_error.hpp"
#include "api/http_client.hpp"
#include "api/records.hpp"
#include "common/result.hpp"
#include "json/json.hpp"

namespace tavrel::api {

// One paired account as the backend hands it over ("/pair/direct", "/pair/code" and the
// "paired" state of "/pair/collect").
struct PairingResult {
  std::string computer_id;
  std::string computer_name;
  std::string device_token;
  RealtimeConfig realtime;
  std::optional<std::string> email;
  friend bool operator==(const PairingResult&, const PairingResult&) = default;
};
Result<PairingResult> read_pairing_result(const json::Json& value);

// The reply of the QR pairing poll, told apart by its member "state".
struct PairingPoll {
  enum class State { kWaiting, kExpired, kUnknown, kCollected, kPaired };
  State state = State::kWaiting;
  std::optional<PairingResult> result;  // set for kPaired only
  friend bool operator==(const PairingPoll&, const PairingPoll&) = default;
};
// The variant of a "state" value: one of the five lower-case texts, exactly.
Result<PairingPoll::State> pairing_poll_tag(const json::Json& state);
Result<PairingPoll> read_pairing_poll(const json::Json& value);

// The reply of "/pair/start". `poll_secret` is a secret: never log or show it.
struct PairingStart {
  std::string code;
  std::string poll_secret;
  std::string expires_at;
  std::string qr;
  friend bool operator==(const PairingStart&, const PairingStart&) = default;
};
Result<PairingStart> read_pairing_start(const json::Json& value);

// The reply of "/pair/session", cached between code attempts. The secret is never logged.
struct PairingSession {
  std::string session_id;
  std::string session_secret;
  std::string expires_at;
  std::uint32_t max_attempts = 0;
  friend bool operator==(const PairingSession&, const PairingSession&) = default;
};
Result<PairingSession> read_pairing_session(const json::Json& value);

// The reply of a token grant of the authentication service. The access token is a secret.
struct Session {
  std::string access_token;
  std::optional<json::Json> user;
  friend bool operator==(const Session&, const Session&) = default;
};
// Decodes a token grant's reply text: unknown members ignored, a missing `access_token`
// fails, `access_token` or `user` given twice fails ("duplicate field `user`").
Result<Session> parse_session(std::string_view text);
// A grant reply whose status the caller found to be 2xx. Its failure is the HTTP client's kind:
// "error decoding response body for url ({url})", with the decoder's text as the cause.
Result<Session> read_session_reply(const HttpResponse& reply, std::string_view url);
// The "email" string of the session's `user` object, if any.
std::optional<std::string> user_email(const Session& session);

// POST "/pair/direct" with the signed-in user's access token as bearer, on a client without a
// device token; body {"device": ..., "name": name or null}.
ApiTask<PairingResult> pair_direct(const ApiClient& client, std::string access_token,
                                   const DeviceInfo& device, std::optional<std::string> name);

// POST `path` with `body`, the 2xx reply read as a PairingResult.
ApiTask<PairingResult> request_pairing_result(const ApiClient& client, std::string path,
                                              json::Json body,
                                              std::optional<std::string> bearer = std::nullopt);

// POST "/pair/start" with {"device": ...}.
ApiTask<PairingStart> pair_start(const ApiClient& client, const DeviceInfo& device);
// POST "/pair/collect" with {"poll_secret": ...}.
ApiTask<PairingPoll> pair_collect(const ApiClient& client, std::string poll_secret);
// POST "/pair/session" with {}.
ApiTask<PairingSession> pair_session(const ApiClient& client);
// POST "/pair/code" with code, device, name (or null), session_id and session_secret.
ApiTask<PairingResult> pair_code(const ApiClient& client, const PairingSession& session,
                                 std::string code, std::optional<std::string> name,
                                 const DeviceInfo& device);
// POST "/unpair" with {} and the account's device token as bearer; the caller drops the outcome.
ApiTask<void> unpair(const ApiClient& client, std::string device_token);

}  // namespace tavrel::api

namespace tavrel::json {
template <>
struct Reader<api::PairingResult> {
  static Result<api::PairingResult> read(const Json& v) { return api::read_pairing_result(v); }
};
}  // namespace tavrel::json
