/*
 * Trades credentials for a session with a single POST. Both public grants build their JSON body
 * and refusal text, then share one helper that sends the request, sorts the outcomes and decodes
 * the reply. Strings are taken by value so that they outlive the suspensions.
 */
#include "auth/token_grant.hpp"

#include "common/utf8.hpp"
#include "i18n/translate.hpp"
#include "json/json.hpp"

namespace tavrel::auth {

namespace {

async::Task<Result<api::Session>> grant(std::string url, std::string anon_key, json::Json body,
                                        std::string refusal, GrantLimits limits) {
  api::HttpRequest request;
  request.method = "POST";
  // Copied, not moved: read_session_reply still needs `url` after the request has been sent away.
  request.url = url;
  request.headers = {{"apikey", std::move(anon_key)}, {"Content-Type", "application/json"}};
  request.body = json::write(body);
  request.connect_timeout = limits.connect_timeout;
  request.total_timeout = limits.total_timeout;
  // A client for this grant alone: not the agent-API client, no user agent of the agent's.
  auto http = api::HttpClient::create({});
  auto reply = co_await http->send(std::move(request));
  if (!reply) co_return Fail(std::move(reply).error());
  // A reply of 199, 300 or 401 gives the caller's refusal text, whereas 200 and 204 both go on to
  // decoding.
  if (reply->status < 200 || reply->status > 299) co_return Fail(Error(std::move(refusal)));
  co_return api::read_session_reply(*reply, url);
}

}  // namespace

// The parts are joined without escaping, so `grant` must already be fit for a query, as "pkce" and
// "password" are.
std::string token_url(std::string_view supabase_url, std::string_view grant) {
  return std::string(supabase_url) + "/auth/v1/token?grant_type=" + std::string(grant);
}

async::Task<Result<api::Session>> exchange_code(std::string supabase_url, std::string anon_key,
                                                std::string code, std::string verifier,
                                                GrantLimits limits) {
  // An empty code from the callback is sent as it is; the service decides on it.
  json::Json body = {{"auth_code", std::move(code)}, {"code_verifier", std::move(verifier)}};
  co_return co_await grant(token_url(supabase_url, "pkce"), std::move(anon_key), std::move(body),
                           i18n::translate("Giriş doğrulanamadı."), limits);
}

async::Task<Result<api::Session>> password_grant(std::string supabase_url, std::string anon_key,
                                                 std::string email, std::string password,
                                                 GrantLimits limits) {
  // Only the e-mail is trimmed, since white space may be part of a password.
  json::Json body = {{"email", std::string(utf8::trim(email))}, {"password", std::move(password)}};
  co_return co_await grant(token_url(supabase_url, "password"), std::move(anon_key),
                           std::move(body), i18n::translate("E-posta veya şifre hatalı."), limits);
}

}  // namespace tavrel::auth
