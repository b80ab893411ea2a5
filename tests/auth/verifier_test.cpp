#include "auth/verifier.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include "i18n/strings/compiled_table.hpp"
#include "i18n/translate.hpp"

namespace tavrel::auth {
namespace {

TEST(VerifierPick, RejectsTheUnevenRemainder) {
  constexpr std::uint64_t kLimit = std::uint64_t{66} << 57;
  struct Case {
    std::uint64_t v;
    std::optional<std::uint8_t> want;
  };
  // v × 66 = hi·2^64 + lo; accepted while lo < 66·2^57.
  const Case cases[] = {
      {0, 0},
      {1, 0},
      {kLimit / 66 - 1, 0},         // lo = 66·(2^57 − 1): the last accepted of index 0
      {kLimit / 66, std::nullopt},  // lo = 66·2^57: the first rejected
      {(std::uint64_t{1} << 63) / 33, std::nullopt},
      {std::uint64_t(-1), std::nullopt},  // lo = 2^64 − 66
  };
  for (const auto& c : cases) EXPECT_EQ(verifier_pick(c.v), c.want) << c.v;

  // Per index, exactly 2^57 accepted values: the first value of index k+1 follows the
  // rejected tail of index k.
  for (std::uint64_t k : {0u, 1u, 32u, 64u, 65u}) {
    // The smallest v with hi = k is ceil(k·2^64 / 66).
    const unsigned __int128 start = ((static_cast<unsigned __int128>(k) << 64) + 65) / 66;
    const auto first = static_cast<std::uint64_t>(start);
    EXPECT_EQ(verifier_pick(first), static_cast<std::uint8_t>(k)) << k;
    EXPECT_EQ(verifier_pick(first + (std::uint64_t{1} << 57) - 1), static_cast<std::uint8_t>(k));
    if (k < 65) {
      EXPECT_EQ(verifier_pick(first + (std::uint64_t{1} << 57)), std::nullopt) << k;
    }
  }
}

TEST(NewCodeVerifier, LengthAlphabetAndNoBias) {
  constexpr int kDraws = 10'000;
  std::array<std::uint64_t, 66> seen{};
  std::set<std::string> distinct;
  for (int i = 0; i < kDraws; ++i) {
    const std::string v = new_code_verifier();
    ASSERT_EQ(v.size(), 64u);
    for (char c : v) {
      const auto at = kVerifierAlphabet.find(c);
      ASSERT_NE(at, std::string_view::npos) << v;
      ++seen[at];
    }
    distinct.insert(v);
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kDraws));
  // Chi-square over the 66 characters, 65 degrees of freedom: 140 is far beyond p = 1e-6 for
  // a fair source, while a bias of one character in a hundred shows at once.
  const double expected = 64.0 * kDraws / 66.0;
  double chi2 = 0;
  for (auto n : seen) chi2 += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi2, 140.0);
  for (std::size_t i = 62; i < 66; ++i) {
    EXPECT_NEAR(static_cast<double>(seen[i]), expected, 6 * std::sqrt(expected)) << i;
  }
}

TEST(PkceChallenge, Rfc7636AppendixB) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string c = pkce_challenge(new_code_verifier());
  EXPECT_EQ(c.size(), 43u);
  EXPECT_EQ(c.find_first_of("=+/"), std::string::npos);
}

TEST(SignInCancelledError, InTheInstalledLanguage) {
  EXPECT_EQ(sign_in_cancelled_error().message(), "Giriş iptal edildi.");
  i18n::install_translations(i18n::parse_translations(i18n::compiled_strings_json()), "fr");
  EXPECT_EQ(sign_in_cancelled_error().message(), "La connexion a été annulée.");
  EXPECT_EQ(sign_in_cancelled_error().cause(), nullptr);
  i18n::install_translations({}, "tr");
}

}  // namespace
}  // namespace tavrel::auth
