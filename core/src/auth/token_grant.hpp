#pragma once

// The two token grants of the authentication service: the PKCE code exchange of the browser
// sign-in and the password grant. Each runs on an HTTP client of its own, bounded like the
// agent API (15 s to connect, 60 s in all), so that a stalled service cannot hang a sign-in.

#include <chrono>
#include <string>
#include <string_view>

#include "api/pairing.hpp"
#include "async/runtime.hpp"
#include "common/result.hpp"

namespace tavrel::auth {

struct GrantLimits {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{60'000};
};

// "{supabase_url}/auth/v1/token?grant_type={grant}", nothing trimmed.
std::string token_url(std::string_view supabase_url, std::string_view grant);

// POST {"auth_code", "code_verifier"} to the PKCE grant with the "apikey" header only.
// Failures: the HTTP client's text when nothing came back; translate("Giriş doğrulanamadı.")
// for any status outside 200 to 299 (the body is not read); the reply's decoding failure.
async::Task<Result<api::Session>> exchange_code(std::string supabase_url, std::string anon_key,
                                                std::string code, std::string verifier,
                                                GrantLimits limits = {});

// POST {"email", "password"} to the password grant, the e-mail trimmed of white space at both
// ends, the password as given. Failures as above, with translate("E-posta veya şifre hatalı.")
// for a refusal.
async::Task<Result<api::Session>> password_grant(std::string supabase_url, std::string anon_key,
                                                 std::string email, std::string password,
                                                 GrantLimits limits = {});

}  // namespace tavrel::auth
