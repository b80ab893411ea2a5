/*
 * Runs ApiClient against an in-process fake backend and checks both ends of a call: the request
 * that went over the wire and the Result that came back. A test installs replies by method and
 * path, runs the call to completion with run_task, then inspects the recorded requests. Replies
 * end as a value, a revoked account, a network failure or an HTTP failure, and most tests pin
 * which one. Later tests cover what must not leave the machine: malformed headers, plain HTTP to
 * other hosts and credentials through a proxy.
 */
#include "api/api_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "api/device_token.hpp"
#include "api/http_client.hpp"
#include "api/platform.hpp"
#include "async/runtime.hpp"
#include "common/log.hpp"
#include "net/plain_transport.hpp"
#include "support/fake_backend.hpp"
#include "support/run_task.hpp"

namespace tavrel {
namespace {

using json::Json;
using test::FakeBackend;
using test::Reply;
using test::Request;
using test::run_task;

// Distinctive enough to be searched for in captured log lines.
constexpr const char* kToken = "device-token-secret";

// The fixture is made anew for every test, so each starts with a backend that has no routes
// installed and no requests recorded.
class ApiClientTest : public testing::Test {
 protected:
  api::ApiClient client(std::optional<std::string> token = kToken,
                        api::ApiClientOptions options = {}) {
    return api::ApiClient::create(backend.backend_config("anon-key"), std::move(token), options);
  }
  // Fails the test unless exactly one such request came in. An empty list still gives a blank
  // Request, so the caller's checks run on instead of reading past the end.
  Request only_request(std::string_view method, std::string_view path) {
    auto list = backend.api_requests(method, path);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? Request{} : list.front();
  }

