/*
 * Makes the PKCE verifier and the challenge derived from it. Random 64-bit draws are mapped to
 * alphabet indexes, with some discarded to keep the choice even, until 64 characters are
 * collected; the challenge is their hash in URL-safe text. It also supplies the error for a
 * cancelled sign-in.
 */
#include "auth/verifier.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "i18n/translate.hpp"

namespace tavrel::auth {

namespace {

// Draws in blocks: a verifier takes about 124 draws.
class SecureDraws {
 public:
  // The draws determine the verifier, so they are wiped in a way the compiler may not drop.
  ~SecureDraws() { OPENSSL_cleanse(block_.data(), sizeof block_); }
  std::uint64_t next() {
    if (used_ == block_.size()) {
      // OpenSSL's generator only fails when the OS gives it no entropy at all; a verifier
      // made of anything weaker would be worse than no sign-in.
      if (RAND_bytes(reinterpret_cast<unsigned char*>(block_.data()), sizeof block_) != 1) {
        std::abort();
      }
      used_ = 0;
    }
    return block_[used_++];
  }

 private:
  std::array<std::uint64_t, 128> block_{};
  // Starts at the end, so the first next() fills the block before reading it.
  std::size_t used_ = block_.size();
};

}  // namespace

std::optional<std::uint8_t> verifier_pick(std::uint64_t v) {
  // This is 2^63 + 2^58, so about 48% of draws are discarded. A draw of 2^63 gives high half 33
  // and low half 0, hence index 33, "h"; a draw of 2^57 gives a low half equal to the limit and is
  // discarded.
  constexpr std::uint64_t kLimit = std::uint64_t{66} << 57;
  const unsigned __int128 product = static_cast<unsigned __int128>(v) * 66u;
  const auto low = static_cast<std::uint64_t>(product);
  if (low >= kLimit) return std::nullopt;
  return static_cast<std::uint8_t>(product >> 64);
}

std::string new_code_verifier() {
  SecureDraws draws;
  std::string out;
  out.reserve(kVerifierLength);
  while (out.size() < kVerifierLength) {
    if (auto index = verifier_pick(draws.next())) out.push_back(kVerifierAlphabet[*index]);
  }
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
  // The 32 digest bytes encode to 44 characters, the last one "=", plus a terminating NUL that `n`
  // leaves out; 43 remain.
  const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
  std::string out(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Error sign_in_cancelled_error() {
  return Error(i18n::translate("Giriş iptal edildi."));
}

}  // namespace tavrel::auth
