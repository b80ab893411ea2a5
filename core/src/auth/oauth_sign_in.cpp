/*
 * Takes one browser sign-in from the authorize URL to a stored account. The pending sign-in yields
 * a session, its access token pays for one direct pairing, and the host registers the result. Each
 * step runs only when the one before it succeeded; an earlier failure becomes text and ends the
 * command there.
 */
#include "auth/oauth_sign_in.hpp"

#include <boost/asio/this_coro.hpp>

#include "api/error_text.hpp"

namespace tavrel::auth {

namespace {
// The command's failure is the user's text itself.
Failure<std::string> user_text(std::string text) {
  return {std::move(text)};
}
}  // namespace

// `host` is kept by reference across every suspension, so it must outlive the task; the other
// arguments are held by value.
async::Task<Result<void, std::string>> sign_in_oauth(SignInHost& host, api::BackendConfig config,
                                                     api::DeviceInfo device, std::string provider,
                                                     std::optional<std::string> name,
                                                     OAuthSignInOptions options) {
  auto pending = start_provider_sign_in(co_await boost::asio::this_coro::executor, config, provider,
                                        options.limits);
  if (!pending) co_return user_text(api::any_error_message(pending.error()));

  // The opener's text is shown as it is; the listener closes with `pending`.
  if (auto opened = host.open_external_url(pending->authorize_url()); !opened) {
    co_return user_text(opened.error().message());
  }

  // finish() needs an rvalue and moves the listener and verifier out, so `pending` is spent after
  // this line.
  auto session = co_await std::move(pending).value().finish();
  if (!session) co_return user_text(api::any_error_message(session.error()));

  const api::ApiClient client = api::ApiClient::create(config, std::nullopt, options.api);
  auto result = co_await api::pair_direct(client, session->access_token, device, std::move(name));
  if (!result) co_return user_text(api::api_error_message(result.error()));
  // An e-mail in the pairing result wins; the session's only fills a gap.
  if (!result->email) result->email = api::user_email(*session);

  // Shown before registering, so the window is up even when register_account fails.
  host.show_main_window();
  co_return co_await host.register_account(std::move(result).value());
}

}  // namespace tavrel::auth
