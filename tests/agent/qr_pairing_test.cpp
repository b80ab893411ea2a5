#include "state/qr_pairing.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "commands_fixture.hpp"
#include "common/files.hpp"
#include "common/write_fault.hpp"
#include "state/qr_svg.hpp"

namespace tavrel::test {
namespace {

using json::Json;

const std::string kExpired = "Kodun süresi doldu. Yeni kod oluşturun.";

std::size_t collects(CommandsFixture& f) {
  return f.backend.api_requests("POST", "/pair/collect").size();
}

std::optional<std::string> shown_code(CommandsFixture& f) {
  auto state = f.shared->guarded.lock();
  if (!state->reverse) return std::nullopt;
  return state->reverse->code;
}

std::optional<std::string> notice(CommandsFixture& f) {
  return f.shared->guarded.lock()->notice;
}

TEST(QrPairing, StartShowsTheCodeAndNeverTheSecret) {
  CommandsFixture f;
  f.shared->guarded.lock()->notice = "an earlier notice";
  auto outcome = f.run("start_reverse_pairing");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->is_null());

  const Json reverse = f.last_state().at("reverse");
  EXPECT_EQ(reverse.at("code"), FakePairing::start_code(1));
  EXPECT_EQ(reverse.at("expires_at"), "2030-01-01T00:10:00Z");
  EXPECT_EQ(reverse.at("qr_svg"), agent::render_qr_svg(FakePairing::qr_text(1)).value());
  EXPECT_EQ(f.last_state().at("notice"), "an earlier notice");
  auto starts = f.backend.api_requests("POST", "/pair/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(starts[0].header("authorization"));
  EXPECT_TRUE(starts[0].json().at("device").is_object());

  // A second start replaces the pairing; the first poll stops at its next check. On a slow
  // machine the first poll may already have asked, and one of its requests may be under way
  // while the second start runs; none comes after the second poll's first.
  const std::size_t before = collects(f);
  EXPECT_TRUE(f.run("start_reverse_pairing"));
  EXPECT_EQ(shown_code(f), FakePairing::start_code(2));
  ASSERT_TRUE(f.wait([&] { return collects(f) >= before + 3; }));
  std::size_t first_poll = 0;
  bool second_seen = false;
  for (const auto& r : f.backend.api_requests("POST", "/pair/collect")) {
    const bool second = r.json().at("poll_secret") == FakePairing::poll_secret(2);
    if (!second) {
      EXPECT_EQ(r.json().at("poll_secret"), FakePairing::poll_secret(1));
      EXPECT_FALSE(second_seen) << "the replaced poll went on";
      ++first_poll;
    }
    second_seen = second_seen || second;
  }
  EXPECT_LE(first_poll, before + 1);
  for (const auto& e : f.app->events()) {
    EXPECT_EQ(e.payload.find("poll-secret"), std::string::npos);
  }
  (void)f.run("stop_reverse_pairing");
}

TEST(QrPairing, FailedStartChangesNothing) {
  CommandsFixture f;
  EXPECT_TRUE(f.run("start_reverse_pairing"));
  const auto events = f.state_events();
  struct Case {
    Reply reply;
    std::string text;
  };
  const Case cases[] = {
      {Reply::json({{"error", "rate_limited"}}, 429), "rate_limited"},
      {Reply::json({{"code", "1"}, {"expires_at", "x"}, {"qr", "q"}}),
       "decode: missing field `poll_secret`"},
      {Reply::json({{"code", "1"}, {"poll_secret", "s"}, {"expires_at", 5}, {"qr", "q"}}),
       "decode: invalid type: integer `5`, expected a string"},
      {Reply::json({{"code", "1"},
                    {"poll_secret", "s"},
                    {"expires_at", "x"},
                    {"qr", std::string(3000, 'x')}}),
       "data too long"},
      {Reply::dropped(), "İnternet bağlantısı kurulamadı."},
  };
  for (const auto& c : cases) {
    f.backend.on_api("POST", "/pair/start", c.reply);
    EXPECT_EQ(rejection(f.run("start_reverse_pairing")), c.text);
    EXPECT_EQ(shown_code(f), FakePairing::start_code(1));
  }
  EXPECT_EQ(f.state_events(), events);
  (void)f.run("stop_reverse_pairing");
}

// A poll sent at once would arrive within moments, long before the period ends (the run time's
// teardown waits out the sleeping poll, so the period stays short of an hour).
TEST(QrPairing, NoCollectBeforeThePeriod) {
  CommandsFixture f([](agent::AgentTimings& t) { t.qr_poll_period = 1500ms; });
  EXPECT_TRUE(f.run("start_reverse_pairing"));
  EXPECT_FALSE(f.wait([&] { return collects(f) > 0; }, 300ms));
  EXPECT_TRUE(f.run("stop_reverse_pairing"));
}

// Stopped while it sleeps between polls, the poll ends: at most the one collect that was past
// its check when the stop came may still arrive, however many periods go by.
TEST(QrPairing, NoCollectAfterAStop) {
  CommandsFixture f([](agent::AgentTimings& t) { t.qr_poll_period = 20ms; });
  EXPECT_TRUE(f.run("start_reverse_pairing"));
  ASSERT_TRUE(f.wait([&] { return collects(f) >= 2; }));
  EXPECT_TRUE(f.run("stop_reverse_pairing"));
  const std::size_t stopped_at = collects(f);
  EXPECT_FALSE(f.wait([&] { return collects(f) > stopped_at + 1; }, 600ms));
}

TEST(QrPairing, FailuresAndStrayRepliesKeepPollingSilently) {
  CommandsFixture f;
  f.backend.on_api("POST", "/pair/collect",
                   std::vector<Reply>{Reply::json({{"error", "boom"}}, 500), Reply::dropped(),
                                      Reply::json(Json::object()), Reply::json({{"state", "done"}}),
                                      Reply::json({{"state", "paired"}, {"computer_id", "x"}}),
                                      Reply::json({{"state", "waiting"}, {"extra", 1}})});
  EXPECT_TRUE(f.run("start_reverse_pairing"));
  const auto events = f.state_events();
  ASSERT_TRUE(f.wait([&] { return collects(f) >= 7; }));
  EXPECT_EQ(f.state_events(), events);
  EXPECT_EQ(notice(f), std::nullopt);
  EXPECT_EQ(shown_code(f), FakePairing::start_code(1));
  EXPECT_TRUE(f.engine_ids().empty());
  (void)f.run("stop_reverse_pairing");
}

TEST(QrPairing, FinalRepliesEndThePoll) {
  struct Case {
    std::string state;
    bool pairs;
  };
  for (const auto& c : {Case{"paired", true}, Case{"expired", false}, Case{"unknown", false},
                        Case{"collected", false}}) {
    CommandsFixture f;
    f.pairing.queue_collect(FakePairing::poll_secret(1), "waiting");
    f.pairing.queue_collect(FakePairing::poll_secret(1), c.state);
    f.shared->guarded.lock()->notice = "old notice";
    EXPECT_TRUE(f.run("start_reverse_pairing"));
    ASSERT_TRUE(f.wait([&] { return !shown_code(f); })) << c.state;
    ASSERT_TRUE(f.wait([&] { return f.last_state().at("reverse").is_null(); })) << c.state;
    if (c.pairs) {
      EXPECT_EQ(notice(f), std::nullopt);
      ASSERT_EQ(f.engine_ids().size(), 1u);
      EXPECT_EQ(f.shared->guarded.lock()->accounts[0].registration.device_token,
                "token-qr-computer");
    } else {
      EXPECT_EQ(notice(f), kExpired) << c.state;
      EXPECT_EQ(f.last_state().at("notice"), kExpired);
      EXPECT_TRUE(f.engine_ids().empty());
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(collects(f), 2u) << c.state;
  }
}

// An answer for a pairing that a newer one has replaced must not take the newer one away.
TEST(QrPairing, LateExpiryOfAReplacedPairingLeavesTheNewOne) {
  CommandsFixture f;
  f.pairing.queue_collect(FakePairing::poll_secret(1), "expired");
  f.backend.hold("POST", std::string(FakeBackend::kApiPrefix) + "/pair/collect");
  EXPECT_TRUE(f.run("start_reverse_pairing"));
  ASSERT_TRUE(f.wait([&] { return collects(f) == 1; }));
  EXPECT_TRUE(f.run("start_reverse_pairing"));
  f.backend.release("POST", std::string(FakeBackend::kApiPrefix) + "/pair/collect");
  ASSERT_TRUE(f.wait([&] {
    for (const auto& r : f.backend.api_requests("POST", "/pair/collect")) {
      if (r.json().at("poll_secret") == FakePairing::poll_secret(2)) return true;
    }
    return false;
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(shown_code(f), FakePairing::start_code(2));
  EXPECT_EQ(notice(f), std::nullopt);
  (void)f.run("stop_reverse_pairing");
}

TEST(QrPairing, FailedRegistrationBecomesTheNotice) {
  CommandsFixture f;
  f.pairing.queue_collect(FakePairing::poll_secret(1), "paired");
  std::optional<tavrel::test_hooks::WriteAtomicFault> fault;
  fault.emplace(tavrel::test_hooks::WriteStep::Rename);
  EXPECT_TRUE(f.run("start_reverse_pairing"));
  ASSERT_TRUE(f.wait([&] { return notice(f).has_value(); }));
  fault.reset();
  EXPECT_EQ(shown_code(f), FakePairing::start_code(1));
  EXPECT_TRUE(f.engine_ids().empty());
  ASSERT_TRUE(f.wait([&] { return f.last_state().at("notice") == *notice(f); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(collects(f), 1u);
}

}  // namespace
}  // namespace tavrel::test
