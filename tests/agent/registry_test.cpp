#include "state/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "agent_fixture.hpp"
#include "api/platform.hpp"
#include "async/channel.hpp"
#include "state/forwarding.hpp"
#include "state/member_label.hpp"
#include "state/registration.hpp"
#include "state/shutdown.hpp"
#include "state/status.hpp"
#include "state/unpair.hpp"
#include "state/update_check.hpp"
#include "wait_until.hpp"

namespace tavrel::agent {
namespace {

using namespace std::chrono_literals;
using engine::EngineSignal;
using test::AgentFixture;

template <class Task>
void run_here(test::FakeApp& app, Task task) {
  std::promise<void> done;
  auto f = done.get_future();
  app.runtime().spawn([](Task t, std::promise<void>* p) -> async::Task<void> {
    co_await std::move(t);
    p->set_value();
  }(std::move(task), &done));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// The old engine of a computer paired again is halted at once (its loop and job tasks leave
// their waits), and the new one starts only once the old one has wholly ended. The probe's
// held engine stands for a job task that is still letting go.
TEST(Registry, RepairingReplacesTheSlotInPlaceAndHaltsTheOldEngineBeforeTheNewOneStarts) {
  AgentFixture fx;
  fx.probe->hold_after_stop = true;
  fx.build({fx.registration("a"), fx.registration("b")});
  start_agent(fx.shared, fx.app);
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 2; }));
  EXPECT_EQ(fx.engine_ids(), (std::vector<std::uint64_t>{1, 2}));

  start_engine(fx.shared, fx.app, fx.registration("a", "tok-2"));
  EXPECT_EQ(fx.engine_ids(), (std::vector<std::uint64_t>{3, 2}));  // same place, next id
  {
    auto state = fx.shared->guarded.lock();
    EXPECT_EQ(state->accounts[0].registration.device_token, "tok-2");
    EXPECT_TRUE(state->accounts[0].members.empty());
  }
  ASSERT_TRUE(fx.wait([&] { return fx.probe->held_count() == 1; }));
  std::shared_ptr<engine::Engine> old;
  {
    std::lock_guard lock(fx.probe->mu);
    old = fx.probe->held.front();
  }
  EXPECT_TRUE(old->halt->is_set()) << "the replaced engine was not halted";
  // Its status no longer reaches the slot.
  const std::size_t refreshes = fx.app->event_count("state");
  old->update_status([](engine::AccountStatus& s) { s.last_error = "from the old engine"; });
  // Its mirror refreshes once it has dropped the copy.
  ASSERT_TRUE(fx.wait([&] { return fx.app->event_count("state") > refreshes; }));
  {
    auto state = fx.shared->guarded.lock();
    EXPECT_EQ(state->accounts[0].status.last_error, std::nullopt);
  }
  // Until the old engine is gone, the new one does not start.
  EXPECT_EQ(fx.probe->start_count(), 2u);
  old.reset();
  fx.probe->release_held();
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 3; }));
  auto signals = fx.probe->signals();
  EXPECT_EQ(std::count_if(signals.begin(), signals.end(),
                          [](const std::string& x) { return x.ends_with(":Stop"); }),
            1);
  EXPECT_EQ(fx.probe->starts.back().spool_dir, fx.dir / "spool" / "a");
}

// After an unpair the slot is gone, but the registry still knows the engine until its end: a
// pairing of the same computer meanwhile waits for it, and the engine was halted by the unpair.
TEST(Registry, PairingAgainAfterAnUnpairWaitsForTheUnpairedEngine) {
  AgentFixture fx;
  fx.probe->hold_after_stop = true;
  fx.build({fx.registration("a")});
  start_agent(fx.shared, fx.app);
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 1; }));
  run_here(*fx.app, unpair(fx.app, fx.shared, "a"));
  EXPECT_TRUE(fx.engine_ids().empty());
  ASSERT_TRUE(fx.wait([&] { return fx.probe->held_count() == 1; }));
  {
    std::lock_guard lock(fx.probe->mu);
    EXPECT_TRUE(fx.probe->held.front()->halt->is_set());
  }

  const std::size_t sessions = fx.backend.api_requests("GET", "/session").size();
  start_engine(fx.shared, fx.app, fx.registration("a", "tok-2"));
  // The new account task has its session; what it must not do then is start beside the other.
  ASSERT_TRUE(fx.backend.wait_for_api_request("GET", "/session", sessions + 1, 10s));
  EXPECT_FALSE(fx.wait([&] { return fx.probe->start_count() > 1; }, 200ms))
      << "started beside the unpaired engine";
  fx.probe->release_held();
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 2; }));
  // An engine that has ended is not waited for again.
  EXPECT_EQ(fx.engine_ids(), (std::vector<std::uint64_t>{2}));
}

