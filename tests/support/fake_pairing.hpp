#pragma once

// The agent API's pairing routes on a FakeBackend, with a small backend behind them: QR codes
// handed out by "/pair/start" and collected by "/pair/collect", code-pairing sessions, the
// six-digit code check, direct pairing with a signed-in user's access token, and "/unpair".
// Tests script any route further with FakeBackend::on_api, which replaces these handlers.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "support/fake_backend.hpp"

namespace tavrel::test {

// A "/pair/direct", "/pair/code" or "paired" reply for `computer_id`.
json::Json pairing_result_json(const std::string& computer_id,
                               std::optional<std::string> email = std::nullopt);

class FakePairing {
 public:
  struct Options {
    std::string good_code = "123456";
    std::uint32_t max_attempts = 3;
    // The bearer "/pair/direct" accepts (FakeAuth's default access token).
    std::string access_token = "user-access-token";
    std::optional<std::string> direct_email;  // "email" of the direct pairing's result
  };

  // Installs the six routes under the agent-API prefix.
  FakePairing(FakeBackend& backend, Options options);
  explicit FakePairing(FakeBackend& backend) : FakePairing(backend, Options{}) {}

  // The n-th QR code handed out (1, 2, ...): code "1000000n", poll secret "poll-secret-n",
  // QR text "tavrel://pair?c=n".
  static std::string start_code(int n);
  static std::string poll_secret(int n);
  static std::string qr_text(int n);

  // What "/pair/collect" answers for a secret, in order (the last repeats); "waiting" before
  // anything is queued. A "paired" state gets pairing_result_json("qr-computer") beside it.
  void queue_collect(const std::string& poll_secret, std::string state);

  // The sessions opened so far and the attempts they have left.
  int sessions_opened() const;

 private:
  // Shared with the routes' handlers, which the backend's thread may still run while this
  // object goes away.
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::test
