#include "state/account_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "agent_fixture.hpp"
#include "common/log.hpp"
#include "common/outside_id.hpp"
#include "common/write_fault.hpp"
#include "fake_realtime.hpp"
#include "state/commands.hpp"
#include "state/registration.hpp"
#include "state/registry.hpp"

namespace tavrel::agent {
namespace {

using namespace std::chrono_literals;
using test::AgentFixture;

TEST(AccountTask, HeartbeatSecondsAreClamped) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 20}, {5, 20}, {20, 20}, {21, 21}, {600, 600}, {601, 600}, {86400, 600}};
  for (auto [given, expected] : cases) {
    api::SessionInfo s;
    s.heartbeat_seconds = given;
    EXPECT_EQ(heartbeat_seconds_for(&s), expected) << given;
  }
  EXPECT_EQ(heartbeat_seconds_for(nullptr), 60u);
}

TEST(AccountTask, RevokedSessionBuildsNoEngine) {
  AgentFixture fx;
  test::FakeRealtime realtime;
  fx.backend.on_api("GET", "/session", test::Reply::json({{"error", "revoked"}}, 401));
  fx.build();
  ASSERT_TRUE(save_accounts(fx.shared->store, {fx.registration("a")}));
  auto reg = fx.registration("a");
  reg.realtime.url = realtime.base_url();
  start_engine(fx.shared, fx.app, reg);
  ASSERT_TRUE(fx.wait([&] { return fx.engine_ids().empty(); }));
  ASSERT_TRUE(fx.halt_engines_and_wait());  // the account task has ended
  EXPECT_EQ(fx.probe->start_count(), 0u);
  EXPECT_FALSE(fx.dir.exists("journal-a.json"));
  EXPECT_TRUE(realtime.accepted().empty());
  EXPECT_FALSE(fx.dir.exists("accounts.json"));  // handed over as revoked
  auto reqs = fx.backend.api_requests("GET", "/session");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
}

TEST(AccountTask, FailedSessionKeepsTheStoredSettings) {
  AgentFixture fx;
  test::FakeRealtime realtime;
  fx.build();
  auto reg = fx.registration("a");
  reg.realtime.url = realtime.base_url();
  reg.account_email = "kept@x";
  fx.shared->guarded.lock()->update = api::Release{"linux", "9.9.9", "u", std::nullopt, false};
  start_engine(fx.shared, fx.app, reg);
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 1; }));
  EXPECT_EQ(fx.probe->starts[0].heartbeat_interval, 60s);
  EXPECT_EQ(fx.probe->starts[0].spool_dir, fx.dir / "spool" / "a");
  std::vector<std::string> targets;
  ASSERT_TRUE(fx.wait([&] { return !(targets = realtime.targets()).empty(); }));
  EXPECT_NE(targets[0].find("apikey=stored-key"), std::string::npos) << targets[0];
  auto state = fx.shared->guarded.lock();
  EXPECT_TRUE(state->update.has_value());  // unchanged
  EXPECT_EQ(state->accounts[0].registration.account_email, "kept@x");
}

TEST(AccountTask, SessionSettlesTheSlot) {
  AgentFixture fx;
  json::Json members = json::Json::array(
      {{{"email", "m1@x"}}, {{"email", "m2@x"}, {"paused", true}}, {{"name", "no"}}, "text"});
  fx.backend.on_api("GET", "/session",
                    test::Reply::json(AgentFixture::session_body(
                        5, nullptr, members, {{"email", "owner@x"}}, {{"name", "Renamed"}})));
  fx.build();
  ASSERT_TRUE(save_accounts(fx.shared->store, {fx.registration("b"), fx.registration("a")}));
  fx.shared->guarded.lock()->update = api::Release{"linux", "9.9.9", "u", std::nullopt, false};
  start_engine(fx.shared, fx.app, fx.registration("a"));
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 1; }));
  EXPECT_EQ(fx.probe->starts[0].heartbeat_interval, 20s);
  {
    auto state = fx.shared->guarded.lock();
    const auto& slot = state->accounts[0];
    EXPECT_EQ(slot.members, (std::vector<std::string>{"m1@x", "m2@x (duraklatıldı)"}));
    EXPECT_EQ(slot.registration.account_email, "owner@x");
    EXPECT_EQ(slot.registration.computer_name, "Renamed");
    EXPECT_FALSE(state->update.has_value());  // a session without a newer release clears it
  }
  // The file is written on the blocking pool, beside the engine's start.
  std::vector<Registration> stored;
  ASSERT_TRUE(fx.wait([&] {
    stored = load_accounts(fx.shared->store);
    return stored.size() == 2 && stored[1].computer_name == "Renamed";
  }));
  EXPECT_EQ(stored[1].account_email, "owner@x");
  EXPECT_EQ(stored[1].device_token, "");  // never written
  EXPECT_EQ(fx.dir.read("accounts.json").find("tok"), std::string::npos);
}