  FakeBackend backend;
};

// What a call ended with, in one comparable form.
struct Outcome {
  enum Kind { kOk, kNetwork, kRevoked, kHttp } kind = kOk;
  std::string message;
  std::uint16_t status = 0;
  Json body;
};

// Revoked and network failures are sorted out first; only what remains has an http_error() to
// read. Status stays 0 for anything but an HTTP failure.
template <class T>
Outcome outcome_of(const Result<T, api::ApiError>& r) {
  if (r) return {};
  const api::ApiError& e = r.error();
  if (e.is_revoked()) return {Outcome::kRevoked, e.display(), 0, nullptr};
  if (e.is_network()) return {Outcome::kNetwork, e.display(), 0, nullptr};
  return {Outcome::kHttp, e.http_error()->message, e.http_error()->status, e.http_error()->body};
}

// Each case is one reply and the outcome it must lead to. A 401 means revoked if the call carried
// a device token, whatever the body says, or if the body's error is "revoked"; a 403 with the same
// body is an ordinary HTTP failure. The message is the body's error when that is a string, even an
// empty one, and "error" otherwise. A body that is not JSON is kept as null.
TEST_F(ApiClientTest, ReplyRules) {
  // release_job ignores the content of a good reply, while job_status and claim_job decode it, so
  // an empty 200 is fine for the first and a decode failure for the second.
  enum Call { kRelease, kStatus, kClaim };
  struct Case {
    const char* name = "";
    Reply reply{};
    bool token = true;  // the call carries the device token
    Call call = kRelease;
    Outcome::Kind kind = Outcome::kOk;
    const char* message = "";  // for Http; a trailing "*" matches a prefix
    Json body = nullptr;
  };
  const Json kAny = Json::value_t::discarded;
  const Case cases[] = {
      {.name = "401 revoked, no token",
       .reply = Reply::json({{"error", "revoked"}}, 401),
       .token = false,
       .kind = Outcome::kRevoked},
      {.name = "401 other, token",
       .reply = Reply::json({{"error", "nope"}}, 401),
       .kind = Outcome::kRevoked},
      {.name = "401 no JSON, token",
       .reply = Reply::text("denied", 401),
       .call = kStatus,
       .kind = Outcome::kRevoked},
      {.name = "401 other, no token",
       .reply = Reply::json({{"error", "nope"}}, 401),
       .token = false,
       .kind = Outcome::kHttp,
       .message = "nope",
       .body = Json{{"error", "nope"}}},
      {.name = "403 revoked",
       .reply = Reply::json({{"error", "revoked"}}, 403),
       .kind = Outcome::kHttp,
       .message = "revoked",
       .body = Json{{"error", "revoked"}}},
      {.name = "500 html",
       .reply = Reply::text("<html>oops</html>", 500),
       .kind = Outcome::kHttp,
       .message = "error"},
      {.name = "400 error object",
       .reply = Reply::json({{"error", {{"code", 1}}}}, 400),
       .kind = Outcome::kHttp,
       .message = "error",
       .body = Json::parse(R"({"error":{"code":1}})")},
      {.name = "400 empty error",
       .reply = Reply::json({{"error", ""}}, 400),
       .kind = Outcome::kHttp,
       .body = Json{{"error", ""}}},
      {.name = "204 ignored reply", .reply = Reply::empty(204), .kind = Outcome::kOk},
      {.name = "200 non-JSON ignored reply",
       .reply = Reply::text("fine", 200),
       .kind = Outcome::kOk},
      {.name = "200 empty typed reply",
       .reply = Reply::text("", 200),
       .call = kStatus,
       .kind = Outcome::kHttp,
       .message = "decode: *"},
      {.name = "200 ack without job",
       .reply = Reply::json(Json::object()),
       .call = kStatus,
       .kind = Outcome::kHttp,
       .message = "decode: missing field `job`"},
      {.name = "409 conflict",
       .reply = Reply::json({{"error", "conflict"}}, 409),
       .call = kStatus,
       .kind = Outcome::kHttp,
       .message = "conflict",
       .body = Json{{"error", "conflict"}}},
      {.name = "503 busy",
       .reply = Reply::json({{"error", "busy"}}, 503),
       .call = kClaim,
       .kind = Outcome::kHttp,
       .message = "busy",
       .body = Json{{"error", "busy"}}},
      {.name = "302 not followed",
       .reply = Reply::empty(302).with_header("Location", "/elsewhere"),
       .kind = Outcome::kHttp,
       .message = "error"},
  };
  log::Capture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same reply is put on all three routes, and the case then picks the call.
    backend.on_api("POST", "/jobs/j1/release", c.reply);
    backend.on_api("POST", "/jobs/j1/status", c.reply);
    backend.on_api("POST", "/jobs/claim", c.reply);
    api::ApiClient api = client(c.token ? std::optional<std::string>(kToken) : std::nullopt);
    Outcome got;
    switch (c.call) {
      case kRelease:
        got = outcome_of(run_task(api.release_job("j1", "t", "r")));
        break;
      case kStatus:
        got = outcome_of(run_task(api.job_status("j1", "t", "printing", nullptr)));
        break;
      case kClaim:
        got = outcome_of(run_task(api.claim_job()));
        break;
    }
    EXPECT_EQ(got.kind, c.kind);
    // Only HTTP failures carry a message, status and body to compare.
    if (c.kind != Outcome::kHttp) continue;
    std::string_view want = c.message;
    // The star is cut off and the rest must be a prefix: the words after "decode: " come from the
    // parser and are not pinned.
    if (want.ends_with("*")) {
      EXPECT_TRUE(got.message.starts_with(want.substr(0, want.size() - 1))) << got.message;
    } else {
      EXPECT_EQ(got.message, want);
    }
    EXPECT_EQ(got.status, c.reply.status);
    EXPECT_EQ(got.body, c.body);
  }
  // The redirect of the 302 case was reported as a failure, not fetched.
  EXPECT_TRUE(backend.requests("GET", "/elsewhere").empty());
  // No log line of any case, failures included, may show the device token.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find(kToken), std::string::npos);
}

TEST_F(ApiClientTest, DisplayAndPassingFailures) {
  EXPECT_EQ(api::ApiError::revoked().display(), "bu bilgisayar hesaptan kaldırıldı");
  EXPECT_EQ(api::ApiError::http("", nullptr, 400).display(), "");
  EXPECT_EQ(api::ApiError::http("busy", nullptr, 503).display(), "busy");
  EXPECT_EQ(api::ApiError::network("x").display(), "bağlantı hatası: x");
  // Passing failures are network errors, 429 and statuses from 500 up. 499 marks the lower edge,
  // and a revoked account does not pass.
  EXPECT_TRUE(api::ApiError::network("x").is_passing());
  EXPECT_TRUE(api::ApiError::http("", nullptr, 500).is_passing());
  EXPECT_TRUE(api::ApiError::http("", nullptr, 429).is_passing());
  EXPECT_FALSE(api::ApiError::http("", nullptr, 499).is_passing());
  EXPECT_FALSE(api::ApiError::revoked().is_passing());

  // Nothing listens on a port the backend just gave up.
  std::string url;
  {
    // The block ends the backend and frees its port; the URL is copied out first. Connecting to it
    // is then refused.
    FakeBackend gone;
    url = gone.base_url();
  }
  auto refused = run_task(api::ApiClient::create({url, "k"}, kToken).offline("sleep"));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is_network());
  EXPECT_TRUE(refused.error().display().starts_with("bağlantı hatası: "))
      << refused.error().display();
  // Something must follow the prefix, so the cause is not lost.
  EXPECT_GT(refused.error().display().size(), std::string("bağlantı hatası: ").size());
}

