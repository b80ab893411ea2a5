/*
 * Runs the sign-in commands against a fake backend and checks both what goes over the wire and
 * what is left in the shared state. A password sign-in takes two calls in order: the grant at
 * /auth/v1/token yields an access token, and /pair/direct is then called with it as the bearer.
 * Only when both succeed does an account with its engine appear; a failure at either step comes
 * back as the rejection text, where an empty text means success.
 */
#include "state/sign_in.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "commands_fixture.hpp"
#include "support/fake_auth.hpp"

namespace tavrel::test {
namespace {

using json::Json;

const std::string kRefused = "E-posta veya şifre hatalı.";

Json password_args(std::string email = "user@example.com", std::string password = "secret password",
                   Json name = nullptr) {
  return {
      {"email", std::move(email)}, {"password", std::move(password)}, {"name", std::move(name)}};
}

// Tells three outcomes apart: the marker text when no account was stored, nullopt when the account
// has no e-mail, and otherwise the e-mail, which may be empty. The result is copied while the lock
// is still held.
std::optional<std::string> stored_email(CommandsFixture& f) {
  auto state = f.shared->guarded.lock();
  if (state->accounts.empty()) return "<no account>";
  return state->accounts[0].registration.account_email;
}

TEST(PasswordSignIn, PairsWithTheGrantsAccessToken) {
  CommandsFixture f;
  FakeAuth auth(f.backend);
  // The e-mail is padded with blanks and a newline and the name is 50 characters long, so the
  // requests below show the trimming and the cut to 40.
  EXPECT_EQ(
      rejection(f.run("sign_in_password", password_args("  user@example.com \n", "secret password",
                                                        std::string(50, 'n')))),
      "");
  auto grants = f.backend.requests("POST", "/auth/v1/token");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].query, "grant_type=password");
  EXPECT_EQ(grants[0].header("apikey"), "test-anon-key");
  // No user token exists yet at the grant, so the call carries the API key alone.
  EXPECT_FALSE(grants[0].header("authorization"));
  EXPECT_EQ(grants[0].json().at("email"), "user@example.com");

  auto direct = f.backend.api_requests("POST", "/pair/direct");
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].header("authorization"), "Bearer user-access-token");
  EXPECT_EQ(direct[0].json().at("name"), std::string(40, 'n'));
  // No e-mail in the pairing result: the session's user gives it.
  EXPECT_EQ(stored_email(f), "user@example.com");
  EXPECT_EQ(f.shared->guarded.lock()->accounts[0].registration.computer_id, "direct-computer");
}

TEST(PasswordSignIn, EmailFromThePairingResultFirst) {
  struct Case {
    std::optional<std::string> result_email;
    Json user;
    std::optional<std::string> stored;
  };
  // The pairing result's e-mail wins over the user's. An empty user e-mail is stored as empty,
  // while a missing one or a null user leaves nullopt; the sign-in succeeds in each case.
  const Case cases[] = {
      {"owner@example.com", {{"email", "user@example.com"}}, "owner@example.com"},
      {std::nullopt, {{"email", ""}}, ""},
      {std::nullopt, {{"id", 1}}, std::nullopt},
      {std::nullopt, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    CommandsFixture f;
    f.backend.on_api("POST", "/pair/direct",
                     Reply::json(pairing_result_json("direct-computer", c.result_email)));
    FakeAuth::Options options;
    options.session = {{"access_token", "user-access-token"}, {"user", c.user}};
    FakeAuth auth(f.backend, options);
    EXPECT_EQ(rejection(f.run("sign_in_password", password_args())), "");
    EXPECT_EQ(stored_email(f), c.stored) << c.user;
  }
}

TEST(PasswordSignIn, RefusalsAndFailures) {
  for (int status : {400, 429, 500}) {
    // A fresh fixture for each status, so the empty pairing requests and engine list speak for
    // that status alone.
    CommandsFixture f;
    f.backend.on("POST", "/auth/v1/token", Reply::json({{"error", "invalid_grant"}}, status));
    EXPECT_EQ(rejection(f.run("sign_in_password", password_args())), kRefused) << status;
    EXPECT_TRUE(f.backend.api_requests("POST", "/pair/direct").empty());
    EXPECT_TRUE(f.engine_ids().empty());
  }
  {
    // The pairing call fails after a good sign-in.
    CommandsFixture f;
    FakeAuth auth(f.backend);
    f.backend.on_api("POST", "/pair/direct", Reply::dropped());
    EXPECT_EQ(rejection(f.run("sign_in_password", password_args())),
              "İnternet bağlantısı kurulamadı.");
    f.backend.on_api("POST", "/pair/direct",
                     Reply::json({{"error", "computer_limit_reached"}}, 403));
    EXPECT_EQ(rejection(f.run("sign_in_password", password_args())),
              "Hesabınızdaki bilgisayar sınırına ulaşıldı.");
    // A success status whose body lacks the computer's name still rejects, with the decoder's own
    // message.
    f.backend.on_api("POST", "/pair/direct", Reply::json({{"computer_id", "x"}}));
    EXPECT_EQ(rejection(f.run("sign_in_password", password_args())),
              "decode: missing field `computer_name`");
    // Checked once after all three failed pairings, as an account left by one of them would still
    // show here.
    EXPECT_TRUE(f.engine_ids().empty());
  }
}

TEST(PasswordSignIn, UnreachableServiceGivesTheClientsOwnText) {
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port; the acceptor closes with the block, so the number
    // is left without this listener.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  CommandsFixture f;
  agent::SharedParts parts;
  parts.data_dir = f.dir.path();
  parts.spool_dir = f.dir / "spool";
  parts.config = api::BackendConfig{"http://127.0.0.1:" + std::to_string(port), "k"};
  parts.store.data_dir = f.dir.path();
  parts.timings = f.timings;
  // The state must be replaced before the command runs, so that the sign-in uses the config with
  // the closed port.
  f.shared = agent::make_shared_state(std::move(parts));
  const std::string text = rejection(f.run("sign_in_password", password_args()));
  EXPECT_NE(text, "");
  EXPECT_NE(text, kRefused);
  EXPECT_NE(text, "İnternet bağlantısı kurulamadı.");
}

TEST(OAuthSignIn, UnknownProviderIsRefusedBeforeAnyRequest) {
  CommandsFixture f;
  EXPECT_EQ(rejection(f.run("sign_in_oauth", Json{{"provider", "github"}, {"name", nullptr}})),
            "unsupported provider");
  EXPECT_TRUE(f.app->opened_urls().empty());
  EXPECT_TRUE(f.paths().empty());
}

}  // namespace
}  // namespace tavrel::test
