// The browser sign-in against real sockets: a scripted "browser" on loopback talks to the
// listener, and the fake backend plays the authentication service and the agent API.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "async/test_clock.hpp"
#include "auth/callback.hpp"
#include "auth/loopback.hpp"
#include "auth/oauth_sign_in.hpp"
#include "auth/provider_sign_in.hpp"
#include "i18n/strings/compiled_table.hpp"
#include "i18n/translate.hpp"
#include "support/fake_auth.hpp"
#include "support/fake_backend.hpp"
#include "support/run_task.hpp"

namespace tavrel::auth {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Sends `request` to 127.0.0.1:port (then closes its sending side) and reads the answer to the
// end. An empty answer means the connection was closed without one.
std::string send_raw(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return "connect failed: " + ec.message();
  asio::write(socket, asio::buffer(request), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string answer;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

struct Exchange {
  std::string request;
  std::string answer_starts;  // "HTTP/1.1 404", "HTTP/1.1 200"
};

struct CallbackCase {
  std::string name;
  std::vector<Exchange> exchanges;
  std::optional<std::string> code;  // none: the wait fails with `failure`
  std::string failure;
};

// The listener's loop over one scripted browser.
Result<std::string> serve(const std::vector<std::string>& requests,
                          std::vector<std::string>& answers) {
  asio::io_context io;
  auto listener = LoopbackListener::open(io.get_executor());
  EXPECT_TRUE(listener);
  const auto port = listener->port();
  std::thread browser([&] {
    for (const auto& r : requests) answers.push_back(send_raw(port, r));
  });
  auto result = test::run_task(io, wait_for_callback(*listener));
  browser.join();
  return result;
}

TEST(WaitForCallback, Table) {
  const std::string p404 = "HTTP/1.1 404 Not Found\r\n";
  const std::string p200 = "HTTP/1.1 200 OK\r\n";
  const CallbackCase cases[] = {
      {"favicon first",
       {{get("/favicon.ico"), p404}, {get("/callback?code=abc"), p200}},
       "abc",
       ""},
      {"trailing slash",
       {{get("/callback/"), p404},
        {get("/callback/?code=x"), p404},
        {get("/callback?code=ok"), p200}},
       "ok",
       ""},
      {"error",
       {{get("/callback?error=access_denied"), p200}},
       std::nullopt,
       "Giriş iptal edildi."},
      {"no query", {{get("/callback"), p200}}, std::nullopt, "Giriş iptal edildi."},
      {"empty code", {{get("/callback?code="), p200}}, "", ""},
      {"plus and escape", {{get("/callback?code=a%2Bb+c"), p200}}, "a+b c", ""},
      {"first code wins", {{get("/callback?state=s&code=one&code=two"), p200}}, "one", ""},
      {"one word", {{"GET\r\n\r\n", p404}, {"", p404}, {get("/callback?code=z"), p200}}, "z", ""},
      {"post", {{"POST /callback?code=p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", p200}}, "p", ""},
      {"dot segments", {{get("/x/../callback?code=d"), p200}}, "d", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> requests, answers;
    for (const auto& e : c.exchanges) requests.push_back(e.request);
    auto result = serve(requests, answers);
    ASSERT_EQ(answers.size(), c.exchanges.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_TRUE(answers[i].starts_with(c.exchanges[i].answer_starts)) << answers[i];
    }
    if (c.code) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, *c.code);
      EXPECT_NE(answers.back().find("<h2>Tavrel'ya giriş yapıldı</h2>"), std::string::npos);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.failure);
      EXPECT_NE(answers.back().find("<h2>Giriş tamamlanamadı</h2>"), std::string::npos);
    }
  }
}

TEST(WaitForCallback, NothingOfTheRequestIsEchoed) {
  std::vector<std::string> answers;
  auto result = serve({get("/callback?code=%3Cscript%3Ealert(1)%3C/script%3E")}, answers);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "<script>alert(1)</script>");
  EXPECT_EQ(answers[0].find("script"), std::string::npos) << answers[0];
}

