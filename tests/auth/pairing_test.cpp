// The pairing records and the session decoding, then the pairing calls against a real HTTP
// server on loopback.

#include "api/pairing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "api/device_token.hpp"
#include "support/fake_backend.hpp"
#include "support/run_task.hpp"

namespace tavrel {
namespace {

// Nested in the pairing replies below. The reader needs its fields too: without "topic" the whole
// record is refused.
const json::Json kRealtime = {{"url", "wss://rt"}, {"key", "k"}, {"topic", "t"}};

// The smallest reply that reads as a pairing, without email or state. Each call builds a new
// object, so a test can add or erase fields without touching another's.
json::Json pairing_body() {
  return {{"computer_id", "c1"},
          {"computer_name", "Ofis"},
          {"device_token", "dt"},
          {"realtime", kRealtime}};
}

TEST(PairingResultRecord, Reads) {
  auto plain = api::read_pairing_result(pairing_body());
  ASSERT_TRUE(plain) << plain.error().message();
  // A missing email reads the same as the null one below: no value, and no failure.
  EXPECT_EQ(plain->email, std::nullopt);
  EXPECT_EQ(plain->realtime.topic, "t");

  auto body = pairing_body();
  body["email"] = nullptr;
  // Unknown keys are ignored. That matters for "state", because a paired poll reply carries the
  // pairing fields and this tag in one object.
  body["state"] = "paired";
  body["extra"] = 1;
  EXPECT_EQ(api::read_pairing_result(body)->email, std::nullopt);
  body["email"] = "a@b";
  EXPECT_EQ(api::read_pairing_result(body)->email, "a@b");

  auto no_token = pairing_body();
  no_token.erase("device_token");
  EXPECT_EQ(api::read_pairing_result(no_token).error().message(), "missing field `device_token`");
  EXPECT_EQ(api::read_pairing_result(7).error().message(),
            "invalid type: integer `7`, expected struct PairingResult");
  // A fault in the nested object fails the whole record; no half-filled result comes back.
  auto bad_realtime = pairing_body();
  bad_realtime["realtime"].erase("topic");
  EXPECT_FALSE(api::read_pairing_result(bad_realtime));
  // The record may also come as an array, with the values in field order and the optional email
  // last.
  EXPECT_TRUE(api::read_pairing_result(json::Json::array({"c", "n", "t", kRealtime, nullptr})));
}

// "state" selects the variant, and the other fields are read only as that variant needs them:
// "waiting" accepts a stray "x", while "paired" must bring the full pairing.
TEST(PairingPollRecord, Table) {
  using S = api::PairingPoll::State;
  struct Case {
    json::Json value;
    std::optional<S> want;  // none: fails
  };
  auto paired = pairing_body();
  paired["state"] = "paired";
  // The tag is matched exactly, so "Waiting" fails like the unknown "done", and so does a tag that
  // is a number or absent. "paired" on its own fails because the pairing fields are missing.
  const Case cases[] = {
      {{{"state", "waiting"}, {"x", 1}}, S::kWaiting},
      {{{"state", "expired"}}, S::kExpired},
      {{{"state", "unknown"}}, S::kUnknown},
      {{{"state", "collected"}}, S::kCollected},
      {paired, S::kPaired},
      {{{"state", "paired"}}, std::nullopt},
      {{{"state", "Waiting"}}, std::nullopt},
      {{{"state", "done"}}, std::nullopt},
      {{{"state", 1}}, std::nullopt},
      {{{"x", "waiting"}}, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = api::read_pairing_poll(c.value);
    // A failed read is folded into none, so one comparison covers both the states and the
    // failures.
    EXPECT_EQ(r ? std::optional<S>(r->state) : std::nullopt, c.want) << c.value.dump();
  }
  // A paired poll carries the pairing in result, read from the same object as the tag.
  EXPECT_EQ(api::read_pairing_poll(paired)->result->computer_id, "c1");
  EXPECT_EQ(api::read_pairing_poll({{"state", "done"}}).error().message(),
            "unknown variant `done`, expected one of `waiting`, `expired`, `unknown`, "
            "`collected`, `paired`");
  EXPECT_EQ(api::read_pairing_poll(5).error().message(),
            "invalid type: integer `5`, expected internally tagged enum PairingPoll");
}

// Only access_token is required. The user is optional and loosely read, and its email is looked
// for later by user_email.
TEST(SessionRecord, Decoding) {
  auto only_token = api::parse_session(R"({"access_token":"at"})");
  ASSERT_TRUE(only_token);
  EXPECT_EQ(only_token->user, std::nullopt);
  EXPECT_EQ(api::user_email(*only_token), std::nullopt);

  // The repeated "x" is harmless because unknown keys are skipped; only the fields the session
  // knows may not repeat.
  auto full = api::parse_session(R"({"x":1,"x":2,"access_token":"at","user":{"email":"u@e"}})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(api::user_email(*full), "u@e");
  // An email that isn't a string, or a user that isn't an object, means no email. Neither makes
  // the session fail, since the token is still usable.
  EXPECT_EQ(api::user_email(*api::parse_session(R"({"access_token":"a","user":{"email":5}})")),
            std::nullopt);
  EXPECT_EQ(api::user_email(*api::parse_session(R"({"access_token":"a","user":"u@e"})")),
            std::nullopt);

  // Repeats have to be caught while the text is parsed: once it is a JSON object, one of the two
  // values is gone and nothing shows that there were two.
  EXPECT_EQ(api::parse_session(R"({"access_token":"a","access_token":"b"})").error().message(),
            "duplicate field `access_token`");
  // A first value of null still counts as given, so the second user is a duplicate.
  EXPECT_EQ(api::parse_session(R"({"access_token":"a","user":null,"user":{}})").error().message(),
            "duplicate field `user`");
  // A nested object may repeat its own keys.
  EXPECT_TRUE(api::parse_session(R"({"access_token":"a","user":{"k":1,"k":2}})"));
  EXPECT_EQ(api::parse_session(R"({"user":{}})").error().message(), "missing field `access_token`");
  EXPECT_EQ(api::parse_session("12").error().message(),
            "invalid type: integer `12`, expected struct Session");
  // The whole text must be one JSON value; a good object followed by more is refused.
  EXPECT_FALSE(api::parse_session("{\"access_token\":\"a\"} trailing"));

  // The status is 200, so it is the body alone that fails here. The message names the address that
  // was called, not what was wrong with the body.
  api::HttpResponse reply{200, {}, "not json"};
  auto failed = api::read_session_reply(reply, "http://h/auth/v1/token?grant_type=pkce");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "error decoding response body for url (http://h/auth/v1/token?grant_type=pkce)");
}

// The same details on each call, so a test can build them again and compare them with what the
// backend received.
api::DeviceInfo device() {
  return {"linux", "host", std::nullopt, "0.2.3", "iid", "host"};
}

// Each test gets its own backend, so replies and recorded requests don't mix. The order of the
// members matters: the client is configured from the backend, so the backend must be built first,
// and it is destroyed last.
class PairingCalls : public ::testing::Test {
 protected:
  test::FakeBackend backend;
  api::ApiClient client = api::ApiClient::create(backend.backend_config());
};

TEST_F(PairingCalls, PairDirectSendsTheUsersTokenAndName) {
  auto body = pairing_body();
  body["email"] = "a@b";
  // A single reply, set once, answers both of this test's calls.
  backend.on_api("POST", "/pair/direct", test::Reply::json(body));
  auto r = test::run_task(api::pair_direct(client, "user-at", device(), std::nullopt));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->device_token, "dt");
  EXPECT_EQ(r->email, "a@b");
  auto sent = backend.api_requests("POST", "/pair/direct");
  ASSERT_EQ(sent.size(), 1u);
  // The bearer is the user's own token; the computer's device token only arrives in this call's
  // reply.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer user-at");
  EXPECT_EQ(sent[0].json()["name"], nullptr);
  EXPECT_EQ(sent[0].json()["device"], api::device_info_to_value(device()));
  // Compares the raw text, because equality of parsed objects would not show which key was written
  // first. The 10 characters are exactly {"device": with its colon.
  EXPECT_EQ(sent[0].body.substr(0, 10), "{\"device\":");

  test::run_task(api::pair_direct(client, "user-at", device(), "Ofis")).value();
  // The backend keeps the earlier request as well, so the newest one is taken from the end.
  EXPECT_EQ(backend.api_requests("POST", "/pair/direct").back().json()["name"], "Ofis");
}

TEST_F(PairingCalls, PairDirectFailures) {
  // The replies are used in order, one for each call, so the four calls below must stay in step
  // with this list.
  backend.on_api("POST", "/pair/direct",
                 std::vector<test::Reply>{
                     test::Reply::json({{"error", "computer_limit_reached"}}, 403),
                     test::Reply::json({{"computer_id", "c"}}),
                     test::Reply::json({{"error", "expired_jwt"}}, 401),
                     test::Reply::json({{"error", "revoked"}}, 401),
                 });
  auto limit = test::run_task(api::pair_direct(client, "at", device(), std::nullopt));
  ASSERT_FALSE(limit) << limit->computer_id;
  ASSERT_TRUE(limit.error().http_error());
  // The backend's code is kept as the message, which is what the error texts are chosen by.
  EXPECT_EQ(limit.error().http_error()->message, "computer_limit_reached");
  // This reply has a computer_id but lacks the other fields, so the failure comes from reading the
  // record and shows as "decode:".
  auto decode = test::run_task(api::pair_direct(client, "at", device(), std::nullopt));
  ASSERT_FALSE(decode) << decode->computer_id;
  EXPECT_TRUE(decode.error().display().starts_with("decode: missing field"))
      << decode.error().display();
  // Without a device token, a 401 is the backend's code unless it says "revoked".
  auto jwt = test::run_task(api::pair_direct(client, "at", device(), std::nullopt));
  EXPECT_EQ(jwt.error().display(), "expired_jwt");
  auto revoked = test::run_task(api::pair_direct(client, "at", device(), std::nullopt));
  EXPECT_TRUE(revoked.error().is_revoked());
}

// A pairing reply whose device token would end its header line is refused as it arrives: the
// account is never stored, and the token never goes out as a bearer.
TEST_F(PairingCalls, TokenOutsideVisibleAsciiFailsThePairing) {
  auto body = pairing_body();
  body["device_token"] = "tok\r\nX-Injected: yes";
  // pair_collect reads a tagged reply, so its copy needs the state. Without it the poll would fail
  // for the missing tag and never get to the token.
  auto paired = body;
  paired["state"] = "paired";
  backend.on_api("POST", "/pair/direct", test::Reply::json(body));
  backend.on_api("POST", "/pair/code", test::Reply::json(body));
  backend.on_api("POST", "/pair/collect", test::Reply::json(paired));
  // All three calls must give this same text, so a token is refused alike whichever way the
  // pairing was made.
  const std::string refusal = "decode: invalid value: " + std::string(api::kBadTokenText);
  auto direct = test::run_task(api::pair_direct(client, "at", device(), std::nullopt));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().display(), refusal);
  // The session is filled in by hand, so the test needs no /pair/session reply.
  auto code = test::run_task(api::pair_code(client, api::PairingSession{"s", "x", "later", 5},
                                            "123456", std::nullopt, device()));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().display(), refusal);
  auto poll = test::run_task(api::pair_collect(client, "ps"));
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().display(), refusal);
}

