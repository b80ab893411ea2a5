/*
 * Plays a sign-in service for tests through two handlers on a FakeBackend. authorize() stores the
 * request's challenge under the configured code and redirects with that code; token() later takes
 * the code and a verifier, hashes the verifier with s256() and compares the two.
 * challenge_of_code_ links the two requests, and mutex_ guards it because challenges() may be
 * called from another thread than the backend's, on which the handlers run.
 */
#include "support/fake_auth.hpp"

#include <openssl/sha.h>

namespace tavrel::test {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is copied as it stands: "a%2Fb+c" becomes "a/b c", while
// "50%" stays "50%".
std::string form_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string form_encode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: std::isalnum is undefined for negative values, and c >> 4 has to
  // give an index from 0 to 15.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Returns the first match; a name without '=' yields an empty string, a missing one std::nullopt.
// Names are decoded before they are compared.
std::optional<std::string> query_value(const std::string& query, const std::string& name) {
  std::size_t from = 0;
  while (from <= query.size()) {
    std::size_t amp = query.find('&', from);
    if (amp == std::string::npos) amp = query.size();
    const std::string piece = query.substr(from, amp - from);
    const std::size_t eq = piece.find('=');
    if (form_decode(piece.substr(0, eq)) == name) {
      return eq == std::string::npos ? std::string() : form_decode(piece.substr(eq + 1));
    }
    from = amp + 1;
  }
  return std::nullopt;
}

std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char byte : digest) {
    acc = (acc << 8) | byte;
    bits += 8;
    // Fewer than 6 bits are left over from one byte to the next, so bits shifted out of acc at the
    // top have already been written.
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // The digest's 256 bits fill 42 characters and leave 4 bits, which are padded with two zero bits
  // to make the 43rd.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

FakeAuth::FakeAuth(FakeBackend& backend, Options options) : options_(std::move(options)) {
  backend.on(
      "GET", "/auth/v1/authorize",
      std::function<Reply(const Request&)>([this](const Request& r) { return authorize(r); }));
  backend.on("POST", "/auth/v1/token",
             std::function<Reply(const Request&)>([this](const Request& r) { return token(r); }));
}

std::map<std::string, std::string> FakeAuth::challenges() const {
  std::lock_guard lock(mutex_);
  return challenge_of_code_;
}

Reply FakeAuth::authorize(const Request& request) {
  const auto redirect = query_value(request.query, "redirect_to");
  const auto challenge = query_value(request.query, "code_challenge");
  const auto method = query_value(request.query, "code_challenge_method");
  const auto provider = query_value(request.query, "provider");
  if (!redirect || !challenge || method != "s256" || !provider) {
    return Reply::json({{"error", "bad_authorize_request"}}, 400);
  }
  std::string location = *redirect + "?";
  if (options_.code.empty()) {
    location += "error=access_denied";
  } else {
    std::lock_guard lock(mutex_);
    // Every visit hands out the same code, so a second one replaces the challenge of the first.
    challenge_of_code_[options_.code] = *challenge;
    location += "code=" + form_encode(options_.code);
  }
  Reply reply = Reply::empty(302);
  reply.headers.emplace_back("Location", location);
  return reply;
}

Reply FakeAuth::token(const Request& request) {
  if (request.header("apikey") != options_.anon_key) {
    return Reply::json({{"error", "no_api_key"}}, 401);
  }
  const auto grant = query_value(request.query, "grant_type");
  const json::Json body = request.json();
  if (!body.is_object()) return Reply::json({{"error", "bad_json"}}, 400);
  if (grant == "password") {
    if (body.value("email", "") == options_.email &&
        body.value("password", "") == options_.password) {
      return Reply::json(options_.session);
    }
    return Reply::json({{"error", "invalid_grant"}}, 400);
  }
  if (grant == "pkce") {
    const std::string code = body.value("auth_code", "");
    const std::string verifier = body.value("code_verifier", "");
    std::lock_guard lock(mutex_);
    auto it = challenge_of_code_.find(code);
    // A wrong verifier does not use the code up: the entry stays, and the right verifier still
    // succeeds afterwards. Look-up and erase share one lock.
    if (it == challenge_of_code_.end() || s256(verifier) != it->second) {
      return Reply::json({{"error", "invalid_grant"}}, 400);
    }
    challenge_of_code_.erase(it);  // a code is good once
    return Reply::json(options_.session);
  }
  return Reply::json({{"error", "unsupported_grant_type"}}, 400);
}

}  // namespace tavrel::test