// A local peer can neither end the sign-in nor hold it up: a reset, a target that is no URL
// (a port out of range, a broken absolute form) and an absolute-form target each get their
// answer, a peer that sends nothing gets the 404 once its time is up, and the browser's
// callback that follows is taken.
TEST(WaitForCallback, BadConnectionsGetTheirAnswerAndTheWaitGoesOn) {
  asio::io_context io;
  auto listener = LoopbackListener::open(io.get_executor());
  ASSERT_TRUE(listener);
  const auto port = listener->port();
  const std::string absolute = "http://127.0.0.1:" + std::to_string(port) + "/callback?code=abs";
  const std::string bad[] = {get(":99999/callback?code=port"), get(":abc/callback?code=x"),
                             "GET http://[zz HTTP/1.1\r\n\r\n", get(absolute),
                             get("@/callback?code=x")};
  std::vector<std::string> answers;
  std::string idle_answer;
  std::thread browser([&] {
    asio::io_context client;
    boost::system::error_code ec;
    {
      tcp::socket reset(client);
      reset.connect({asio::ip::address_v4::loopback(), port}, ec);
      reset.set_option(asio::socket_base::linger(true, 0), ec);
    }
    tcp::socket idle(client);
    idle.connect({asio::ip::address_v4::loopback(), port}, ec);
    asio::read(idle, asio::dynamic_buffer(idle_answer), ec);  // until the listener closes it
    for (const auto& request : bad) answers.push_back(send_raw(port, request));
    answers.push_back(send_raw(port, get("/callback?code=real")));
  });
  auto result = test::run_task(io, wait_for_callback(*listener, 300ms));
  browser.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "real");
  EXPECT_EQ(idle_answer, not_found_answer());
  ASSERT_EQ(answers.size(), std::size(bad) + 1);
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    EXPECT_EQ(answers[i], not_found_answer()) << bad[i];
  }
  EXPECT_TRUE(answers.back().starts_with("HTTP/1.1 200 OK\r\n"));
}

// An idle connection held open does not keep the browser's callback waiting; when the wait
// ends, it is closed without an answer.
TEST(WaitForCallback, IdlePeerHoldsNothingUp) {
  asio::io_context io;
  auto listener = LoopbackListener::open(io.get_executor());
  ASSERT_TRUE(listener);
  const auto port = listener->port();
  asio::io_context client;
  tcp::socket idle(client);
  idle.connect({asio::ip::address_v4::loopback(), port});
  std::string answer;
  std::thread browser([&] { answer = send_raw(port, get("/callback?code=now")); });
  auto result = test::run_task(io, wait_for_callback(*listener, 60s));
  browser.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "now");
  // Still unanswered: a listener held up by it would have served the callback only after the
  // idle connection's own limit, and answered that one first.
  listener->close();
  std::string idle_answer;
  boost::system::error_code ec;
  asio::read(idle, asio::dynamic_buffer(idle_answer), ec);
  EXPECT_EQ(idle_answer, "");
}

class SignIn : public ::testing::Test {
 protected:
  void TearDown() override { i18n::install_translations({}, "tr"); }
  static void english() {
    i18n::install_translations(i18n::parse_translations(i18n::compiled_strings_json()), "en");
  }
  test::FakeBackend backend;
};

TEST_F(SignIn, UnsupportedProviderBindsNothing) {
  asio::io_context io;
  for (const char* provider : {"Google", "github", "", "apple "}) {
    auto r = start_provider_sign_in(io.get_executor(), backend.backend_config(), provider);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported provider");
  }
}

// The wait ends at its limit, counted from its start: the browser's 404 answers, at 100 and
// 200 ms, move it no later. The clock stands still but for the browser's moves.
TEST_F(SignIn, TimesOutAtItsLimitAndClosesTheOpenConnection) {
  async::test_clock::PausedClock clock;  // first, so that it goes last
  const auto t0 = clock.now();
  const auto limit_at = t0 + 300ms;
  asio::io_context io;
  SignInLimits limits;
  limits.callback_wait = 300ms;
  auto pending =
      start_provider_sign_in(io.get_executor(), backend.backend_config(), "google", limits);
  ASSERT_TRUE(pending);
  const auto port = pending->port();
  std::string silent_answer;
  std::vector<std::string> answers;
  bool waited_from_start = false;
  bool still_waited_after_answers = false;
  std::thread browser([&] {
    waited_from_start = clock.wait_for_deadline(limit_at);
    // 404 answers at 0, 100 and 200 ms.
    for (auto next : {100ms, 200ms}) {
      answers.push_back(send_raw(port, get("/favicon.ico")));
      clock.advance_to(t0 + next);
    }
    answers.push_back(send_raw(port, get("/favicon.ico")));
    // A connection that says nothing is still open when the limit passes.
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect({asio::ip::address_v4::loopback(), port});
    still_waited_after_answers = clock.wait_for_deadline(limit_at);
    // Past any limit on a failure, so that the wait ends whatever it waits for.
    clock.advance_to(still_waited_after_answers ? limit_at : t0 + 1h);
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(silent_answer), ec);
  });
  english();
  auto r = test::run_task(io, std::move(*pending).finish());
  browser.join();
  EXPECT_TRUE(waited_from_start) << clock.describe_deadlines(t0);
  EXPECT_TRUE(still_waited_after_answers) << clock.describe_deadlines(t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Sign-in timed out.");
  for (const auto& a : answers) EXPECT_TRUE(a.starts_with("HTTP/1.1 404")) << a;
  EXPECT_EQ(silent_answer, "");
  // The listener is gone.
  EXPECT_TRUE(send_raw(port, get("/callback?code=late")).starts_with("connect failed"));
}