// Follows one POST and one GET down to their headers and bytes, then the choice of bearer.
TEST_F(ApiClientTest, HeadersBearerAndBody) {
  backend.on_api("POST", "/jobs/j1/status", Reply::json({{"job", {{"status", "printing"}}}}));
  backend.on_api("GET", "/jobs/inflight", Reply::json({{"jobs", Json::array()}}));
  backend.on_api("POST", "/pair/direct", Reply::json(Json::object()));

  api::ApiClient api = client();
  auto ack = run_task(api.job_status("j1", "tok", "printing", nullptr));
  ASSERT_TRUE(ack) << ack.error().display();
  // The reply has no cancel_requested, which reads as false.
  EXPECT_EQ(*ack, (api::JobAck{"printing", false}));
  Request r = only_request("POST", "/jobs/j1/status");
  // Keys come out in alphabetical order, and a null detail is sent rather than left out.
  EXPECT_EQ(r.body, R"({"claim_token":"tok","detail":null,"status":"printing"})");
  EXPECT_EQ(r.header("apikey"), "anon-key");
  EXPECT_EQ(r.header("x-region"), "eu-central-1");
  EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r.header("user-agent"), "TavrelAgent/" + std::string(api::kAgentVersion) + " (linux)");
  EXPECT_EQ(r.header("accept"), "*/*");
  EXPECT_EQ(r.header("content-type"), "application/json");

  ASSERT_TRUE(run_task(api.inflight_jobs()));
  Request get = only_request("GET", "/jobs/inflight");
  EXPECT_EQ(get.body, "");
  // A GET has no body and so declares no content type.
  EXPECT_EQ(get.header("content-type"), std::nullopt);

  // The explicit bearer wins; without one a tokenless client sends none.
  struct Bearer {
    std::optional<std::string> token;
    std::optional<std::string> explicit_bearer;
    std::optional<std::string> sent;
  };
  const Bearer bearers[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "access", "Bearer access"},
      {"dev", std::nullopt, "Bearer dev"},
      {"dev", "access", "Bearer access"},
  };
  for (const auto& b : bearers) {
    auto reply = run_task(
        client(b.token).request("POST", "/pair/direct", Json::object(), b.explicit_bearer));
    ASSERT_TRUE(reply);
    // All rounds use one route, so the newest request is the one just made.
    EXPECT_EQ(backend.api_requests("POST", "/pair/direct").back().header("authorization"), b.sent);
  }
}

// A trailing slash in the configured URL is kept, giving a double slash in the path. The route is
// installed under that exact path, so a client that tidied it up would miss it.
TEST_F(ApiClientTest, BaseUrlIsNotNormalised) {
  backend.on("POST", "//functions/v1/tavrel/agent-api/offline", Reply::empty(204));
  api::ApiClient api = api::ApiClient::create({backend.base_url() + "/", "k"}, kToken);
  EXPECT_EQ(api.base_url(), backend.base_url() + "//functions/v1/tavrel/agent-api");
  EXPECT_TRUE(run_task(api.offline("shutdown")));
}