TEST(Registry, StopReachesAReplacedEngineWhoseChannelIsFull) {
  AgentFixture fx;
  fx.probe->gated = true;
  fx.build({fx.registration("a")});
  start_agent(fx.shared, fx.app);
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 1; }));
  {
    auto state = fx.shared->guarded.lock();
    auto& tx = state->accounts[0].signals;
    while (tx.try_send(EngineSignal{EngineSignal::RefreshPrinters{}}) == async::TrySend::Ok) {
    }
  }
  start_engine(fx.shared, fx.app, fx.registration("a"));
  fx.probe->open_gate();
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 2; }));
  // The Stop came after everything that filled the channel.
  auto signals = fx.probe->signals();
  auto stop = std::find(signals.begin(), signals.end(), "0:Stop");
  ASSERT_NE(stop, signals.end());
  EXPECT_GT(std::count(signals.begin(), stop, "0:RefreshPrinters"), 0);
}

TEST(Registry, AStatusPublishedAgainUnchangedRefreshesNothing) {
  AgentFixture fx;
  fx.build({fx.registration("a")});
  start_agent(fx.shared, fx.app);
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 1; }));
  std::shared_ptr<engine::Engine> engine;
  {
    std::lock_guard lock(fx.probe->mu);
    engine = fx.probe->starts[0].engine;
  }
  ASSERT_TRUE(engine);
  auto states = [&] {
    std::vector<std::string> out;
    for (const auto& e : fx.app->events()) {
      if (e.name == "state") out.push_back(e.payload);
    }
    return out;
  };
  engine->update_status([](engine::AccountStatus& s) { s.last_error = "down"; });
  ASSERT_TRUE(fx.wait([&] {
    auto s = states();
    return !s.empty() && s.back().find("\"down\"") != std::string::npos;
  }));
  // The account task refreshes at its start and at each new status, each refresh taking the
  // status it finds: once "down" is shown, nothing of its own is still to come.
  const std::size_t before = states().size();

  // A printer check or heartbeat that found everything as it was: nothing to show.
  engine->update_status([](engine::AccountStatus&) {});
  engine->update_status([](engine::AccountStatus& s) { s.last_error = "down"; });
  EXPECT_FALSE(fx.wait([&] { return states().size() > before; }, 200ms));

  engine->update_status([](engine::AccountStatus& s) {
    s.last_error.reset();
    s.connected = true;
  });
  ASSERT_TRUE(fx.wait([&] { return states().size() == before + 1; }));
  EXPECT_NE(states().back().find("\"connected\":true"), std::string::npos);
}

TEST(Registry, EngineIdsAreNeverReused) {
  AgentFixture fx;
  fx.build();
  start_engine(fx.shared, fx.app, fx.registration("a"));
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 1; }));
  // Unpaired (slot gone), then paired again: the next id, at the end.
  {
    auto state = fx.shared->guarded.lock();
    (void)state->accounts[0].signals.try_send(EngineSignal{EngineSignal::Stop{}});
    state->accounts.clear();
  }
  start_engine(fx.shared, fx.app, fx.registration("b"));
  start_engine(fx.shared, fx.app, fx.registration("a"));
  EXPECT_EQ(fx.engine_ids(), (std::vector<std::uint64_t>{2, 3}));
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 3; }));
}

TEST(Registry, StartWithoutAccountsRefreshesOnce) {
  AgentFixture fx;
  fx.build();
  start_agent(fx.shared, fx.app);
  ASSERT_TRUE(fx.wait([&] { return fx.app->event_count("state") == 1; }));
  EXPECT_FALSE(fx.wait([&] { return fx.app->event_count("state") > 1; }, 50ms));
  EXPECT_EQ(fx.probe->start_count(), 0u);
  // The power receiver was taken once.
  EXPECT_FALSE(fx.shared->power_rx.lock()->has_value());
}

