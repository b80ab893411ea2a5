#pragma once

// The browser sign-in with PKCE: prepare (provider check, loopback listener, verifier and
// challenge, authorize URL), let the caller open the browser, then wait for the browser's return
// and exchange the code for a session.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/backend_config.hpp"
#include "api/pairing.hpp"
#include "async/runtime.hpp"
#include "auth/loopback.hpp"
#include "auth/token_grant.hpp"
#include "common/result.hpp"

namespace tavrel::auth {

struct SignInLimits {
  std::chrono::milliseconds callback_wait{300'000};
  // Each connection to the listener: its one read and its answer.
  std::chrono::milliseconds connection{10'000};
  GrantLimits exchange;
};

// application/x-www-form-urlencoded serialisation of one value: ASCII letters, digits and
// "*-._" kept, space as "+", every other byte percent-encoded.
std::string form_urlencode(std::string_view value);

// "{supabase_url}/auth/v1/authorize" parsed as a URL, with the query provider, redirect_to
// ("http://127.0.0.1:{port}/callback"), code_challenge and code_challenge_method "s256".
// Fails with the URL parser's text.
Result<std::string> build_authorize_url(std::string_view supabase_url, std::string_view provider,
                                        std::uint16_t port, std::string_view challenge);

// The sign-in between its two steps. Its listener is closed when it is destroyed.
class PendingSignIn {
 public:
  const std::string& authorize_url() const { return authorize_url_; }
  std::uint16_t port() const { return listener_.port(); }

  // Waits for the browser's return within `limits.callback_wait` from now
  // (translate("Giriş zaman aşımına uğradı.") when it passes), then exchanges the code.
  async::Task<Result<api::Session>> finish() &&;

 private:
  friend Result<PendingSignIn> start_provider_sign_in(const boost::asio::any_io_executor&,
                                                      const api::BackendConfig&, std::string_view,
                                                      SignInLimits);
  PendingSignIn(LoopbackListener listener, std::string authorize_url, std::string verifier,
                api::BackendConfig config, SignInLimits limits)
      : listener_(std::move(listener)),
        authorize_url_(std::move(authorize_url)),
        verifier_(std::move(verifier)),
        config_(std::move(config)),
        limits_(limits) {}

  LoopbackListener listener_;
  std::string authorize_url_;
  std::string verifier_;  // secret: only the code exchange sees it
  api::BackendConfig config_;
  SignInLimits limits_;
};

// provider must be exactly "google" or "apple" ("unsupported provider" otherwise, before
// anything is bound).
Result<PendingSignIn> start_provider_sign_in(const boost::asio::any_io_executor& executor,
                                             const api::BackendConfig& config,
                                             std::string_view provider, SignInLimits limits = {});

}  // namespace tavrel::auth
