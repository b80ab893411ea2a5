/*
 * Checks the command dispatcher from the shell's side: which names it accepts, how it reports bad
 * arguments, and what each command has done by the time its reply arrives. Commands go through the
 * fixture to `invoke_handler`, and the results are read back from the fake app, the fake backend
 * and the probe loop. Where the order of refresh and reply matters, the tests use `call` and
 * compare the number of "state" events seen at the reply; elsewhere `run` is enough.
 */
#include "state/commands.hpp"

#include <gtest/gtest.h>

#include "api/platform.hpp"
#include "commands_fixture.hpp"
#include "state/registry.hpp"
#include "state/snapshot.hpp"

namespace tavrel::test {
namespace {

using json::Json;

TEST(Dispatcher, NamesMatchExactly) {
  CommandsFixture f;
  // Near misses of real names: other case, stray spaces, prefixes and longer forms. For each, the
  // dispatcher returns false and never calls the reply back.
  for (const char* name :
       {"Quit", "get_state ", " get_state", "GET_STATE", "", "get", "quit_now", "stop_reverse"}) {
    bool replied = false;
    EXPECT_FALSE(agent::invoke_handler(f.shared, f.app, name, Json::object(),
                                       [&](agent::CommandOutcome) { replied = true; }))
        << name;
    EXPECT_FALSE(replied) << name;
  }
  EXPECT_EQ(f.state_events(), 0u);
  // "Quit" and "quit_now" in particular must not end the app.
  EXPECT_TRUE(f.app->exit_codes().empty());
}

TEST(Dispatcher, ArgumentsAreReadWithTheShellsTexts) {
  CommandsFixture f;
  struct Case {
    std::string cmd;
    std::optional<Json> args;
    std::string text;
  };
  // Missing arguments are treated like an empty object. A required key that holds null is a wrong
  // type, not a missing key, and "computer_id" does not stand in for "computerId". An optional
  // name of the wrong type is still refused.
  const Case cases[] = {
      {"open_url", Json::object(),
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"open_url", std::nullopt,
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"set_autostart", Json{{"enabled", "true"}},
       "invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", "
       "expected a boolean"},
      {"unpair", Json{{"computer_id", "c1"}},
       "invalid args `computerId` for command `unpair`: command unpair missing required key "
       "computerId"},
      {"unpair", Json{{"computerId", nullptr}},
       "invalid args `computerId` for command `unpair`: invalid type: null, expected a string"},
      {"pair_with_code", Json{{"code", 123456}},
       "invalid args `code` for command `pair_with_code`: invalid type: integer `123456`, "
       "expected a string"},
      {"sign_in_password", Json{{"email", "a@b"}, {"password", "p"}, {"name", 5}},
       "invalid args `name` for command `sign_in_password`: invalid type: integer `5`, expected "
       "a string"},
      {"sign_in_password", Json{{"email", "a@b"}},
       "invalid args `password` for command `sign_in_password`: command sign_in_password missing "
       "required key password"},
      {"sign_in_oauth", Json{{"name", "PC"}},
       "invalid args `provider` for command `sign_in_oauth`: command sign_in_oauth missing "
       "required key provider"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection(f.run(c.cmd, c.args)), c.text) << c.cmd;
  }
  // No command body ran: the autostart entry is unchanged, no link was opened and no request was
  // made.
  EXPECT_EQ(f.app->autostart_enabled().value(), false);
  EXPECT_TRUE(f.app->opened_urls().empty());
  EXPECT_TRUE(f.paths().empty());
}

TEST(Dispatcher, AbsentOrNullNameRunsTheBodyWithoutOne) {
  CommandsFixture f;
  // A name of spaces alone trims to nothing and is treated like an absent or null one.
  for (const Json& args : {Json{{"code", "000000"}}, Json{{"code", "000000"}, {"name", nullptr}},
                           Json{{"code", "000000"}, {"name", "   "}}}) {
    (void)f.run("pair_with_code", args);
  }
  auto codes = f.backend.api_requests("POST", "/pair/code");
  ASSERT_EQ(codes.size(), 3u);
  // The key is present with a null value in each body; `at` would throw if it had been left out.
  for (const auto& r : codes) EXPECT_TRUE(r.json().at("name").is_null()) << r.body;
}

// The page's update link passes the tray's release-link rule: an https link elsewhere, on
// another port, with credentials or outside the release folder never reaches the opener.
TEST(Dispatcher, OpenUrlLetsOnlyReleaseLinksThrough) {
  CommandsFixture f;
  struct Case {
    std::string url;
    std::string text;
  };
  const std::string release = "https://github.com/morvandel/tavrel-agent/releases/tag/v0.3.0";
  // The refused links each break one part of the rule: the scheme (also in capitals), a leading
  // space, a missing host, another host, repository or port, a user name, and ".." steps that
  // climb out of the release folder. The last two entries pass, one of them with a query.
  const Case cases[] = {
      {"http://github.com/morvandel/tavrel-agent/releases/x", "invalid url"},
      {"HTTPS://github.com/morvandel/tavrel-agent/releases/x", "invalid url"},
      {"https:/", "invalid url"},
      {" " + release, "invalid url"},
      {"https://", "invalid url"},
      {"https://dl.example/t?a=1&b=2", "invalid url"},
      {"https://github.com/someone/else/releases/x", "invalid url"},
      {"https://github.com:8443/morvandel/tavrel-agent/releases/x", "invalid url"},
      {"https://u@github.com/morvandel/tavrel-agent/releases/x", "invalid url"},
      {"https://github.com/morvandel/tavrel-agent/releases/../../x", "invalid url"},
      {release, ""},
      {"https://app.tavrel.com/download?a=1&b=2", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(rejection(f.run("open_url", Json{{"url", c.url}})), c.text) << c.url;
  }
  // The accepted links reach the opener unchanged and in order, and the refused ones leave no
  // trace there.
  EXPECT_EQ(f.app->opened_urls(),
            (std::vector<std::string>{release, "https://app.tavrel.com/download?a=1&b=2"}));
  // Once a link has passed the rule, the opener's own error becomes the rejection text.
  f.app->fail_open_url("no handler for the link");
  EXPECT_EQ(rejection(f.run("open_url", Json{{"url", release}})), "no handler for the link");
  EXPECT_EQ(f.state_events(), 0u);
}

// The entry's write waits on the disk: it runs on the blocking pool, never on the caller's (the
// window's) thread, and the command answers once it is done.
TEST(Dispatcher, SetAutostartWritesOnThePoolAndRefreshesOnceBeforeItResolves) {
  CommandsFixture f;
  // `call` is used in place of `run` because the event count at the reply is needed below.
  auto c = f.call("set_autostart", Json{{"enabled", true}});
  ASSERT_TRUE(c.handled);
  ASSERT_EQ(c.outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.app->autostart_sets_off_pool(), 0);
  EXPECT_TRUE(c.outcome.get());
  EXPECT_TRUE(c.outcome.get()->is_null());
  // Exactly one refresh went out, and it came before the reply, so the page already shows the new
  // value when its command resolves.
  EXPECT_EQ(*c.events_at_reply, 1u);
  EXPECT_EQ(f.last_state().at("autostart"), true);

  f.app->fail_autostart_write("permission denied");
  EXPECT_EQ(rejection(f.run("set_autostart", Json{{"enabled", false}})), "permission denied");
  // The count is still 1: a failed write changes nothing, so it sends no refresh.
  EXPECT_EQ(f.state_events(), 1u);
}

TEST(Dispatcher, GetStateAnswersTheSnapshotWithoutAnEvent) {
  CommandsFixture f;
  auto state = f.run("get_state");
  ASSERT_TRUE(state);
  // Both sides are compared as written text, which also covers the order and form of the fields.
  EXPECT_EQ(json::write(*state), agent::write_snapshot(agent::build_snapshot(*f.shared, *f.app)));
  EXPECT_EQ(f.state_events(), 0u);
  // A failing start-at-login query reads as off and spoils nothing else.
  f.app->fail_autostart_read("no config folder");
  (void)f.run("set_autostart", Json{{"enabled", true}});
  // The entry was just switched on, but the snapshot can't read it back and so reports false,
  // while the version beside it is still filled in.
  EXPECT_EQ(f.last_state().at("autostart"), false);
  EXPECT_EQ(f.last_state().at("version"), api::kAgentVersion);
}

TEST(Dispatcher, StopReversePairingWithoutOneStillRefreshes) {
  CommandsFixture f;
  auto outcome = f.run("stop_reverse_pairing");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->is_null());
  // The refresh is sent even though there was no pairing to stop.
  EXPECT_EQ(f.state_events(), 1u);
  EXPECT_TRUE(f.last_state().at("reverse").is_null());
}

TEST(Dispatcher, UnpairTellsTheBackendStopsTheEngineAndRefreshesBeforeResolving) {
  CommandsFixture f;
  agent::start_engine(f.shared, f.app, f.registration("keep", "tok-keep"));
  agent::start_engine(f.shared, f.app, f.registration("gone", "tok-gone"));
  // Both loops must be running before the unpair, so that the Stop below has a loop to receive it.
  ASSERT_TRUE(f.wait([&] { return f.probe->start_count() == 2; }));

  auto c = f.call("unpair", Json{{"computerId", "gone"}});
  ASSERT_EQ(c.outcome.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(c.outcome.get());
  const auto unpairs = f.backend.api_requests("POST", "/unpair");
  ASSERT_EQ(unpairs.size(), 1u);
  // The request carries the token of the account being removed, not that of the one that stays.
  EXPECT_EQ(unpairs[0].header("authorization"), "Bearer tok-gone");
  EXPECT_EQ(unpairs[0].json(), Json::object());
  // Signals are matched by their ending, because the start index in front depends on which of the
  // two loops began first. Exactly one Stop means the other engine was left alone.
  EXPECT_TRUE(f.wait([&] {
    auto s = f.probe->signals();
    return std::count_if(s.begin(), s.end(),
                         [](const std::string& x) { return x.ends_with(":Stop"); }) == 1;
  })) << testing::PrintToString(f.probe->signals());
  EXPECT_EQ(f.engine_ids().size(), 1u);

  // The event sent before the reply no longer lists the account.
  auto events = f.app->events();
  // Picks the last "state" event sent before the reply: with a count of 2 at the reply, that is
  // the second one. Later events are passed over, since they would not prove the order. Had none
  // been sent, the value would stay null and the assertion below would fail.
  std::size_t seen = 0;
  Json before_reply;
  for (const auto& e : events) {
    if (e.name == "state" && ++seen == *c.events_at_reply)
      before_reply = json::parse_or_null(e.payload);
  }
  ASSERT_TRUE(before_reply.is_object());
  ASSERT_EQ(before_reply.at("accounts").size(), 1u);
  EXPECT_EQ(before_reply.at("accounts")[0].at("computer_id"), "keep");

  // An unknown id only refreshes.
  const auto requests = f.backend.requests().size();
  const auto events_before = f.state_events();
  // Ids are compared with their case, so "GONE" matches no account: the unpair request count stays
  // at 1 and the remaining engine keeps running.
  EXPECT_TRUE(f.run("unpair", Json{{"computerId", "GONE"}}));
  EXPECT_EQ(f.backend.api_requests("POST", "/unpair").size(), 1u);
  // A lower bound, as the engine still running may cause refreshes of its own.
  EXPECT_GE(f.state_events(), events_before + 1);
  EXPECT_GE(f.backend.requests().size(), requests);
  EXPECT_EQ(f.engine_ids().size(), 1u);
}

// Both reply at once; quit's exit comes 1.5 s after the ask, on the held clock.
TEST(Dispatcher, RefreshPrintersAndQuitResolveAtOnce) {
  CommandsFixture f{CommandsFixture::HeldClock{}};
  agent::start_engine(f.shared, f.app, f.registration("c1"));
  ASSERT_TRUE(f.wait([&] { return f.probe->start_count() == 1; }));
  auto signalled = [&](const std::string& signal) {
    auto s = f.probe->signals();
    return std::find(s.begin(), s.end(), signal) != s.end();
  };

  auto refresh = f.call("refresh_printers");
  // A wait of zero only looks at the future, so the reply must have been given inside `call`
  // itself.
  ASSERT_EQ(refresh.outcome.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(f.wait([&] { return signalled("0:RefreshPrinters"); }));

  // Taken before the command; the held clock does not move by itself, so the exit falls due at
  // exactly this time plus 1500 ms.
  const auto asked = f.clock->now();
  auto quit = f.call("quit");
  ASSERT_EQ(quit.outcome.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(quit.outcome.get()->is_null());
  // The quit task must be asleep on its deadline before the clock moves. If the clock moved first,
  // the sleep would be counted from the later time and the exit would not come.
  ASSERT_TRUE(f.clock->wait_for_deadline(asked + 1500ms)) << f.clock->describe_deadlines(asked);
  EXPECT_TRUE(f.wait([&] { return signalled("0:Shutdown"); }));
  // The engine has already been told to shut down, yet the app stays up until the grace has
  // passed.
  EXPECT_TRUE(f.app->exit_codes().empty());
  f.clock->advance_to(asked + 1500ms);
  ASSERT_TRUE(f.wait([&] { return !f.app->exit_codes().empty(); }));
  EXPECT_EQ(f.app->exit_codes(), std::vector<int>{0});
}

}  // namespace
}  // namespace tavrel::test
