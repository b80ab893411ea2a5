/*
 * Sends the `pair_with_code` command to an agent on the fake backend and checks three things after
 * each reply: the text the user sees, the requests that went out, and whether `code_session` still
 * holds a session. That cached session is the shared state at the heart of the tests: a wrong code
 * with attempts left keeps it, while a success or spent attempts clear it. Tests that start from a
 * seeded session skip the session request, so any such request they see means the agent asked for
 * a new one.
 */
#include "state/code_pairing.hpp"

#include <gtest/gtest.h>

#include "commands_fixture.hpp"
#include "common/files.hpp"
#include "common/write_fault.hpp"
#include "i18n/strings/compiled_table.hpp"
#include "i18n/translate.hpp"

namespace tavrel::test {
namespace {

using json::Json;

// Expected both when the backend reports zero attempts and when its count can't be read.
const std::string kNoAttempts =
    "Kod yanlış ve deneme hakkı bitti. Telefondaki kodu kontrol edip biraz sonra tekrar deneyin.";

// Without a name the key is left out of the arguments altogether, not sent as null.
std::string pair(CommandsFixture& f, const std::string& code,
                 std::optional<std::string> name = std::nullopt) {
  Json args = {{"code", code}};
  if (name) args["name"] = *name;
  return rejection(f.run("pair_with_code", args));
}

// Counting by path shows whether a cached session was reused (no new "/pair/session") and whether
// a code was sent again.
std::size_t count(CommandsFixture& f, const std::string& path) {
  return f.backend.api_requests("POST", path).size();
}

// The id "cached" differs from the "session-1" that the fake backend hands out, so a request body
// shows which session it was sent with.
void seed_session(CommandsFixture& f) {
  *f.shared->code_session.lock() = api::PairingSession{"cached", "secret-of-cached", "later", 3};
}

// Only ASCII digits are kept, and exactly six must remain: "  12a3b4 5 6\t" gives "123456", while
// five or seven give nothing.
TEST(CodePairing, DigitsAndAttemptsLeft) {
  EXPECT_EQ(agent::code_digits("123 456"), "123456");
  EXPECT_EQ(agent::code_digits("123-456"), "123456");
  EXPECT_EQ(agent::code_digits("  12a3b4 5 6\t"), "123456");
  EXPECT_EQ(agent::code_digits("12345"), std::nullopt);
  EXPECT_EQ(agent::code_digits("1234567"), std::nullopt);
  EXPECT_EQ(agent::code_digits("١٢٣٤٥٦"), std::nullopt);  // Arabic-Indic digits count as none

  struct Case {
    Json body;
    std::uint64_t left;
  };
  // Only a non-negative integer under the key counts. A string "2", -1, 1.5, null, a missing key
  // or a body that is no object all read as 0, which ends the attempts instead of promising more.
  const Case cases[] = {{Json{{"attempts_left", 2}}, 2},
                        {Json{{"attempts_left", 0}}, 0},
                        {Json{{"attempts_left", "2"}}, 0},
                        {Json{{"attempts_left", -1}}, 0},
                        {Json{{"attempts_left", 1.5}}, 0},
                        {Json{{"attempts_left", nullptr}}, 0},
                        {Json::object(), 0},
                        {nullptr, 0},
                        {Json::array({2}), 0}};
  for (const auto& c : cases) EXPECT_EQ(agent::attempts_left(c.body), c.left) << c.body;
}

TEST(CodePairing, BadLengthsMakeNoRequest) {
  CommandsFixture f;
  for (const char* code : {"12345", "1234567", "", "١٢٣٤٥٦"}) {
    EXPECT_EQ(pair(f, code), "Telefondaki 6 haneli kodu girin.") << code;
  }
  // The digits are checked before a session is asked for, so a mistyped code costs no request at
  // all.
  EXPECT_TRUE(f.paths().empty());
}

TEST(CodePairing, WrongCodeKeepsTheSessionForTheNextAttempt) {
  CommandsFixture f;
  // No session is cached yet, so this first attempt asks for one and then sends the code.
  EXPECT_EQ(pair(f, "654321"), "Kod yanlış. 2 deneme hakkınız kaldı.");
  EXPECT_EQ(count(f, "/pair/session"), 1u);
  ASSERT_TRUE(f.shared->code_session.lock()->has_value());

  EXPECT_EQ(pair(f, "123 456", "  Ofis bilgisayarı  "), "");
  // Still one session request after two codes: the second attempt went out with the session of the
  // first.
  EXPECT_EQ(count(f, "/pair/session"), 1u);
  auto codes = f.backend.api_requests("POST", "/pair/code");
  ASSERT_EQ(codes.size(), 2u);
  const Json body = codes[1].json();
  EXPECT_EQ(body.at("code"), "123456");
  // The spaces around the name are trimmed, as the space inside the code was dropped.
  EXPECT_EQ(body.at("name"), "Ofis bilgisayarı");
  EXPECT_EQ(body.at("session_id"), "session-1");
  EXPECT_EQ(body.at("session_secret"), "secret-of-session-1");
  EXPECT_TRUE(body.at("device").is_object());
  // The session id and secret in the body identify the caller; no account token exists yet to put
  // in a header.
  EXPECT_FALSE(codes[1].header("authorization"));
  // Sorted keys on the wire.
  EXPECT_LT(codes[1].body.find("\"code\""), codes[1].body.find("\"device\""));
  EXPECT_LT(codes[1].body.find("\"name\""), codes[1].body.find("\"session_id\""));

  // A success uses the session up, so a later pairing has to ask for its own.
  EXPECT_FALSE(f.shared->code_session.lock()->has_value());
  ASSERT_EQ(f.engine_ids().size(), 1u);
  EXPECT_EQ(f.shared->guarded.lock()->accounts[0].registration.computer_id, "code-computer");
}

TEST(CodePairing, SuccessClearsTheSessionEvenWhenStoringFails) {
  CommandsFixture f;
  seed_session(f);
  std::string text;
  {
    // Makes the atomic write fail at its rename step. The inner scope limits the fault to this one
    // command.
    tavrel::test_hooks::WriteAtomicFault fault(tavrel::test_hooks::WriteStep::Rename);
    text = pair(f, "123456");
  }
  EXPECT_NE(text, "");
  EXPECT_FALSE(f.shared->code_session.lock()->has_value());
  // An account that could not be stored must not get a running engine.
  EXPECT_TRUE(f.engine_ids().empty());
}

TEST(CodePairing, NoAttemptsLeftClearsTheSession) {
  for (const Json& body : {Json{{"error", "invalid_code"}, {"attempts_left", 0}},
                           Json{{"error", "invalid_code"}, {"attempts_left", "2"}},
                           Json{{"error", "invalid_code"}, {"attempts_left", -1}},
                           Json{{"error", "invalid_code"}, {"attempts_left", 1.5}},
                           Json{{"error", "invalid_code"}, {"attempts_left", nullptr}},
                           Json{{"error", "invalid_code"}}}) {
    CommandsFixture f;
    seed_session(f);
    f.backend.on_api("POST", "/pair/code", Reply::json(body, 400));
    EXPECT_EQ(pair(f, "111111"), kNoAttempts) << body;
    EXPECT_FALSE(f.shared->code_session.lock()->has_value()) << body;
    // The seeded session was used, and its refusal did not make the agent fetch another one by
    // itself.
    EXPECT_EQ(count(f, "/pair/session"), 0u);
  }
}

TEST(CodePairing, ExpiredThenInvalidSessionGivesUp) {
  CommandsFixture f;
  seed_session(f);
  // The replies are served in order. The expired one makes the agent fetch a new session and send
  // the code once more; the second refusal ends it, which gives two code requests and one session
  // request.
  f.backend.on_api("POST", "/pair/code",
                   std::vector<Reply>{Reply::json({{"error", "session_expired"}}, 401),
                                      Reply::json({{"error", "session_invalid"}}, 400)});
  EXPECT_EQ(pair(f, "123456"), "Eşleştirme başlatılamadı. Tekrar deneyin.");
  EXPECT_EQ(count(f, "/pair/code"), 2u);
  EXPECT_EQ(count(f, "/pair/session"), 1u);
  auto codes = f.backend.api_requests("POST", "/pair/code");
  EXPECT_EQ(codes[0].json().at("session_id"), "cached");
  EXPECT_EQ(codes[1].json().at("session_id"), "session-1");
  EXPECT_FALSE(f.shared->code_session.lock()->has_value());
}

TEST(CodePairing, BackendCodesBecomeTheirTexts) {
  struct Case {
    Reply reply;
    std::string text;
  };
  // The wait of "retry_later" is read from the body's "message".
  const Case cases[] = {
      {Reply::json({{"error", "retry_later"}, {"message", "30"}}, 429),
       "Çok fazla hatalı deneme. 30 saniye sonra tekrar deneyin."},
      {Reply::json({{"error", "retry_later"}, {"message", 30}}, 429),
       "Çok fazla hatalı deneme. 60 saniye sonra tekrar deneyin."},
      {Reply::json({{"error", "update_required"}}, 426), "Tavrel'nun yeni sürümünü yükleyin."},
      {Reply::json({{"error", "computer_limit_reached"}}, 403),
       "Hesabınızdaki bilgisayar sınırına ulaşıldı."},
      {Reply::dropped(), "İnternet bağlantısı kurulamadı."},
  };
  // None of these refusals concerns the session itself, so it stays cached for the next attempt,
  // and the code is sent only once. A wait given as the string "30" is shown as 30 seconds, but
  // the number 30 is not read and falls back to 60.
  for (const auto& c : cases) {
    CommandsFixture f;
    seed_session(f);
    f.backend.on_api("POST", "/pair/code", c.reply);
    EXPECT_EQ(pair(f, "123456"), c.text);
    EXPECT_TRUE(f.shared->code_session.lock()->has_value()) << c.text;
    EXPECT_EQ(count(f, "/pair/code"), 1u);
  }
}

// A computer id over the bound is refused before anything is stored, in the user's language
// like every other pairing failure.
TEST(CodePairing, OverLongComputerIdIsRefusedInTheUsersLanguage) {
  // The installed translations are global to the process, so the destructor must put Turkish back,
  // or the tests that follow would compare against German texts.
  struct German {
    German() {
      i18n::install_translations(i18n::parse_translations(i18n::compiled_strings_json()), "de");
    }
    ~German() { i18n::install_translations({}, "tr"); }
  };
  CommandsFixture f;
  // The reply is otherwise a normal pairing result, so the 257-character id alone causes the
  // refusal.
  f.backend.on_api("POST", "/pair/code", Reply::json(pairing_result_json(std::string(257, 'c'))));
  std::string text;
  {
    German german;
    text = pair(f, "123456");
  }
  EXPECT_EQ(text,
            "Die Kopplung konnte nicht abgeschlossen werden: Die vom Server vergebene Computer-ID "
            "ist zu lang.");
  EXPECT_TRUE(f.engine_ids().empty());
  EXPECT_TRUE(f.shared->guarded.lock()->accounts.empty());
}

TEST(CodePairing, FailedSessionRequestIsReportedAndNothingCached) {
  CommandsFixture f;
  // The text follows the error code in the body, even under a status of 500.
  f.backend.on_api("POST", "/pair/session", Reply::json({{"error", "too_many_attempts"}}, 500));
  EXPECT_EQ(pair(f, "123456"), "Çok fazla hatalı deneme. Biraz sonra tekrar deneyin.");
  EXPECT_EQ(f.paths(), std::vector<std::string>{"/pair/session"});
  EXPECT_FALSE(f.shared->code_session.lock()->has_value());

  // This reply lacks the secret. The decoding error reaches the user as it is, and no code is sent
  // with a half-read session.
  f.backend.on_api("POST", "/pair/session",
                   Reply::json({{"session_id", "s"}, {"expires_at", "x"}, {"max_attempts", 3}}));
  EXPECT_EQ(pair(f, "123456"), "decode: missing field `session_secret`");
  EXPECT_EQ(count(f, "/pair/code"), 0u);
}

}  // namespace
}  // namespace tavrel::test