// Slots with channels of the test's own: the fan-out's order and its handling of a closed one.
TEST(Registry, FanOutGoesInSlotOrderAndSkipsClosedEngines) {
  AgentFixture fx;
  fx.build();
  auto [tx1, rx1] = async::channel<EngineSignal>(1);
  auto [tx2, rx2] = async::channel<EngineSignal>(1);
  auto [tx3, rx3] = async::channel<EngineSignal>(1);
  { auto closed = std::move(rx2); }
  ASSERT_EQ(tx1.try_send(EngineSignal{EngineSignal::Stop{}}), async::TrySend::Ok);  // full
  {
    auto state = fx.shared->guarded.lock();
    state->accounts.emplace_back(fx.registration("1"), tx1, 1, nullptr);
    state->accounts.emplace_back(fx.registration("2"), tx2, 2, nullptr);
    state->accounts.emplace_back(fx.registration("3"), tx3, 3, nullptr);
  }
  std::atomic<bool> finished{false};
  fx.app->runtime().spawn([](SharedPtr s, std::atomic<bool>* f) -> async::Task<void> {
    co_await fan_out(s, EngineSignal{EngineSignal::Power{engine::PowerEvent::Resume}});
    *f = true;
  }(fx.shared, &finished));
  EXPECT_FALSE(fx.wait([&] { return rx3.ready(); }, 100ms))
      << "the first engine's full channel holds the rest back";
  ASSERT_TRUE(rx1.try_recv()->is<EngineSignal::Stop>());
  ASSERT_TRUE(fx.wait([&] { return finished.load(); }));
  ASSERT_TRUE(rx1.try_recv()->is<EngineSignal::Power>());
  ASSERT_TRUE(rx3.try_recv()->is<EngineSignal::Power>());
}

TEST(Registry, PowerEventsReachEveryEngine) {
  AgentFixture fx;
  fx.build({fx.registration("a"), fx.registration("b")});
  start_agent(fx.shared, fx.app);
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 2; }));
  (void)fx.shared->power_tx.try_send(false);
  (void)fx.shared->power_tx.try_send(true);
  ASSERT_TRUE(fx.wait([&] { return fx.probe->signals().size() == 4; }));
  auto s = fx.probe->signals();
  for (const char* e : {"0:Suspend", "0:Resume", "1:Suspend", "1:Resume"}) {
    EXPECT_NE(std::find(s.begin(), s.end(), e), s.end()) << e;
  }
  EXPECT_LT(std::find(s.begin(), s.end(), "0:Suspend"), std::find(s.begin(), s.end(), "0:Resume"));
  run_here(*fx.app, broadcast_refresh_printers(fx.app, fx.shared));
  ASSERT_TRUE(fx.wait([&] { return fx.probe->signals().size() == 6; }));
}

// The grace is 1.5 s on the held clock, and an engine that reads nothing does not hold it.
TEST(Registry, QuitExitsAfterTheGraceEvenWithAFullChannel) {
  AgentFixture fx;
  fx.hold_clock();
  fx.probe->gated = true;  // the engine reads nothing
  fx.build({fx.registration("a")});
  start_agent(fx.shared, fx.app);
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 1; }));
  {
    auto state = fx.shared->guarded.lock();
    while (state->accounts[0].signals.try_send(EngineSignal{EngineSignal::RefreshPrinters{}}) ==
           async::TrySend::Ok) {
    }
  }
  const auto asked = fx.clock->now();
  fx.app->runtime().spawn(shutdown_and_exit(fx.app, fx.shared));
  ASSERT_TRUE(fx.clock->wait_for_deadline(asked + 1500ms)) << fx.clock->describe_deadlines(asked);
  EXPECT_TRUE(fx.app->exit_codes().empty());
  fx.clock->advance_to(asked + 1500ms);
  ASSERT_TRUE(fx.wait([&] { return !fx.app->exit_codes().empty(); }));
  EXPECT_EQ(fx.app->exit_codes(), std::vector<int>{0});
  fx.probe->open_gate();
  ASSERT_TRUE(fx.wait([&] {
    auto s = fx.probe->signals();
    return std::find(s.begin(), s.end(), "0:Shutdown") != s.end();
  }));
}