TEST_F(SignIn, RefusedCodeIsNotVerified) {
  test::FakeAuth auth(backend);
  english();
  asio::io_context io;
  auto pending = start_provider_sign_in(io.get_executor(), backend.backend_config(), "apple");
  ASSERT_TRUE(pending);
  std::thread browser([port = pending->port()] { send_raw(port, get("/callback?code=")); });
  auto r = test::run_task(io, std::move(*pending).finish());
  browser.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Sign-in couldn't be verified.");
  // The empty code was exchanged.
  auto tokens = backend.requests("POST", "/auth/v1/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].json()["auth_code"], "");
}

// A token service that never answers cannot hang the sign-in: the exchange has the agent API's
// limits (shortened here).
TEST_F(SignIn, StalledTokenServiceIsBounded) {
  backend.hold("POST", "/auth/v1/token");
  asio::io_context io;
  SignInLimits limits;
  limits.exchange.total_timeout = 300ms;
  auto pending =
      start_provider_sign_in(io.get_executor(), backend.backend_config(), "google", limits);
  ASSERT_TRUE(pending);
  std::thread browser([port = pending->port()] { send_raw(port, get("/callback?code=c")); });
  auto r = test::run_task(io, std::move(*pending).finish());
  browser.join();
  backend.release("POST", "/auth/v1/token");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message(), "Giriş doğrulanamadı.");
}

// The shell and agent core as the command sees them; the opener plays the browser: it follows
// the authorize page's redirect back to the listener.
class FakeHost : public SignInHost {
 public:
  explicit FakeHost(test::FakeBackend& backend) : backend_(backend) {}
  ~FakeHost() override {
    if (browser_.joinable()) browser_.join();
  }

  Status open_external_url(const std::string& url) override {
    opened.push_back(url);
    events.push_back("open");
    if (opener_failure) return Fail(*opener_failure);
    browser_ = std::thread([this, url] {
      const std::string prefix = backend_.base_url();
      const std::string target = url.substr(prefix.size());
      const std::string answer = send_raw(backend_.port(), get(target));
      const auto at = answer.find("Location: ");
      if (at == std::string::npos) return;
      const std::string location = answer.substr(at + 10, answer.find("\r\n", at) - at - 10);
      // http://127.0.0.1:PORT/callback?...
      const auto colon = location.find(':', 7);
      const auto slash = location.find('/', colon);
      const auto port =
          static_cast<std::uint16_t>(std::stoi(location.substr(colon + 1, slash - colon - 1)));
      page = send_raw(port, get(location.substr(slash)));
    });
    return {};
  }
  void show_main_window() override { events.push_back("show"); }
  async::Task<Result<void, std::string>> register_account(api::PairingResult result) override {
    events.push_back("register");
    registered.push_back(std::move(result));
    if (register_failure) co_return Failure<std::string>{*register_failure};
    co_return Result<void, std::string>();
  }

  std::optional<std::string> opener_failure;
  std::optional<std::string> register_failure;
  std::vector<std::string> opened;
  std::vector<std::string> events;
  std::vector<api::PairingResult> registered;
  std::string page;

 private:
  test::FakeBackend& backend_;
  std::thread browser_;
};

api::DeviceInfo device() {
  return {"linux", "host", "Debian 12", "0.2.3", "iid", "host"};
}

json::Json pairing_reply() {
  return {{"computer_id", "c1"},
          {"computer_name", "Ofis"},
          {"device_token", "dt"},
          {"realtime", {{"url", "wss://rt"}, {"key", "k"}, {"topic", "t"}}}};
}

TEST_F(SignIn, CommandPairsAndStoresTheAccount) {
  test::FakeAuth auth(backend);
  backend.on_api("POST", "/pair/direct", test::Reply::json(pairing_reply()));
  FakeHost host(backend);
  auto r =
      test::run_task(sign_in_oauth(host, backend.backend_config(), device(), "google", "Ofis"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(host.events, (std::vector<std::string>{"open", "show", "register"}));
  ASSERT_EQ(host.registered.size(), 1u);
  EXPECT_EQ(host.registered[0].device_token, "dt");
  EXPECT_EQ(host.registered[0].email, "user@example.com");  // from the session's user

  // The authorize URL and the exchange belong together: the service accepted the verifier
  // whose challenge the browser carried.
  ASSERT_EQ(host.opened.size(), 1u);
  EXPECT_TRUE(host.opened[0].starts_with(
      backend.base_url() +
      "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A"));
  EXPECT_TRUE(host.opened[0].ends_with("&code_challenge_method=s256"));
  const auto token = backend.requests("POST", "/auth/v1/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].query, "grant_type=pkce");
  EXPECT_EQ(token[0].header("apikey"), "test-anon-key");
  EXPECT_EQ(token[0].header("authorization"), std::nullopt);
  EXPECT_EQ(token[0].header("x-region"), std::nullopt);
  const auto verifier = token[0].json()["code_verifier"].get<std::string>();
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(token[0].body, R"({"auth_code":"auth-code-1","code_verifier":")" + verifier + "\"}");

  const auto direct = backend.api_requests("POST", "/pair/direct");
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].header("authorization"), "Bearer user-access-token");
  EXPECT_EQ(direct[0].json()["name"], "Ofis");
  EXPECT_NE(host.page.find("<h2>Tavrel'ya giriş yapıldı</h2>"), std::string::npos);
}