// Walks through both ways of pairing without a signed-in user. In the first, pair_start gives a
// poll secret and pair_collect is called with it until the state is paired. In the second,
// pair_session gives an id and a secret that pair_code sends back along with the typed code. The
// last call undoes a pairing.
TEST_F(PairingCalls, QrAndCodeCalls) {
  backend.on_api("POST", "/pair/start",
                 test::Reply::json({{"code", "12345678"},
                                    {"poll_secret", "ps"},
                                    {"expires_at", "soon"},
                                    {"qr", "tavrel://x"}}));
  auto paired = pairing_body();
  paired["state"] = "paired";
  // Two replies, so the first poll finds the pairing still waiting and the second finds it done.
  backend.on_api("POST", "/pair/collect",
                 std::vector<test::Reply>{test::Reply::json({{"state", "waiting"}}),
                                          test::Reply::json(paired)});
  // Sent as an array to show that the session can be read by position as well: "sid" and "ssec"
  // turn up again in the pair_code request, and 5 as max_attempts.
  backend.on_api("POST", "/pair/session",
                 test::Reply::json(json::Json::array({"sid", "ssec", "later", 5})));
  backend.on_api("POST", "/pair/code", test::Reply::json(pairing_body()));
  backend.on_api("POST", "/unpair", test::Reply::json({{"ok", true}}));

  auto start = test::run_task(api::pair_start(client, device()));
  ASSERT_TRUE(start) << start.error().display();
  EXPECT_EQ(start->poll_secret, "ps");
  EXPECT_EQ(backend.api_requests("POST", "/pair/start")[0].json(),
            json::Json({{"device", api::device_info_to_value(device())}}));
  EXPECT_EQ(test::run_task(api::pair_collect(client, "ps"))->state,
            api::PairingPoll::State::kWaiting);
  EXPECT_EQ(test::run_task(api::pair_collect(client, "ps"))->result->computer_id, "c1");
  EXPECT_EQ(backend.api_requests("POST", "/pair/collect")[0].json(),
            json::Json({{"poll_secret", "ps"}}));

  auto session = test::run_task(api::pair_session(client));
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(session->max_attempts, 5u);
  auto code = test::run_task(api::pair_code(client, *session, "123456", std::nullopt, device()));
  ASSERT_TRUE(code) << code.error().display();
  const auto sent = backend.api_requests("POST", "/pair/code")[0];
  // The whole body is compared, so a missing or additional field fails. A name that wasn't given
  // is sent as null, not left out.
  EXPECT_EQ(sent.json(), json::Json({{"code", "123456"},
                                     {"device", api::device_info_to_value(device())},
                                     {"name", nullptr},
                                     {"session_id", "sid"},
                                     {"session_secret", "ssec"}}));
  // No bearer goes with this call; the session's id and secret in the body take its place.
  EXPECT_EQ(sent.header("authorization"), std::nullopt);

  // Found in the api namespace through its client argument, hence no prefix. Here the bearer is
  // the device token, which tells the backend which computer to remove.
  EXPECT_TRUE(test::run_task(unpair(client, "device-token")));
  EXPECT_EQ(backend.api_requests("POST", "/unpair")[0].header("authorization"),
            "Bearer device-token");
}

}  // namespace
}  // namespace tavrel
