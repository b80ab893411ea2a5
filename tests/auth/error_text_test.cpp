/*
 * Checks how backend error codes and network failures turn into the sentences a user reads.
 * api_error_message is the common mapping, any_error_message applies it to a plain Error, and
 * code_error_message adds the cases that belong to pairing by code, with the wait in seconds that
 * retry_later_seconds reads from the reply. The texts depend on the installed translations, which
 * all callers share, so the fixture sets and resets them around each test.
 */
#include "api/error_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "i18n/strings/compiled_table.hpp"
#include "i18n/translate.hpp"

namespace tavrel {
namespace {

class ErrorText : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loads the strings compiled into the program, so the English expected below is the real
    // table's and changes with it.
    i18n::install_translations(i18n::parse_translations(i18n::compiled_strings_json()), "en");
  }
  // An empty table with "tr" gives the Turkish source texts, so English doesn't leak into tests
  // that run later.
  void TearDown() override { i18n::install_translations({}, "tr"); }
};

TEST_F(ErrorText, CommonMapping) {
  // The message picks the sentence, not the status: computer_limit_reached reads the same with 403
  // and 500. The match is exact, so other capitals or a leading "x " leave the text as it came.
  // update_required and retry_later also pass through here, because only the code mapping knows
  // them. The revoked text stays Turkish even under "en".
  const std::pair<api::ApiError, std::string> cases[] = {
      {api::ApiError::network("timeout"), "Couldn't connect to the internet."},
      {api::ApiError::network(""), "Couldn't connect to the internet."},
      {api::ApiError::http("computer_limit_reached", nullptr, 403),
       "Your account has reached its computer limit."},
      {api::ApiError::http("computer_limit_reached", nullptr, 500),
       "Your account has reached its computer limit."},
      {api::ApiError::http("Computer_Limit_Reached", nullptr, 403), "Computer_Limit_Reached"},
      {api::ApiError::http("too_many_attempts", nullptr, 429),
       "Too many wrong attempts. Try again a little later."},
      {api::ApiError::http("invalid_code", nullptr, 400),
       "The code is invalid or has expired. Create a new code on your phone."},
      {api::ApiError::http("update_required", nullptr, 426), "update_required"},
      {api::ApiError::http("retry_later", json::Json{{"message", "45"}}, 429), "retry_later"},
      {api::ApiError::http("bağlantı hatası", nullptr, 400), "Couldn't connect to the internet."},
      {api::ApiError::http("x bağlantı hatası", nullptr, 400), "x bağlantı hatası"},
      {api::ApiError::http("Giriş doğrulanamadı.", nullptr, 400), "Sign-in couldn't be verified."},
      {api::ApiError::http("", nullptr, 400), ""},
      {api::ApiError::revoked(), "bu bilgisayar hesaptan kaldırıldı"},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(api::api_error_message(error), want) << want;

  // An unknown message is returned unchanged, a known code is translated as for an ApiError.
  EXPECT_EQ(api::any_error_message(Error("unsupported provider")), "unsupported provider");
  EXPECT_EQ(api::any_error_message(Error("too_many_attempts")),
            "Too many wrong attempts. Try again a little later.");
  // Only the outermost message counts.
  EXPECT_EQ(api::any_error_message(Error("outer", Error("computer_limit_reached"))), "outer");
}

TEST_F(ErrorText, CodePairingMapping) {
  EXPECT_EQ(api::code_error_message(api::ApiError::http("update_required", nullptr, 426)),
            "Install the new version of Tavrel.");
  // The 45 comes from the reply's "message" field, which holds the wait as a string.
  EXPECT_EQ(api::code_error_message(
                api::ApiError::http("retry_later", json::Json{{"message", "45"}}, 429)),
            "Too many wrong attempts. Try again in 45 seconds.");
  EXPECT_EQ(api::code_error_message(api::ApiError::http("invalid_code", nullptr, 400)),
            "The code is invalid or has expired. Create a new code on your phone.");
  EXPECT_EQ(api::code_error_message(api::ApiError::revoked()), "bu bilgisayar hesaptan kaldırıldı");
  EXPECT_EQ(api::code_error_message(api::ApiError::network("dns")),
            "Couldn't connect to the internet.");
  // Switching in mid-test shows that the sentence is looked up on each call, and that the number
  // is filled into the Turkish source text too.
  i18n::install_translations({}, "tr");
  EXPECT_EQ(api::code_error_message(
                api::ApiError::http("retry_later", json::Json{{"message", "45"}}, 429)),
            "Çok fazla hatalı deneme. 45 saniye sonra tekrar deneyin.");
}

TEST(RetryLaterSeconds, Table) {
  // Accepted is a string of ASCII digits with at most one leading "+", whose value fits in 64
  // bits. All else gives 60, including the number 45 without quotes. The largest value,
  // 18446744073709551615, is kept, and one more falls back to 60 instead of wrapping round. "0" is
  // a valid wait of 0, not a reason for the default.
  const std::pair<json::Json, std::uint64_t> cases[] = {
      {{{"error", "retry_later"}, {"message", "45"}}, 45},
      {{{"message", "+45"}}, 45},
      {{{"message", "007"}}, 7},
      {{{"message", "0"}}, 0},
      {{{"message", "18446744073709551615"}}, 18446744073709551615u},
      {{{"message", "18446744073709551616"}}, 60},
      {{{"message", 45}}, 60},
      {{{"message", ""}}, 60},
      {{{"message", "+"}}, 60},
      {{{"message", "-"}}, 60},
      {{{"message", "-1"}}, 60},
      {{{"message", "++1"}}, 60},
      {{{"message", " 1"}}, 60},
      {{{"message", "1 "}}, 60},
      {{{"message", "1.0"}}, 60},
      {{{"message", "٣"}}, 60},  // a digit of another script
      {{{"secs", "5"}}, 60},
      {json::Json::object(), 60},
      {nullptr, 60},
      {json::Json::array({"45"}), 60},
      {"45", 60},
  };
  for (const auto& [body, want] : cases)
    EXPECT_EQ(api::retry_later_seconds(body), want) << body.dump();
}

}  // namespace
}  // namespace tavrel
