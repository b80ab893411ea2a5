#include "state/qr_pairing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "async/clock.hpp"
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

using async::Clock;
using Held = CommandsFixture::HeldClock;
constexpr auto kPeriod = std::chrono::seconds(3);

// The poll's next pass on the held clock: it waits for exactly `due`, nothing is asked before
// the clock is there, and once it is, the n-th collect goes out.
void pass_at(CommandsFixture& f, Clock::time_point due, std::size_t n, Clock::time_point origin) {
  ASSERT_TRUE(f.clock->wait_for_deadline(due)) << f.clock->describe_deadlines(origin);
  ASSERT_EQ(collects(f), n - 1);
  f.clock->advance_to(due);
  ASSERT_TRUE(f.wait([&] { return collects(f) >= n; }, 10s)) << n;
}

// Collects to a route of the test's own, each stamped with the run time's clock.
struct StampedCollects {
  struct Seen {
    std::vector<Clock::time_point> at;
    std::mutex mu;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  StampedCollects(FakeBackend& backend, std::vector<Reply> replies) {
    backend.on_api("POST", "/pair/collect",
                   [seen = seen, replies = std::move(replies)](const Request&) {
                     std::lock_guard lock(seen->mu);
                     seen->at.push_back(Clock::now());
                     return replies[std::min(seen->at.size(), replies.size()) - 1];
                   });
  }
  std::vector<Clock::time_point> stamps() const {
    std::lock_guard lock(seen->mu);
    return seen->at;
  }
};

TEST(QrPairing, StartShowsTheCodeAndNeverTheSecret) {
  CommandsFixture f{Held{}};
  const auto t0 = f.clock->now();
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

  // A second start, after the first poll's first answer, replaces the pairing: both polls wake
  // at the same instant, and only the second one asks.
  pass_at(f, t0 + kPeriod, 1, t0);
  ASSERT_TRUE(f.clock->wait_for_deadline(t0 + 2 * kPeriod)) << f.clock->describe_deadlines(t0);
  EXPECT_TRUE(f.run("start_reverse_pairing"));
  EXPECT_EQ(shown_code(f), FakePairing::start_code(2));
  // The command answers before the new poll has begun its wait: the clock moves only once both
  // polls wait.
  ASSERT_TRUE(f.clock->wait_for_waiters(t0 + 2 * kPeriod, 2)) << f.clock->describe_deadlines(t0);
  pass_at(f, t0 + 2 * kPeriod, 2, t0);
  pass_at(f, t0 + 3 * kPeriod, 3, t0);
  std::vector<Json> secrets;
  for (const auto& r : f.backend.api_requests("POST", "/pair/collect")) {
    secrets.push_back(r.json().at("poll_secret"));
  }
  EXPECT_EQ(secrets, (std::vector<Json>{FakePairing::poll_secret(1), FakePairing::poll_secret(2),
                                        FakePairing::poll_secret(2)}));
  for (const auto& e : f.app->events()) {
    EXPECT_EQ(e.payload.find("poll-secret"), std::string::npos);
  }
  (void)f.run("stop_reverse_pairing");
}

TEST(QrPairing, FailedStartChangesNothing) {
  CommandsFixture f{Held{}};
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

// The first collect goes out 3 s after the start, each later one 3 s after the answer before
// it, whatever that answer was, until a final one; after it the poll waits for nothing.
TEST(QrPairing, AsksEveryThreeSecondsAfterEachAnswerUntilAFinalOne) {
  CommandsFixture f{Held{}};
  StampedCollects seen(f.backend,
                       {Reply::json({{"state", "waiting"}}), Reply::json({{"error", "boom"}}, 500),
                        Reply::json({{"state", "expired"}})});
  const auto t0 = f.clock->now();
  EXPECT_TRUE(f.run("start_reverse_pairing"));
  for (std::size_t n = 1; n <= 3; ++n) pass_at(f, t0 + n * kPeriod, n, t0);
  ASSERT_TRUE(f.wait([&] { return notice(f) == kExpired; }));
  EXPECT_EQ(seen.stamps(),
            (std::vector<Clock::time_point>{t0 + kPeriod, t0 + 2 * kPeriod, t0 + 3 * kPeriod}));
  // Ended: a poll that went on would wait for the next instant of its schedule.
  EXPECT_FALSE(f.clock->wait_for_deadline(t0 + 4 * kPeriod, 300ms))
      << f.clock->describe_deadlines(t0);
}

// Left within its first 3 s, the poll asks nothing at all; left while it sleeps after an
// answer, it asks nothing more, however many periods go by.
TEST(QrPairing, NoCollectAfterAStop) {
  for (const std::size_t answered : {0u, 1u}) {
    SCOPED_TRACE(answered);
    CommandsFixture f{Held{}};
    const auto t0 = f.clock->now();
    EXPECT_TRUE(f.run("start_reverse_pairing"));
    for (std::size_t n = 1; n <= answered; ++n) pass_at(f, t0 + n * kPeriod, n, t0);
    const auto due = t0 + (answered + 1) * kPeriod;
    ASSERT_TRUE(f.clock->wait_for_deadline(due)) << f.clock->describe_deadlines(t0);
    EXPECT_TRUE(f.run("stop_reverse_pairing"));
    f.clock->advance_to(due);
    // It woke (its wait is over) and found no pairing shown.
    ASSERT_TRUE(f.wait([&] {
      const auto d = f.clock->deadlines();
      return std::find(d.begin(), d.end(), due) == d.end();
    }));
    // A poll that went on would now wait for the next instant of its schedule: that is looked
    // for before the clock moves there, so the move cannot come before such a wait.
    const auto next = due + kPeriod;
    EXPECT_FALSE(f.clock->wait_for_deadline(next, 300ms)) << f.clock->describe_deadlines(t0);
    f.clock->advance_to(next);
    EXPECT_FALSE(f.wait([&] { return collects(f) > answered; }, 300ms));
  }
}

// Each poll waits its period after the answer before it, not on a grid from the start: an
// answer that takes a second moves the next poll by that second.
TEST(QrPairing, EachPollWaitsAPeriodAfterTheAnswer) {
  CommandsFixture f{Held{}};
  const auto t0 = f.clock->now();
  const std::string collect = std::string(FakeBackend::kApiPrefix) + "/pair/collect";
  EXPECT_TRUE(f.run("start_reverse_pairing"));
  f.backend.hold("POST", collect);
  pass_at(f, t0 + kPeriod, 1, t0);  // asked, and held unanswered
  f.clock->advance(1s);
  f.backend.release("POST", collect);
  pass_at(f, t0 + 2 * kPeriod + 1s, 2, t0);
}

TEST(QrPairing, FailuresAndStrayRepliesKeepPollingSilently) {
  CommandsFixture f{Held{}};
  f.backend.on_api("POST", "/pair/collect",
                   std::vector<Reply>{Reply::json({{"error", "boom"}}, 500), Reply::dropped(),
                                      Reply::json(Json::object()), Reply::json({{"state", "done"}}),
                                      Reply::json({{"state", "paired"}, {"computer_id", "x"}}),
                                      Reply::json({{"state", "waiting"}, {"extra", 1}})});
  const auto t0 = f.clock->now();
  EXPECT_TRUE(f.run("start_reverse_pairing"));
  const auto events = f.state_events();
  for (std::size_t n = 1; n <= 7; ++n) pass_at(f, t0 + n * kPeriod, n, t0);
  // Its next wait shows the last answer handled.
  ASSERT_TRUE(f.clock->wait_for_deadline(t0 + 8 * kPeriod)) << f.clock->describe_deadlines(t0);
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
    SCOPED_TRACE(c.state);
    CommandsFixture f{Held{}};
    f.pairing.queue_collect(FakePairing::poll_secret(1), "waiting");
    f.pairing.queue_collect(FakePairing::poll_secret(1), c.state);
    f.shared->guarded.lock()->notice = "old notice";
    const auto t0 = f.clock->now();
    EXPECT_TRUE(f.run("start_reverse_pairing"));
    pass_at(f, t0 + kPeriod, 1, t0);
    pass_at(f, t0 + 2 * kPeriod, 2, t0);
    ASSERT_TRUE(f.wait([&] { return !shown_code(f); }));
    ASSERT_TRUE(f.wait([&] { return f.last_state().at("reverse").is_null(); }));
    if (c.pairs) {
      EXPECT_EQ(notice(f), std::nullopt);
      ASSERT_EQ(f.engine_ids().size(), 1u);
      EXPECT_EQ(f.shared->guarded.lock()->accounts[0].registration.device_token,
                "token-qr-computer");
    } else {
      EXPECT_EQ(notice(f), kExpired);
      EXPECT_EQ(f.last_state().at("notice"), kExpired);
      EXPECT_TRUE(f.engine_ids().empty());
    }
    EXPECT_FALSE(f.clock->wait_for_deadline(t0 + 3 * kPeriod, 300ms))
        << f.clock->describe_deadlines(t0);
    f.clock->advance_to(t0 + 3 * kPeriod);
    EXPECT_FALSE(f.wait([&] { return collects(f) > 2; }, 300ms));
  }
}

// An answer for a pairing that a newer one has replaced must not take the newer one away.
TEST(QrPairing, LateExpiryOfAReplacedPairingLeavesTheNewOne) {
  CommandsFixture f{Held{}};
  f.pairing.queue_collect(FakePairing::poll_secret(1), "expired");
  f.backend.hold("POST", std::string(FakeBackend::kApiPrefix) + "/pair/collect");
  const auto t0 = f.clock->now();
  EXPECT_TRUE(f.run("start_reverse_pairing"));
  pass_at(f, t0 + kPeriod, 1, t0);
  EXPECT_TRUE(f.run("start_reverse_pairing"));
  f.backend.release("POST", std::string(FakeBackend::kApiPrefix) + "/pair/collect");
  // What the late answer must not do; nothing shows that it has been handled.
  EXPECT_FALSE(f.wait(
      [&] { return shown_code(f) != FakePairing::start_code(2) || notice(f).has_value(); }, 300ms));
  pass_at(f, t0 + 2 * kPeriod, 2, t0);
  EXPECT_EQ(f.backend.api_requests("POST", "/pair/collect")[1].json().at("poll_secret"),
            FakePairing::poll_secret(2));
  ASSERT_TRUE(f.clock->wait_for_deadline(t0 + 3 * kPeriod)) << f.clock->describe_deadlines(t0);
  EXPECT_EQ(shown_code(f), FakePairing::start_code(2));
  EXPECT_EQ(notice(f), std::nullopt);
  (void)f.run("stop_reverse_pairing");
}

TEST(QrPairing, FailedRegistrationBecomesTheNotice) {
  CommandsFixture f{Held{}};
  f.pairing.queue_collect(FakePairing::poll_secret(1), "paired");
  std::optional<tavrel::test_hooks::WriteAtomicFault> fault;
  fault.emplace(tavrel::test_hooks::WriteStep::Rename);
  const auto t0 = f.clock->now();
  EXPECT_TRUE(f.run("start_reverse_pairing"));
  pass_at(f, t0 + kPeriod, 1, t0);
  ASSERT_TRUE(f.wait([&] { return notice(f).has_value(); }));
  fault.reset();
  EXPECT_EQ(shown_code(f), FakePairing::start_code(1));
  EXPECT_TRUE(f.engine_ids().empty());
  ASSERT_TRUE(f.wait([&] { return f.last_state().at("notice") == *notice(f); }));
  // The code stays shown, but nothing polls for it any more.
  EXPECT_FALSE(f.clock->wait_for_deadline(t0 + 2 * kPeriod, 300ms))
      << f.clock->describe_deadlines(t0);
  f.clock->advance_to(t0 + 2 * kPeriod);
  EXPECT_FALSE(f.wait([&] { return collects(f) > 1; }, 300ms));
}

}  // namespace
}  // namespace tavrel::test