// A session's e-mail or computer name past its bound is left out (the stored one stays), with
// one WARN that gives its length; one at the bound is taken.
TEST(AccountTask, OverlongSessionTextsAreLeftOut) {
  api::SessionInfo session;
  session.account = {{"email", std::string(kMaxAccountTextBytes + 1, 'e')}};
  session.computer = {{"name", std::string(kMaxAccountTextBytes, 'n')}};
  log::Capture capture;
  const SessionIdentity id = session_identity(session);
  EXPECT_EQ(id.email, std::nullopt);
  EXPECT_EQ(id.computer_name, std::string(kMaxAccountTextBytes, 'n'));
  EXPECT_EQ(capture.lines("WARN", log::kState),
            std::vector<std::string>{"WARN tavrel_agent::state: session: account e-mail of " +
                                     std::to_string(kMaxAccountTextBytes + 1) +
                                     " bytes refused (at most " +
                                     std::to_string(kMaxAccountTextBytes) + ")"});
}

TEST(AccountTask, SpoolFolderFailureLogsAndStartsNoEngine) {
  AgentFixture fx;
  fx.build();
  std::filesystem::create_directories(fx.dir / "spool");
  fx.dir.write("spool/Ab-9zx", "a file where the folder should be");
  log::Capture capture;
  start_engine(fx.shared, fx.app, fx.registration("Ab-9_z.x/ü"));
  ASSERT_TRUE(fx.wait([&] { return !capture.lines("ERROR", log::kState).empty(); }));
  auto lines = capture.lines("ERROR", log::kState);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ERROR tavrel_agent::state: temp area: ", 0), 0u) << lines[0];
  ASSERT_TRUE(fx.halt_engines_and_wait());  // the account task has ended
  EXPECT_EQ(fx.probe->start_count(), 0u);
  EXPECT_EQ(fx.engine_ids().size(), 1u);  // the slot stays as it was
}

api::PairingResult pairing(std::string id, std::string token,
                           std::optional<std::string> email = std::nullopt) {
  return api::PairingResult{std::move(id), "PC " + token, std::move(token),
                            api::RealtimeConfig{"http://127.0.0.1:1", "k", "t"}, std::move(email)};
}

TEST(Registration, PairingAgainKeepsPlaceAndEmail) {
  AgentFixture fx;
  fx.build();
  ASSERT_TRUE(fx.run(register_account(fx.shared, fx.app, pairing("a", "t1", "a@x"))));
  ASSERT_TRUE(fx.run(register_account(fx.shared, fx.app, pairing("b", "t2"))));
  // Both loops running first: an engine replaced while it still fetches its session never
  // starts its loop, which would leave two starts instead of three.
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 2; }));
  {
    auto state = fx.shared->guarded.lock();
    state->reverse = ReversePairing{"1234 5678", "<svg/>", "later", "secret"};
    state->notice = "a notice";
  }
  ASSERT_TRUE(fx.run(register_account(fx.shared, fx.app, pairing("a", "t3"))));
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 3; }));
  auto stored = load_accounts(fx.shared->store);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].computer_id, "a");
  EXPECT_EQ(stored[0].account_email, "a@x");
  EXPECT_EQ(stored[0].computer_name, "PC t3");
  EXPECT_EQ(fx.creds->secret("a"), "t3");
  auto state = fx.shared->guarded.lock();
  EXPECT_FALSE(state->reverse || state->notice);
  ASSERT_EQ(state->accounts.size(), 2u);
  EXPECT_EQ(state->accounts[0].registration.computer_id, "a");
  EXPECT_EQ(state->accounts[0].engine_id, 3u);
  EXPECT_EQ(state->accounts[0].registration.account_email, "a@x");
}

TEST(Registration, LegacyTokenMovesToTheStoredAccount) {
  for (bool same_account : {false, true}) {
    SCOPED_TRACE(same_account);
    AgentFixture fx;
    fx.creds->refuse_set = true;
    fx.build();
    ASSERT_TRUE(save_accounts(fx.shared->store, {fx.registration("old")}));
    fx.dir.write(".device_token", "  legacy-token\n");
    ASSERT_TRUE(fx.run(
        register_account(fx.shared, fx.app, pairing(same_account ? "old" : "new", "fresh"))));
    EXPECT_FALSE(fx.dir.exists(".device_token"));
    if (same_account) {
      EXPECT_EQ(fx.dir.read(".device_token-old"), "fresh");
    } else {
      EXPECT_EQ(fx.dir.read(".device_token-old"), "legacy-token");
      EXPECT_EQ(fx.dir.read(".device_token-new"), "fresh");
    }
    ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 1; }));
  }
}