// Every 6 hours on the held clock, the first 6 hours after the start, the next one 6 hours
// after the check before it has finished; with no account a check asks nothing.
TEST(Registry, UpdateCheckSetsAndWithdrawsTheNotice) {
  AgentFixture fx;
  fx.hold_clock();
  fx.build();
  auto [tx, rx] = async::channel<EngineSignal>(4);
  {
    auto state = fx.shared->guarded.lock();
    state->accounts.emplace_back(fx.registration("a", "first-token"), tx, 1, nullptr);
  }
  json::Json newer = {{"platform", "linux"},
                      {"version", "0.3.0"},
                      {"download_url", "https://dl/x"},
                      {"notes", nullptr},
                      {"min_supported", false}};
  fx.backend.on_api("GET", "/session", test::Reply::json(AgentFixture::session_body(60, newer)));
  const auto t0 = fx.clock->now();
  const auto sessions = [&] { return fx.backend.api_requests("GET", "/session").size(); };
  // The n-th check is due at t0 + n * 6 h and asks then.
  const auto check = [&](int n, std::size_t asked_before) {
    ASSERT_TRUE(fx.clock->wait_for_deadline(t0 + n * 6h)) << fx.clock->describe_deadlines(t0);
    ASSERT_EQ(sessions(), asked_before) << n;
    fx.clock->advance_to(t0 + n * 6h);
  };
  fx.app->runtime().spawn(check_for_updates(fx.app, fx.shared));
  check(1, 0);
  ASSERT_TRUE(fx.wait([&] { return fx.shared->guarded.lock()->update.has_value(); }));
  EXPECT_EQ(fx.shared->guarded.lock()->update->version, "0.3.0");
  auto reqs = fx.backend.api_requests("GET", "/session");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer first-token");

  newer["version"] = std::string(api::kAgentVersion);  // ours: not newer
  fx.backend.on_api("GET", "/session", test::Reply::json(AgentFixture::session_body(60, newer)));
  check(2, 1);
  ASSERT_TRUE(fx.wait([&] { return !fx.shared->guarded.lock()->update.has_value(); }));

  // A failing check changes nothing: its next wait shows it handled.
  fx.backend.on_api("GET", "/session", test::Reply::json({{"error", "x"}}, 500));
  fx.shared->guarded.lock()->update = api::Release{"linux", "9.9.9", "u", std::nullopt, false};
  check(3, 2);
  ASSERT_TRUE(fx.wait([&] { return sessions() == 3; }));
  ASSERT_TRUE(fx.clock->wait_for_deadline(t0 + 4 * 6h)) << fx.clock->describe_deadlines(t0);
  EXPECT_TRUE(fx.shared->guarded.lock()->update.has_value());

  // With no account the check is skipped, and the loop waits again.
  fx.shared->guarded.lock()->accounts.clear();
  check(4, 3);
  ASSERT_TRUE(fx.clock->wait_for_deadline(t0 + 5 * 6h)) << fx.clock->describe_deadlines(t0);
  EXPECT_EQ(sessions(), 3u);
}

// The next check waits its 6 hours from the end of the one before, not on a grid from the start:
// a check whose answer takes an hour moves the next one by that hour.
TEST(Registry, UpdateCheckWaitsItsPeriodAfterTheAnswer) {
  AgentFixture fx;
  fx.hold_clock();
  fx.build();
  auto [tx, rx] = async::channel<EngineSignal>(4);
  fx.shared->guarded.lock()->accounts.emplace_back(fx.registration("a"), tx, 1, nullptr);
  fx.backend.on_api("GET", "/session", test::Reply::json(AgentFixture::session_body()));
  const std::string session = std::string(test::FakeBackend::kApiPrefix) + "/session";
  const auto t0 = fx.clock->now();
  fx.backend.hold("GET", session);
  fx.app->runtime().spawn(check_for_updates(fx.app, fx.shared));
  ASSERT_TRUE(fx.clock->wait_for_deadline(t0 + 6h)) << fx.clock->describe_deadlines(t0);
  fx.clock->advance_to(t0 + 6h);
  ASSERT_TRUE(fx.backend.wait_for_api_request("GET", "/session", 1, 10s));
  fx.clock->advance(1h);  // the answer comes an hour later
  fx.backend.release("GET", session);
  ASSERT_TRUE(fx.clock->wait_for_deadline(t0 + 13h)) << fx.clock->describe_deadlines(t0);
  EXPECT_EQ(fx.backend.api_requests("GET", "/session").size(), 1u);
}

