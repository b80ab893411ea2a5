/*
 * Answers the pairing routes with handlers installed on a FakeBackend, all working on one shared
 * State. The start and session handlers number what they hand out, so a test can predict each
 * code, secret and id. The collect handler plays back states a test has queued, and the code
 * handler charges wrong codes against a session opened earlier by the session handler. Test thread
 * and server thread meet at the State's mutex, while the options stay constant and need no lock.
 */
#include "support/fake_pairing.hpp"

namespace tavrel::test {

namespace {

// The code is written into `extra` last, so it wins over an "error" key already there. For
// example, invalid_code with {"attempts_left": 2} becomes one object holding both keys.
Reply error_reply(int status, const std::string& code, json::Json extra = json::Json::object()) {
  extra["error"] = code;
  return Reply::json(extra, status);
}

// The object check comes first because a body that is not JSON arrives here as null.
bool has_device(const json::Json& body) {
  return body.is_object() && body.contains("device") && body["device"].is_object();
}

}  // namespace

struct FakePairing::State {
  explicit State(Options o) : options(std::move(o)) {}

  Reply start(const Request& request);
  Reply collect(const Request& request);
  Reply session(const Request& request);
  Reply code(const Request& request);
  Reply direct(const Request& request);

  const Options options;
  // Guards the counters and maps below, which the handlers change while a test queues states or
  // reads the session count.
  std::mutex mutex_;
  int starts_ = 0;
  std::map<std::string, std::deque<std::string>> collect_states_;
  std::map<std::string, std::uint32_t> attempts_;  // open sessions: id -> attempts left
  int sessions_ = 0;
};

json::Json pairing_result_json(const std::string& computer_id, std::optional<std::string> email) {
  json::Json result = {
      {"computer_id", computer_id},
      {"computer_name", "PC " + computer_id},
      {"device_token", "token-" + computer_id},
      {"realtime", {{"url", "ws://127.0.0.1:9/socket"}, {"key", "rt-key"}, {"topic", "t"}}},
  };
  // The key is left out altogether without an email, rather than sent as null.
  if (email) result["email"] = *email;
  return result;
}

FakePairing::FakePairing(FakeBackend& backend, Options options)
    : state_(std::make_shared<State>(std::move(options))) {
  // The handlers capture this copy instead of `this`, so each holds its own share of the State.
  auto s = state_;
  backend.on_api("POST", "/pair/start", [s](const Request& r) { return s->start(r); });
  backend.on_api("POST", "/pair/collect", [s](const Request& r) { return s->collect(r); });
  backend.on_api("POST", "/pair/session", [s](const Request& r) { return s->session(r); });
  backend.on_api("POST", "/pair/code", [s](const Request& r) { return s->code(r); });
  backend.on_api("POST", "/pair/direct", [s](const Request& r) { return s->direct(r); });
  backend.on_api("POST", "/unpair", Reply::json(json::Json::object()));
}

// Adding to a base keeps the code at eight digits: n = 1 gives "10000001" and n = 12 gives
// "10000012".
std::string FakePairing::start_code(int n) {
  return std::to_string(10000000 + n);
}
std::string FakePairing::poll_secret(int n) {
  return "poll-secret-" + std::to_string(n);
}
std::string FakePairing::qr_text(int n) {
  return "tavrel://pair?c=" + std::to_string(n);
}

// The secret need not have been handed out yet, so a test can queue states for poll_secret(1)
// before the first start.
void FakePairing::queue_collect(const std::string& secret, std::string state) {
  std::lock_guard lock(state_->mutex_);
  state_->collect_states_[secret].push_back(std::move(state));
}

// Counts openings, so the number does not fall when a session is used up.
int FakePairing::sessions_opened() const {
  std::lock_guard lock(state_->mutex_);
  return state_->sessions_;
}

Reply FakePairing::State::start(const Request& request) {
  if (!has_device(request.json())) return error_reply(400, "invalid_device");
  std::lock_guard lock(mutex_);
  const int n = ++starts_;
  return Reply::json({{"code", start_code(n)},
                      {"poll_secret", poll_secret(n)},
                      {"expires_at", "2030-01-01T00:10:00Z"},
                      {"qr", qr_text(n)}});
}

Reply FakePairing::State::collect(const Request& request) {
  const json::Json body = request.json();
  if (!body.is_object() || !body.contains("poll_secret") || !body["poll_secret"].is_string()) {
    return error_reply(400, "invalid_request");
  }
  std::string state = "waiting";
  {
    std::lock_guard lock(mutex_);
    // An unknown secret gets an empty queue here and is answered "waiting", not with an error.
    auto& queue = collect_states_[body["poll_secret"].get<std::string>()];
    if (!queue.empty()) {
      state = queue.front();
      // The last entry stays in place to repeat: with "waiting" and "paired" queued, the first
      // call answers "waiting" and each later one "paired".
      if (queue.size() > 1) queue.pop_front();
    }
  }
  json::Json reply = state == "paired" ? pairing_result_json("qr-computer") : json::Json::object();
  reply["state"] = state;
  return Reply::json(reply);
}

Reply FakePairing::State::session(const Request&) {
  std::lock_guard lock(mutex_);
  const std::string id = "session-" + std::to_string(++sessions_);
  attempts_[id] = options.max_attempts;
  return Reply::json({{"session_id", id},
                      {"session_secret", "secret-of-" + id},
                      {"expires_at", "2030-01-01T00:05:00Z"},
                      {"max_attempts", options.max_attempts}});
}

Reply FakePairing::State::code(const Request& request) {
  const json::Json body = request.json();
  if (!body.is_object() || !has_device(body) ||
      !body.value("session_id", json::Json()).is_string() ||
      !body.value("code", json::Json()).is_string()) {
    return error_reply(400, "invalid_request");
  }
  const std::string id = body["session_id"].get<std::string>();
  std::lock_guard lock(mutex_);
  auto it = attempts_.find(id);
  // An unknown id and a wrong secret give the same answer, and neither costs an attempt.
  if (it == attempts_.end() || body.value("session_secret", json::Json()) != "secret-of-" + id) {
    return error_reply(400, "session_invalid");
  }
  if (body["code"] != options.good_code) {
    // With max_attempts 3, wrong codes answer 2, 1 and 0 attempts left. The one that reaches 0
    // also removes the session, so a further try gets session_invalid.
    const std::uint32_t left = --it->second;
    if (left == 0) attempts_.erase(it);
    return error_reply(400, "invalid_code", {{"attempts_left", left}});
  }
  // A right code uses the session up, so it cannot pair twice.
  attempts_.erase(it);
  return Reply::json(pairing_result_json("code-computer"));
}

Reply FakePairing::State::direct(const Request& request) {
  // A missing header is an empty optional, which never equals a string, so it is refused as well.
  // The token is checked before the body: a request wrong in both gets 401.
  if (request.header("authorization") != "Bearer " + options.access_token) {
    return error_reply(401, "invalid_token");
  }
  if (!has_device(request.json())) return error_reply(400, "invalid_device");
  return Reply::json(pairing_result_json("direct-computer", options.direct_email));
}

}  // namespace tavrel::test