// Calls the operations in turn, checking the path and body sent and that the reply is read.
// Several replies are kept minimal, which shows the fields that may be missing.
TEST_F(ApiClientTest, EveryOperationSendsItsRequest) {
  // The id holds a slash on purpose: it must be sent as %2F, or "j/1" would become two path
  // segments and miss the routes below.
  std::string job = R"({"id":"j/1","claim_token":"t","status":"s","copies":1,"page_count":1,)"
                    R"("options":{}})";
  // Only queued is given; a heartbeat reply without cancel_job_ids is still accepted.
  backend.on_api("POST", "/heartbeat", Reply::json({{"queued", 2}}));
  backend.on_api("POST", "/offline", Reply::text(""));
  backend.on_api("POST", "/printers", Reply::empty(204));
  backend.on_api("POST", "/jobs/claim", Reply::text(R"({"job":)" + job + "}"));
  backend.on_api("POST", "/jobs/j%2F1/download", Reply::text(R"({"job":)" + job + "}"));
  backend.on_api("POST", "/jobs/j%2F1/release", Reply::empty(204));
  // An in-flight job needs no claim token in the reply.
  backend.on_api("GET", "/jobs/inflight",
                 Reply::json({{"jobs", {{{"id", "a"}, {"status", "printing"}}}}}));
  // A failing log route must not disturb the calls after it.
  backend.on_api("POST", "/log", Reply::text("<html>", 500));
  backend.on_api(
      "GET", "/session",
      Reply::text(
          R"({"computer":{"name":"PC"},"account":{"email":"a@b"},"heartbeat_seconds":30,)"
          R"("realtime":{"url":"wss://r","key":"k","topic":"t"},"members":[{"email":"a@b"}]})"));

  api::ApiClient api = client();
  api::DeviceInfo device{"linux", "pc", "Debian", "0.2.3", "iid", "pc"};
  auto beat = run_task(api.heartbeat(device));
  ASSERT_TRUE(beat) << beat.error().display();
  EXPECT_EQ(beat->queued, 2u);
  EXPECT_EQ(only_request("POST", "/heartbeat").body,
            json::write(api::device_info_to_value(device)));

  EXPECT_TRUE(run_task(api.offline("sleep")));
  EXPECT_EQ(only_request("POST", "/offline").body, R"({"reason":"sleep"})");

  EXPECT_TRUE(run_task(api.report_printers({})));
  EXPECT_EQ(only_request("POST", "/printers").body, R"({"printers":[]})");

  auto claimed = run_task(api.claim_job());
  ASSERT_TRUE(claimed && claimed->has_value());
  EXPECT_EQ((*claimed)->id, "j/1");
  // A call without parameters still posts an empty object, not an empty body.
  EXPECT_EQ(only_request("POST", "/jobs/claim").body, "{}");

  auto fresh = run_task(api.job_download("j/1", "t"));
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(only_request("POST", "/jobs/j%2F1/download").body, R"({"claim_token":"t"})");

  EXPECT_TRUE(run_task(api.release_job("j/1", "t", "")));
  EXPECT_EQ(only_request("POST", "/jobs/j%2F1/release").body, R"({"claim_token":"t","reason":""})");

  auto inflight = run_task(api.inflight_jobs());
  ASSERT_TRUE(inflight);
  ASSERT_EQ(inflight->size(), 1u);
  EXPECT_EQ((*inflight)[0].status, "printing");

  // Gives no result to check, so only the request is looked at; the absent job id goes out as
  // null.
  run_task(api.send_log("warn", "c", "m", std::nullopt));
  EXPECT_EQ(only_request("POST", "/log").body,
            R"({"code":"c","job_id":null,"level":"warn","message":"m"})");

  auto session = run_task(api.session());
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(session->heartbeat_seconds, 30u);
  EXPECT_EQ(session->members.size(), 1u);
  EXPECT_EQ(only_request("GET", "/session").header("authorization"),
            std::string("Bearer ") + kToken);
}

// A good status with an unreadable body is a decode failure that keeps its 200, while a 401 is
// judged by status alone and its HTML does not matter.
TEST_F(ApiClientTest, SessionFailures) {
  api::ApiClient api = client();
  backend.on_api("GET", "/session", Reply::text("<html>", 200));
  auto html = run_task(api.session());
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().http_error()->message.starts_with("decode: "));
  EXPECT_EQ(html.error().status(), 200);

  backend.on_api("GET", "/session", Reply::text("<html>", 401));
  EXPECT_TRUE(run_task(api.session()).error().is_revoked());

  // The repeated key is refused even though both values are null, rather than the last one
  // winning.
  backend.on_api("GET", "/session",
                 Reply::text(R"({"computer":null,"computer":null,"account":null,)"
                             R"("realtime":["u","k","t"],"heartbeat_seconds":1})"));
  EXPECT_EQ(run_task(api.session()).error().display(), "decode: duplicate field `computer`");
}

// Tries a port where nothing listens and then a 401. Neither may surface to the caller; the last
// check shows that the second message was really sent.
TEST_F(ApiClientTest, SendLogDropsEveryFailure) {
  std::string url;
  {
    FakeBackend gone;
    url = gone.base_url();
  }
  run_task(api::ApiClient::create({url, "k"}, kToken).send_log("error", "c", "m", "j1"));
  backend.on_api("POST", "/log", Reply::json({{"error", "x"}}, 401));
  run_task(client().send_log("error", "c", "m", "j1"));
  EXPECT_EQ(only_request("POST", "/log").json()["job_id"], "j1");
}

// with_token gives a copy that carries its own token but the same HTTP client; the original stays
// without one.
TEST_F(ApiClientTest, CopiesWithATokenShareTheConnectionPool) {
  backend.on_api("POST", "/offline", Reply::empty(204));
  api::ApiClient base = client(std::nullopt);
  api::ApiClient account = base.with_token("t2");
  EXPECT_EQ(account.http(), base.http());
  EXPECT_EQ(account.device_token(), "t2");
  EXPECT_EQ(base.device_token(), std::nullopt);
  // The calls run one after the other, so the first connection is idle when the second call looks
  // for one to reuse.
  ASSERT_TRUE(run_task(base.offline("a")));
  ASSERT_TRUE(run_task(account.offline("b")));
  // A client made separately has its own pool and therefore opens a new connection.
  api::ApiClient other = client(std::nullopt);
  EXPECT_NE(other.http(), base.http());
  ASSERT_TRUE(run_task(other.offline("c")));

  auto reqs = backend.api_requests("POST", "/offline");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_NE(reqs[2].connection, reqs[0].connection);
  EXPECT_EQ(reqs[0].header("authorization"), std::nullopt);
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer t2");
}

// The answer comes long after the limit: a call that waited for it would succeed.
TEST_F(ApiClientTest, TimeLimitGivesANetworkFailure) {
  backend.on_api("POST", "/offline", Reply::empty(204).delayed(std::chrono::seconds(30)));
  api::ApiClientOptions fast;
  // Short enough for a quick test and far below the 30-second delay of the reply.
  fast.request_timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = run_task(client(kToken, fast).offline("sleep"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_network());
  // The lower bound shows that the limit ended the call, not an early failure of another kind.
  EXPECT_GE(std::chrono::steady_clock::now() - start, fast.request_timeout);
}

// Cancels a call whose reply is held back by the backend. The call must end with an error instead
// of waiting on or vanishing without a result.
TEST_F(ApiClientTest, AbandonedCallEndsItsExchange) {
  backend.hold("POST", std::string(FakeBackend::kApiPrefix) + "/offline");
  api::ApiClient api = client();
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  std::optional<Result<void, api::ApiError>> out;
  // The signal's slot is bound to the completion handler, which is how co_spawn passes a
  // cancellation on to the coroutine and to what it awaits.
  boost::asio::co_spawn(
      io, [&]() -> async::Task<void> { out.emplace(co_await api.offline("x")); },
      boost::asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  std::thread runner([&] { io.run(); });
  // The request has to be at the backend before the cancel, or the test could stop a call that had
  // not begun.
  ASSERT_TRUE(backend.wait_for_api_request("POST", "/offline", 1, std::chrono::seconds(5)));
  // Posted to io rather than emitted here: a cancellation signal is not thread-safe, and the
  // coroutine runs on the other thread.
  boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  runner.join();  // returns only once the call has completed
  ASSERT_TRUE(out.has_value());
  // The optional is filled by the coroutine itself, so the cancelled await came back with an error
  // and was not left hanging.
  EXPECT_FALSE(*out);
}

// One client is shared by 24 calls running on three threads. Both counters are atomic, as handlers
// and coroutines may run at the same time; equal counts show that no call was lost or sent twice.
TEST_F(ApiClientTest, ManyCallsAtOnceFromSeveralThreads) {
  std::atomic<int> served{0};
  backend.on_api("POST", "/heartbeat", [&](const Request&) {
    ++served;
    return Reply::json({{"queued", 0}});
  });
  api::ApiClient api = client();
  boost::asio::io_context io;
  std::atomic<int> ok{0};
  for (int i = 0; i < 24; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> async::Task<void> {
          // Named first: the g++ 12 coroutine rule (ARCHITECTURE.md).
          api::DeviceInfo device{"linux", {}, {}, "0.2.3", "i", {}};
          auto r = co_await api.heartbeat(device);
          if (r) ++ok;
        },
        boost::asio::detached);
  }
  // The calls are queued before any thread starts, so run() finds work at once and returns when
  // the last call is done.
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 24);
  EXPECT_EQ(served.load(), 24);
}

// A reply body over the cap ends the call as a network failure while it is still coming in,
// with a Content-Length that says so in advance or with a body that just runs on.
TEST_F(ApiClientTest, ReplyBodyOverTheCapIsANetworkFailure) {
  // 256 MiB, far over the cap, so that stopping early shows clearly in the number of bytes sent.
  constexpr std::uint64_t kHuge = 256ull << 20;
  const std::string path = std::string(FakeBackend::kApiPrefix) + "/jobs/inflight";
  for (const bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "Content-Length" : "no length");
    // The counter keeps growing over both rounds, so each round measures the difference.
    const std::uint64_t before = backend.file_bytes_sent();
    auto huge = test::FileSpec::sized(kHuge);
    backend.serve_file(path, with_length ? huge : huge.unsized());
    auto r = run_task(client().inflight_jobs());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_network());
    EXPECT_EQ(r.error().display(),
              "bağlantı hatası: " + api::reply_too_large_text(api::HttpRequest::kMaxReplyBytes));
    // Less than 64 MiB may have left the backend: the client stopped reading instead of taking in
    // the whole body and judging it afterwards.
    EXPECT_LT(backend.file_bytes_sent() - before, kHuge / 4);
  }
  // Up to the cap a reply is read as usual.
  backend.on_api("POST", "/jobs/claim",
                 Reply::text(R"({"job":null,"pad":")" + std::string(3 << 20, 'x') + R"("})"));
  auto claim = run_task(client().claim_job());
  ASSERT_TRUE(claim) << claim.error().display();
}