TEST_F(SignIn, CommandFailureTexts) {
  english();
  struct Case {
    std::string name;
    std::function<void(test::FakeBackend&, FakeHost&)> setup;
    std::string want;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"provider", [](test::FakeBackend&, FakeHost&) {}, "unsupported provider", {}},
      {"opener",
       [](test::FakeBackend&, FakeHost& h) { h.opener_failure = "no browser: Çalışmıyor"; },
       "no browser: Çalışmıyor",
       {"open"}},
      {"cancelled", [](test::FakeBackend&, FakeHost&) {}, "Sign-in was cancelled.", {"open"}},
      {"pairing refused",
       [](test::FakeBackend& b, FakeHost&) {
         b.on_api("POST", "/pair/direct",
                  test::Reply::json({{"error", "computer_limit_reached"}}, 403));
       },
       "Your account has reached its computer limit.",
       {"open"}},
      {"register fails",
       [](test::FakeBackend& b, FakeHost& h) {
         b.on_api("POST", "/pair/direct", test::Reply::json(pairing_reply()));
         h.register_failure = "store failed";
       },
       "store failed",
       {"open", "show", "register"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeBackend b;
    test::FakeAuth::Options auth_options;
    if (c.name == "cancelled") auth_options.code = "";  // the browser comes back with ?error=
    test::FakeAuth auth(b, auth_options);
    FakeHost host(b);
    c.setup(b, host);
    auto r = test::run_task(sign_in_oauth(host, b.backend_config(), device(),
                                          c.name == "provider" ? "Apple" : "apple", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(host.events, c.events);
  }
}

}  // namespace
}  // namespace tavrel::auth

namespace tavrel::auth {
namespace {

// A grant reply nested far deeper than any record goes (200 KB of brackets) is a decode
// failure with the usual text, read by the depth-limited parser; it used to overflow the stack.
TEST_F(SignIn, DeepGrantReplyIsADecodeFailure) {
  constexpr std::size_t kDepth = 100'000;
  backend.on("POST", "/auth/v1/token",
             test::Reply::text(R"({"access_token":"t","user":)" + std::string(kDepth, '[') +
                                   std::string(kDepth, ']') + "}",
                               200));
  const auto config = backend.backend_config();
  for (const bool password : {true, false}) {
    SCOPED_TRACE(password ? "password grant" : "code exchange");
    auto r = password ? test::run_task(password_grant(config.supabase_url, config.anon_key,
                                                      "user@example.com", "secret password"))
                      : test::run_task(exchange_code(config.supabase_url, config.anon_key,
                                                     "auth-code", "verifier"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              "error decoding response body for url (" +
                  token_url(config.supabase_url, password ? "password" : "pkce") +
                  "): recursion limit exceeded");
  }
}

TEST_F(SignIn, PasswordGrant) {
  test::FakeAuth auth(backend);
  const auto config = backend.backend_config();
  // The e-mail is trimmed of Unicode white space; the password is sent as given.
  auto ok = test::run_task(password_grant(config.supabase_url, config.anon_key,
                                          " user@example.com\xC2\xA0", "secret password"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->access_token, "user-access-token");
  const auto sent = backend.requests("POST", "/auth/v1/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "grant_type=password");
  EXPECT_EQ(sent[0].body, R"({"email":"user@example.com","password":"secret password"})");
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);

  english();
  auto refused = test::run_task(
      password_grant(config.supabase_url, config.anon_key, "user@example.com", " secret password"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Incorrect email or password.");

  backend.on("POST", "/auth/v1/token", test::Reply::text("<html>", 200));
  auto garbled = test::run_task(
      password_grant(config.supabase_url, config.anon_key, "user@example.com", "secret password"));
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().message().starts_with("error decoding response body for url ("));

  backend.hold("POST", "/auth/v1/token");
  auto stalled = test::run_task(password_grant(
      config.supabase_url, config.anon_key, "u", "p",
      GrantLimits{std::chrono::milliseconds(15'000), std::chrono::milliseconds(300)}));
  backend.release("POST", "/auth/v1/token");
  EXPECT_FALSE(stalled);
}

}  // namespace
}  // namespace tavrel::auth
