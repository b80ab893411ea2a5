#pragma once

// The authentication service's endpoints on a FakeBackend: the authorize page (which sends the
// browser straight back to redirect_to with a code, as after a successful sign-in) and the
// token grants. The PKCE grant accepts a code only with the verifier whose S256 challenge the
// authorize request carried.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/fake_backend.hpp"

namespace tavrel::test {

class FakeAuth {
 public:
  struct Options {
    std::string anon_key = "test-anon-key";
    // What a successful grant answers with.
    json::Json session = {{"access_token", "user-access-token"},
                          {"user", {{"email", "user@example.com"}}}};
    // The password grant's one account.
    std::string email = "user@example.com";
    std::string password = "secret password";
    // The code the authorize page hands out; "" sends the browser back with ?error=.
    std::string code = "auth-code-1";
  };

  // Installs the routes under "/auth/v1" of `backend`; the FakeAuth must outlive its use.
  FakeAuth(FakeBackend& backend, Options options);
  explicit FakeAuth(FakeBackend& backend) : FakeAuth(backend, Options{}) {}

  // The challenges the authorize page was given, per code it handed out.
  std::map<std::string, std::string> challenges() const;

 private:
  Reply authorize(const Request& request);
  Reply token(const Request& request);

  Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> challenge_of_code_;
};

// The query's value of `name` (form-decoded), for the fixtures.
std::optional<std::string> query_value(const std::string& query, const std::string& name);

// S256 of a verifier: base64url without padding of its SHA-256.
std::string s256(const std::string& verifier);

}  // namespace tavrel::test