// A token that would end its header line is never sent: the call fails before any request.
TEST_F(ApiClientTest, TokenWithLineBreakIsNeverSent) {
  backend.on_api("POST", "/offline", Reply::empty(204));
  backend.on_api("POST", "/pair/direct", Reply::empty(204));
  // Sent as it stands, this would end the Authorization line and add a header of its own.
  const std::string bad = "tok\r\nX-Injected: yes";
  auto as_device_token = run_task(client(bad).offline("x"));
  ASSERT_FALSE(as_device_token);
  EXPECT_EQ(as_device_token.error().display(),
            "bağlantı hatası: " + std::string(api::kBadTokenText));
  // The explicit bearer passes the same check as the device token, and the DEL character is
  // refused as well as line breaks.
  auto as_bearer =
      run_task(client(std::nullopt).request("POST", "/pair/direct", Json::object(), "tok\x7f"));
  ASSERT_FALSE(as_bearer);
  EXPECT_TRUE(as_bearer.error().is_network());
  EXPECT_TRUE(backend.requests().empty());
}

// Plain http reaches only a loopback host. Through a proxy (the fake backend playing one) a
// request for another host would leave in clear; it is refused before anything is sent.
TEST_F(ApiClientTest, PlainHttpOnlyToALoopbackHost) {
  // Sets a variable and puts the old value back at the end of the scope, or unsets it if there was
  // none.
  struct Env {
    std::string name;
    std::optional<std::string> saved;
    Env(std::string n, const std::string& value) : name(std::move(n)) {
      // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
      if (const char* v = std::getenv(name.c_str())) saved = v;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~Env() {
      saved ? (void)::setenv(name.c_str(), saved->c_str(), 1) : (void)::unsetenv(name.c_str());
    }
  };
  Env proxy("http_proxy", backend.base_url());
  // Exempts the backend's own address, so the only traffic that could reach it as a proxy is for
  // the other hosts.
  Env no_proxy("no_proxy", "127.0.0.1");
  Env no_proxy_upper("NO_PROXY", "127.0.0.1");
  api::BackendConfig remote{.supabase_url = "http://api.example.com", .anon_key = "anon-key"};
  auto refused = run_task(api::ApiClient::create(remote, kToken).offline("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "bağlantı hatası: " + net::plain_transport_refused("http"));
  const auto dest = std::filesystem::path(testing::TempDir()) / "job.pdf";
  auto file = run_task(client().download_file("http://files.example.com/job.pdf", dest));
  ASSERT_FALSE(file);
  // The backend is also the proxy, so an empty request list covers both: neither the API call nor
  // the download was sent.
  EXPECT_TRUE(backend.requests().empty());
  // A redirect that leaves loopback for plain http elsewhere is refused the same way.
  backend.on("GET", "/job.pdf",
             Reply::empty(302).with_header("Location", "http://files.example.com/job.pdf"));
  auto redirected = run_task(client().download_file(backend.base_url() + "/job.pdf", dest));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().display(),
            "bağlantı hatası: " + net::plain_transport_refused("http"));
  // Just the first hop; the redirect's target was not asked for through the proxy.
  EXPECT_EQ(backend.requests().size(), 1u);
}

// A header value from any source (here the anonymous key of config.json) that would end its
// line, or be cut short by a NUL, stops the call before anything is sent.
TEST_F(ApiClientTest, HeaderValueWithLineBreakOrNulIsNeverSent) {
  backend.on_api("GET", "/session", Reply::json(Json::object()));
  // The last key needs its length of 6, four letters, the NUL and the X: built from the bare
  // literal it would stop at the NUL and be a harmless "anon".
  for (const std::string& key : {std::string("anon\r\nX-Injected: 1"), std::string("anon\nX: 1"),
                                 std::string("anon\0X", 6)}) {
    auto session =
        run_task(api::ApiClient::create(backend.backend_config(key), std::nullopt).session());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().display(),
              "bağlantı hatası: header apikey holds a line break or NUL");
  }
  EXPECT_TRUE(backend.requests().empty());
}

// An empty key (a config.json with "anon_key": "") still goes out as an empty "apikey", which
// libcurl would drop if it were written as "apikey: ".
TEST_F(ApiClientTest, EmptyHeaderValueIsSentEmpty) {
  backend.on_api("GET", "/session", Reply::json(Json::object()));
  // A key of only spaces also arrives as an empty value.
  for (const std::string key : {"", "  "}) {
    (void)run_task(api::ApiClient::create(backend.backend_config(key), std::nullopt).session());
    EXPECT_EQ(backend.api_requests("GET", "/session").back().header("apikey"), "")
        << "[" << key << "]";
  }
}

// Sets (or with none, unsets) an environment variable for the scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> saved;
  ScopedEnv(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    // The old value is copied before the variable changes, so the destructor can restore it or, if
    // there was none, unset it again.
    if (const char* v = std::getenv(name.c_str())) saved = v;
    value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    saved ? (void)::setenv(name.c_str(), saved->c_str(), 1) : (void)::unsetenv(name.c_str());
  }
};