// A computer id of the longest accepted length pairs: its token file (and that file's
// temporary sibling), its journal and its spool folder all fit the file system, and its engine
// starts.
TEST(Registration, TheLongestAcceptedComputerIdPairs) {
  AgentFixture fx;
  fx.creds->refuse_set = true;  // the token goes to its file
  fx.build();
  const std::string id = std::string(kMaxOutsideIdBytes - 1, 'c') + "-";
  ASSERT_TRUE(fx.run(register_account(fx.shared, fx.app, pairing(id, "fresh"))));
  EXPECT_EQ(fx.dir.read(".device_token-" + id), "fresh");
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 1; }));
  EXPECT_EQ(fx.probe->starts[0].spool_dir, fx.dir / "spool" / id);
  auto stored = load_accounts(fx.shared->store);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].computer_id, id);
}

// A pairing whose id or whose texts that accounts.json keeps are past their bounds stores
// nothing and starts nothing, with one WARN that gives the length only.
TEST(Registration, OverlongIdsAndTextsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(api::PairingResult&)> spoil;
    std::string refused;
  };
  const std::size_t over = kMaxAccountTextBytes + 1;
  const std::string text_bound =
      " bytes refused (at most " + std::to_string(kMaxAccountTextBytes) + ")";
  const Case cases[] = {
      {"id",
       [](api::PairingResult& r) { r.computer_id = std::string(kMaxOutsideIdBytes + 1, 'c'); },
       "computer id of " + std::to_string(kMaxOutsideIdBytes + 1) + " bytes refused (at most " +
           std::to_string(kMaxOutsideIdBytes) + ")"},
      {"name", [&](api::PairingResult& r) { r.computer_name = std::string(over, 'n'); },
       "computer name of " + std::to_string(over) + text_bound},
      {"e-mail", [&](api::PairingResult& r) { r.email = std::string(over, 'e'); },
       "account e-mail of " + std::to_string(over) + text_bound},
      {"realtime key", [&](api::PairingResult& r) { r.realtime.key = std::string(over, 'k'); },
       "realtime key of " + std::to_string(over) + text_bound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentFixture fx;
    fx.build();
    api::PairingResult result = pairing("a", "t");
    c.spoil(result);
    log::Capture capture;
    auto r = fx.run(register_account(fx.shared, fx.app, std::move(result)));
    EXPECT_FALSE(r);
    EXPECT_EQ(capture.lines("WARN", log::kState),
              std::vector<std::string>{"WARN tavrel_agent::state: pairing: " + c.refused});
    EXPECT_TRUE(load_accounts(fx.shared->store).empty());
    EXPECT_TRUE(fx.shared->guarded.lock()->accounts.empty());
  }
}