TEST(Registry, MemberLabels) {
  struct Case {
    json::Json member;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {{{"email", "a@b"}}, "a@b"},
      {{{"email", "a@b"}, {"paused", true}}, "a@b (duraklatıldı)"},
      {{{"email", "a@b"}, {"paused", "yes"}}, "a@b"},
      {{{"email", "a@b"}, {"paused", false}}, "a@b"},
      {{{"name", "x"}}, std::nullopt},
      {{{"email", 5}}, std::nullopt},
      {"a@b", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(member_label(c.member), c.label) << c.member.dump();
}

// Pairings of one computer in a row while its first engine still lets go: each engine halted
// before it started (in its session call or in its wait for the one before) hands that wait on,
// so no engine starts beside the first; once it has ended, only the last one starts.
TEST(Registry, PairingsInARowStartOnlyTheLastAndOnlyAfterTheFirstHasEnded) {
  for (const std::size_t pairings : {3u, 5u}) {
    SCOPED_TRACE(pairings);
    AgentFixture fx;
    fx.probe->hold_after_stop = true;
    fx.build({fx.registration("a")});
    start_agent(fx.shared, fx.app);
    ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 1; }));
    for (std::size_t i = 2; i <= pairings; ++i) {
      start_engine(fx.shared, fx.app, fx.registration("a", "tok-" + std::to_string(i)));
      // Its session answered, it waits for the engine before it when the next pairing comes.
      ASSERT_TRUE(fx.backend.wait_for_api_request("GET", "/session", i, 5s));
    }
    ASSERT_TRUE(fx.wait([&] { return fx.probe->held_count() == 1; }));
    EXPECT_FALSE(fx.wait([&] { return fx.probe->start_count() > 1; }, 300ms))
        << "an engine started beside the first";

    fx.probe->release_held();
    ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 2; }));
    EXPECT_EQ(fx.engine_ids(), (std::vector<std::uint64_t>{pairings}));
    std::shared_ptr<engine::Engine> last;
    {
      std::lock_guard lock(fx.probe->mu);
      last = fx.probe->starts.back().engine;
    }
    ASSERT_NE(last, nullptr);
    EXPECT_FALSE(last->halt->is_set()) << "the engine that started is not the last one's";
  }
}

// A pairing made while an unpair's call is under way: the unpair removes only the account it
// started from, so the new token, the record and the new slot stay, and the new engine runs.
TEST(Registry, APairingMadeWhileAnUnpairIsUnderWayStays) {
  const std::string unpair_path = std::string(test::FakeBackend::kApiPrefix) + "/unpair";
  auto pairing = [](std::string token) {
    return api::PairingResult{"a", "PC", std::move(token),
                              api::RealtimeConfig{"http://127.0.0.1:1", "k", "t"}, "a@x"};
  };
  AgentFixture fx;
  fx.backend.hold("POST", unpair_path);
  fx.build();
  ASSERT_TRUE(fx.run(register_account(fx.shared, fx.app, pairing("tok"))));
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 1; }));

  auto unpaired = fx.spawn(unpair(fx.app, fx.shared, "a"));
  ASSERT_TRUE(fx.backend.wait_for_api_request("POST", "/unpair", 1, 5s));
  ASSERT_TRUE(fx.run(register_account(fx.shared, fx.app, pairing("tok-2"))));
  fx.backend.release("POST", unpair_path);
  ASSERT_EQ(unpaired.wait_for(10s), std::future_status::ready);

  EXPECT_EQ(fx.creds->secret("a"), "tok-2");
  const auto stored = load_accounts(fx.shared->store);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].computer_id, "a");
  EXPECT_EQ(fx.engine_ids(), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(fx.wait([&] { return fx.probe->start_count() == 2; })) << "the new engine runs";

  // Unpaired afterwards, it goes as any account does.
  fx.run(unpair(fx.app, fx.shared, "a"));
  EXPECT_TRUE(fx.engine_ids().empty());
  EXPECT_TRUE(load_accounts(fx.shared->store).empty());
  EXPECT_EQ(fx.creds->secret("a"), std::nullopt);
}

}  // namespace
}  // namespace tavrel::agent
