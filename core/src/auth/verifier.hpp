#pragma once

// The PKCE code verifier of the browser sign-in: the one-time secret that only the token
// exchange ever sees. Never store, log or show it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tavrel::auth {

// The 66 unreserved characters a verifier is made of, index 0 to 65.
inline constexpr std::string_view kVerifierAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
inline constexpr std::size_t kVerifierLength = 64;

// Maps one uniform 64-bit draw to an alphabet index without bias: the high half of v × 66,
// unless the low half falls into the uneven remainder (66 × 2^57 or more), when the draw is
// discarded (none). Every index keeps exactly 2^57 values of v.
std::optional<std::uint8_t> verifier_pick(std::uint64_t v);

// 64 characters, each uniform over the alphabet, from the operating system's cryptographically
// secure generator (OpenSSL's DRBG, reseeded from the OS).
std::string new_code_verifier();

// base64url without padding of the SHA-256 of the verifier: 43 characters.
std::string pkce_challenge(std::string_view verifier);

// The failure of a sign-in whose browser came back without a code.
Error sign_in_cancelled_error();

}  // namespace tavrel::auth