// A proxy that must see nothing: a socket on 127.0.0.1 that counts the connections it is
// offered and closes each at once.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one; getsockname writes it back into
    // addr.
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 20 ms at a time, so the loop sees stop_ soon after it is set even when
        // nobody connects.
        if (::poll(&p, 1, 20) <= 0) continue;
        if (int c = ::accept(fd_, nullptr, nullptr); c >= 0) {
          ++accepted_;
          ::close(c);
        }
      }
    });
  }
  ~CountingListener() {
    // The order matters: the thread uses fd_ until it has been told to stop and has been joined,
    // and only then may the socket be closed.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by one thread and read by another, as is accepted_, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Plain http to a loopback backend, with a proxy in the environment and no exception for
// loopback: the call goes straight to the backend, apikey and bearer never reach the proxy.
// https keeps the environment's proxy.
TEST_F(ApiClientTest, PlainHttpToLoopbackNeverGoesThroughAProxy) {
  // Declared before the variables that name it, so it is still listening until they have been
  // restored.
  CountingListener proxy;
  ScopedEnv http_proxy("http_proxy", proxy.url());
  ScopedEnv https_proxy("https_proxy", proxy.url());
  ScopedEnv all_proxy("ALL_PROXY", proxy.url());
  // Both spellings are cleared, or an exception for loopback set on the test machine would hide a
  // client that does use the proxy.
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  backend.on_api("POST", "/offline", Reply::empty(204));
  auto sent = run_task(client().offline("x"));
  EXPECT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(backend.api_requests("POST", "/offline").size(), 1u);
  // Not even a connection was opened to it, which is stricter than seeing no request.
  EXPECT_EQ(proxy.accepted(), 0);

  FakeBackend secure(FakeBackend::Options{.tls = true});
  secure.on_api("POST", "/offline", Reply::empty(204));
  auto proxied = run_task(api::ApiClient::create(secure.backend_config(), kToken).offline("x"));
  EXPECT_FALSE(proxied);  // the proxy closes every connection it is offered
  // At least one rather than exactly one, leaving room for repeated attempts. It also shows that
  // the listener works, so the 0 above means something.
  EXPECT_GE(proxy.accepted(), 1);
  EXPECT_TRUE(secure.requests().empty());

  // The environment's own exceptions stay, the loopback hosts are added.
  EXPECT_EQ(api::no_proxy_with_loopback(std::nullopt), api::kLoopbackNoProxy);
  EXPECT_EQ(api::no_proxy_with_loopback(""), api::kLoopbackNoProxy);
  EXPECT_EQ(api::no_proxy_with_loopback("*"), "*");
  EXPECT_EQ(api::no_proxy_with_loopback("corp.test"),
            "corp.test," + std::string(api::kLoopbackNoProxy));
}

// The first backend's certificate is accepted through the config it hands out; the second one's is
// not, and the failure counts as a network failure.
TEST(ApiClientTls, TrustsTheTestRootOnly) {
  FakeBackend trusted(FakeBackend::Options{.tls = true});
  trusted.on_api("POST", "/offline", Reply::empty(204));
  auto ok = run_task(api::ApiClient::create(trusted.backend_config(), kToken).offline("x"));
  EXPECT_TRUE(ok) << ok.error().display();

  FakeBackend untrusted(FakeBackend::Options{.untrusted_tls = true});
  untrusted.on_api("POST", "/offline", Reply::empty(204));
  auto refused = run_task(api::ApiClient::create(untrusted.backend_config(), kToken).offline("x"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_network());
  // The handshake fails before any HTTP is sent, so the token does not reach a server whose
  // certificate was refused.
  EXPECT_TRUE(untrusted.requests().empty());
}

}  // namespace
}  // namespace tavrel
