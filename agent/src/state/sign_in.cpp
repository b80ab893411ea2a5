/*
 * Pairs this computer after a sign-in, in two ways that both end in register_account. The password
 * way runs its steps here: a grant yields a session, the session's access token pairs the
 * computer, and the result is registered. The browser way leaves the steps to auth::sign_in_oauth,
 * which calls back through the host class to open the browser, show the window and register. In
 * the password way each failed step returns its message at once, so nothing is registered unless
 * the pairing succeeded.
 */
#include "state/sign_in.hpp"

#include "api/error_text.hpp"
#include "api/pairing.hpp"
#include "auth/oauth_sign_in.hpp"
#include "auth/token_grant.hpp"
#include "common/files.hpp"
#include "state/computer_name.hpp"
#include "state/registration.hpp"

namespace tavrel::agent {

namespace {

// What the browser sign-in needs of the shell and the agent core.
class AgentSignInHost final : public auth::SignInHost {
 public:
  // Holds its own shares of the app and the state, so both stay alive while a sign-in is
  // suspended.
  AgentSignInHost(AppPtr app, SharedPtr shared)
      : app_(std::move(app)), shared_(std::move(shared)) {}

  Status open_external_url(const std::string& url) override { return app_->open_external_url(url); }
  void show_main_window() override { app_->show_main_window(); }
  async::Task<Result<void, std::string>> register_account(api::PairingResult result) override {
    // The namespace is needed: inside the class the bare name finds this member, not the free
    // function that does the work.
    auto registering = agent::register_account(shared_, app_, std::move(result));
    Status registered = co_await std::move(registering);
    // The error is reduced to its message, since the sign-in's result carries text and no error
    // object.
    if (!registered) co_return reject(registered.error().message());
    co_return TextResult();
  }

 private:
  AppPtr app_;
  SharedPtr shared_;
};

// The agent API's own limits bound the grant too, so a stalled service cannot hang the sign-in.
auth::GrantLimits grant_limits(const api::ApiClientOptions& api) {
  return auth::GrantLimits{api.connect_timeout, api.request_timeout};
}

}  // namespace

async::Task<TextResult> sign_in_password(AppPtr app, SharedPtr shared, std::string email,
                                         std::string password, std::optional<std::string> name) {
  // The grant trims the e-mail; the password goes as typed.
  auto session = co_await auth::password_grant(shared->config.supabase_url, shared->config.anon_key,
                                               std::move(email), std::move(password),
                                               grant_limits(shared->timings.api));
  if (!session) co_return reject(api::any_error_message(session.error()));

  // The client is made for this one pairing. The user's access token goes to pair_direct as an
  // argument and is not part of the client's set-up.
  const auto client = api::ApiClient::create(shared->config, std::nullopt, shared->timings.api);
  auto result = co_await api::pair_direct(client, session->access_token, shared->device_info,
                                          clip_computer_name(name));
  if (!result) co_return reject(api::api_error_message(result.error()));
  // Fills in the session's address only where the pairing reply has none. It must come before the
  // result is moved into the registration, whose e-mail later labels the account in notices.
  if (!result->email) result->email = api::user_email(*session);

  auto registering = register_account(shared, app, std::move(result).value());
  Status registered = co_await std::move(registering);
  if (!registered) co_return reject(registered.error().message());
  co_return TextResult();
}

async::Task<TextResult> sign_in_oauth(AppPtr app, SharedPtr shared, std::string provider,
                                      std::optional<std::string> name) {
  // Lives in this coroutine's frame and is lent to the sign-in. Awaiting here, instead of handing
  // back the inner task, keeps the frame and so the host alive until the sign-in has ended.
  AgentSignInHost host(app, shared);
  auth::OAuthSignInOptions options;
  options.api = shared->timings.api;
  co_return co_await auth::sign_in_oauth(host, shared->config, shared->device_info,
                                         std::move(provider), clip_computer_name(name), options);
}

}  // namespace tavrel::agent