TEST(Registration, UnwritableAccountsFailAndChangeNothing) {
  AgentFixture fx(false);
  fx.build();
  fx.shared->guarded.lock()->notice = "still shown";
  {
    test_hooks::WriteAtomicFault fault(test_hooks::WriteStep::Rename);
    auto r = fx.run(register_account(fx.shared, fx.app, pairing("a", "t")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Permission denied");
    EXPECT_EQ(r.error().cause(), nullptr);
  }
  auto state = fx.shared->guarded.lock();
  EXPECT_TRUE(state->accounts.empty());
  EXPECT_EQ(state->notice, "still shown");
}

// Pairings and an engine's record updates at the same moment: nothing is lost.
TEST(Registration, ConcurrentRegistrationsAndUpdatesLoseNothing) {
  AgentFixture fx(false);
  fx.build();
  std::vector<Registration> first;
  for (int i = 0; i < 25; ++i) first.push_back(fx.registration("u" + std::to_string(i)));
  ASSERT_TRUE(save_accounts(fx.shared->store, first));
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        auto r = fx.run(register_account(fx.shared, fx.app, pairing("n" + std::to_string(i), "t")));
        EXPECT_TRUE(r);
      } else {
        auto reg = fx.registration("u" + std::to_string(i / 2));
        reg.computer_name = "updated";
        EXPECT_TRUE(update_account(fx.shared->store, reg));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto stored = load_accounts(fx.shared->store);
  ASSERT_EQ(stored.size(), 50u);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(stored[static_cast<std::size_t>(i)].computer_name, "updated") << i;
  }
  EXPECT_EQ(fx.engine_ids().size(), 25u);
  ASSERT_TRUE(fx.wait([&] { return fx.probe->start_count() == 25; }, 20s));
}

// A credential store that stalls (an unlock prompt, D-Bus's time-out) while a pairing holds the
// account store, and an engine's session update waiting for that store meanwhile: the window's
// commands answer at once and the other accounts' heartbeats go on.
TEST(Registration, StalledCredentialStoreHoldsNeitherTheWindowNorOtherAccounts) {
  AgentFixture fx;
  fx.real_engine_loop = true;
  fx.timings.heartbeat_unit = 1ms;  // the heartbeats that show an account alive come soon
  fx.backend.on_api(
      "GET", "/session",
      test::Reply::json(AgentFixture::session_body(20, nullptr, json::Json::array(),
                                                   json::Json::object(), {{"name", "Renamed"}})));
  fx.backend.on_api("POST", "/heartbeat",
                    test::Reply::json({{"queued", 0}, {"cancel_job_ids", json::Json::array()}}));
  fx.backend.on_api("POST", "/printers", test::Reply::json(json::Json::object()));
  fx.backend.on_api("GET", "/jobs/inflight", test::Reply::json({{"jobs", json::Json::array()}}));
  fx.backend.on_api("POST", "/jobs/claim", test::Reply::json({{"job", nullptr}}));
  fx.build();
  ASSERT_TRUE(save_accounts(fx.shared->store, {fx.registration("a"), fx.registration("c")}));
  const auto heartbeats = [&] {
    std::size_t n = 0;
    for (const auto& r : fx.backend.api_requests("POST", "/heartbeat")) {
      n += r.header("authorization") == "Bearer tok-a" ? 1 : 0;
    }
    return n;
  };
  start_engine(fx.shared, fx.app, fx.registration("a", "tok-a"));
  ASSERT_TRUE(fx.wait([&] { return heartbeats() >= 2; }));

  fx.creds->hold_sets();
  fx.app->runtime().spawn([](SharedPtr shared, AppPtr app) -> async::Task<void> {
    auto registering = register_account(shared, app, pairing("b", "tok-b"));
    EXPECT_TRUE(co_await std::move(registering));
  }(fx.shared, fx.app));
  ASSERT_TRUE(fx.creds->wait_for_sets(1, 5s));
  // The engine of c gets its session while the pairing holds the store.
  start_engine(fx.shared, fx.app, fx.registration("c", "tok-c"));
  ASSERT_TRUE(fx.backend.wait_for_api_request("GET", "/session", 2, 5s));

  // The window's commands that take the main lock, again and again while c's session reply is
  // handled: the first two on its thread, start at login from a task once its entry is written.
  const auto renamed = [&] {
    auto state = fx.shared->guarded.lock();
    return state->accounts.size() == 2 &&
           state->accounts[1].registration.computer_name == "Renamed";
  };
  const auto until = std::chrono::steady_clock::now() + 10s;  // only catches a hang
  while (!renamed() && std::chrono::steady_clock::now() < until) {
    for (const std::string cmd : {"get_state", "stop_reverse_pairing", "set_autostart"}) {
      auto replied = std::make_shared<std::atomic<bool>>(false);
      ASSERT_TRUE(invoke_handler(fx.shared, fx.app, cmd, json::Json{{"enabled", false}},
                                 [replied](CommandOutcome outcome) { *replied = outcome.ok(); }));
      if (cmd == "set_autostart") {
        EXPECT_TRUE(fx.wait([&] { return replied->load(); }, 5s)) << cmd;
      } else {
        EXPECT_TRUE(replied->load()) << cmd;
      }
      // A command caught behind the store would answer only once the held set() came out.
      ASSERT_EQ(fx.creds->sets_left(), 0u) << cmd << " waited for the stalled store";
    }
    std::this_thread::sleep_for(5ms);  // polled: the rename has no event to wait on
  }
  {
    auto state = fx.shared->guarded.lock();
    ASSERT_EQ(state->accounts.size(), 2u);
    EXPECT_EQ(state->accounts[1].registration.computer_name, "Renamed");
  }
  const std::size_t before = heartbeats();
  EXPECT_TRUE(fx.wait([&] { return heartbeats() >= before + 3; })) << before;

  fx.creds->release_sets();
  ASSERT_TRUE(fx.wait([&] { return fx.engine_ids().size() == 3; }));
  std::vector<Registration> stored;
  EXPECT_TRUE(fx.wait([&] {
    stored = load_accounts(fx.shared->store);
    return stored.size() == 3 && stored[1].computer_name == "Renamed";
  }));
  EXPECT_EQ(fx.creds->secret("b"), "tok-b");

  // The loops end before the run time goes, with no request of theirs in flight.
  std::vector<std::pair<engine::SignalSender, std::shared_ptr<EngineDone>>> engines;
  for (auto& slot : fx.shared->guarded.lock()->accounts)
    engines.emplace_back(slot.signals, slot.done);
  for (auto& [signals, done] : engines) {
    (void)signals.try_send(engine::EngineSignal{engine::EngineSignal::Stop{}});
    EXPECT_TRUE(fx.wait([&] { return done->is_done(); }, 10s));
  }
}

}  // namespace
}  // namespace tavrel::agent
