/*
 * Prepares a PKCE sign-in and later completes it. Preparation binds the listener first, because
 * its port goes into the redirect address, then puts the verifier's challenge in the authorize URL
 * and keeps the verifier itself in PendingSignIn. After the caller has opened that URL, finish()
 * races the callback against a time limit and trades the code and verifier for a session.
 */
#include "auth/provider_sign_in.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <variant>

#include "async/runtime.hpp"
#include "auth/verifier.hpp"
#include "i18n/translate.hpp"

namespace tavrel::auth {

namespace asio = boost::asio;

namespace {

// What a form value keeps as it stands; a space becomes "+", every other byte "%XX".
constexpr boost::urls::grammar::lut_chars kFormKept =
    boost::urls::grammar::lut_chars(boost::urls::grammar::alnum_chars) + "*-._";

}  // namespace

// For example, "a b/c" becomes "a+b%2Fc".
std::string form_urlencode(std::string_view value) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(value, kFormKept, opts);
}

Result<std::string> build_authorize_url(std::string_view supabase_url, std::string_view provider,
                                        std::uint16_t port, std::string_view challenge) {
  const std::string base = std::string(supabase_url) + "/auth/v1/authorize";
  // The parse result is a view into `base`, which must therefore live until `url` copies it below.
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return Fail("invalid URL: " + parsed.error().message());
  const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  const std::string query =
      "provider=" + form_urlencode(provider) + "&redirect_to=" + form_urlencode(redirect) +
      "&code_challenge=" + form_urlencode(challenge) + "&code_challenge_method=s256";
  boost::urls::url url(*parsed);
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

Result<PendingSignIn> start_provider_sign_in(const asio::any_io_executor& executor,
                                             const api::BackendConfig& config,
                                             std::string_view provider, SignInLimits limits) {
  // The comparison is case-sensitive: "Google" is refused.
  if (provider != "google" && provider != "apple") return Fail("unsupported provider");
  auto listener = LoopbackListener::open(executor);
  if (!listener) return Fail(std::move(listener).error());
  // The same verifier must give the challenge here and go to the exchange later, so it is moved
  // into the result only after the challenge is computed.
  std::string verifier = new_code_verifier();
  auto url = build_authorize_url(config.supabase_url, provider, listener->port(),
                                 pkce_challenge(verifier));
  if (!url) return Fail(std::move(url).error());
  return PendingSignIn(std::move(listener).value(), std::move(url).value(), std::move(verifier),
                       config, limits);
}

// A coroutine member holds just a pointer to its object, so the state is moved into the frame
// before the first wait; references such as self.listener_ then stay valid throughout.
async::Task<Result<api::Session>> PendingSignIn::finish() && {
  using namespace asio::experimental::awaitable_operators;
  // Taken over so that the listener closes when the sign-in ends, whichever way.
  PendingSignIn self = std::move(*this);
  // The first to finish wins; the other is cancelled, which closes a connection being served
  // without an answer.
  auto outcome = co_await (wait_for_callback(self.listener_, self.limits_.connection) ||
                           async::sleep(self.limits_.callback_wait));
  // The port is released before the exchange, which has time limits of its own.
  self.listener_.close();
  // Index 1 means the sleep won. A failure from wait_for_callback is an ordinary value at index 0,
  // so it also ends the race and is passed on below.
  if (outcome.index() == 1) co_return Fail(Error(i18n::translate("Giriş zaman aşımına uğradı.")));
  auto code = std::get<0>(std::move(outcome));
  if (!code) co_return Fail(std::move(code).error());
  co_return co_await exchange_code(self.config_.supabase_url, self.config_.anon_key,
                                   std::move(code).value(), std::move(self.verifier_),
                                   self.limits_.exchange);
}

}  // namespace tavrel::auth
