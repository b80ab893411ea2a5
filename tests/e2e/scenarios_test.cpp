// The program as a user meets it: first start, pairing, printing, cancelling, revocation,
// unpairing, quitting and starting again.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "e2e_fixture.hpp"
#include "sanitizer_report.hpp"

namespace tavrel::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

TEST_F(EndToEnd, FirstStartMakesInstallIdAutostartAndShowsTheUnpairedWindow) {
  start_agent();
  const Json s = state();
  EXPECT_EQ(s["paired"], false);
  EXPECT_EQ(s["configured"], true);
  EXPECT_EQ(s["accounts"], Json::array());
  EXPECT_EQ(s["version"], TAVREL_VERSION);

  const std::string id = read_text(data_dir() / "install_id");
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\s*")))
      << id;
  const std::string entry =
      read_text(desktop_->config_home() / "autostart" / "com.morvandel.tavrel.agent.desktop");
  EXPECT_NE(entry.find("--hidden"), std::string::npos) << entry;
  EXPECT_EQ(s["autostart"], true);
  EXPECT_TRUE(wait_until([&] { return desktop_->window_visible("Tavrel"); }, 20s)) << agent_log();
}

TEST_F(EndToEnd, PairingWithTheCodeStoresTheAccountAndItsTokenAndHeartbeatsWithIt) {
  start_agent();
  auto wrong = call("pair_with_code", Json{{"code", "12345"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.error, "Telefondaki 6 haneli kodu girin.");

  pair(1);
  auto& http = service_->http();
  ASSERT_EQ(http.api_requests("POST", "/pair/session").size(), 1u);
  auto codes = http.api_requests("POST", "/pair/code");
  ASSERT_EQ(codes.size(), 1u);
  const Json body = codes[0].json();
  EXPECT_EQ(body["code"], "123456");
  EXPECT_EQ(body["session_id"], "session-1");
  EXPECT_EQ(body["device"]["platform"], "linux");
  EXPECT_EQ(body["device"]["install_id"], read_text(data_dir() / "install_id"));

  const Json accounts = accounts_file();
  ASSERT_TRUE(accounts.is_array()) << accounts;
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["computer_id"], "pc-1");
  EXPECT_EQ(read_text(data_dir() / "accounts.json").find("device-token"), std::string::npos)
      << "the token belongs in the keyring, not the file";
  EXPECT_EQ(keyring_token("pc-1"), FakeService::device_token(1));

  ASSERT_TRUE(http.wait_for_api_request("POST", "/heartbeat", 1, 20s));
  auto beat = http.api_requests("POST", "/heartbeat")[0];
  EXPECT_EQ(beat.header("authorization"), "Bearer " + FakeService::device_token(1));
  EXPECT_EQ(beat.header("apikey"), FakeService::anon_key());

  const Json s = state();
  EXPECT_EQ(s["paired"], true);
  ASSERT_EQ(s["accounts"].size(), 1u);
  EXPECT_EQ(s["accounts"][0]["computer_id"], "pc-1");
  EXPECT_EQ(s["accounts"][0]["email"], "user1@example.com");
  EXPECT_NE(agent_log().find("test hook listening"), std::string::npos);
  EXPECT_EQ(agent_log().find(FakeService::device_token(1)), std::string::npos) << "token logged";
}

TEST_F(EndToEnd, AJobFromTheBroadcastPrintsOnceWithItsOptionsAndCompletes) {
  start_agent();
  pair(1);
  JobSpec plan;
  plan.copies = 2;
  plan.options = Json{{"color", "mono"},
                      {"duplex", "two_sided_long"},
                      {"orientation", "portrait"},
                      {"paper", {{"name", "A4"}, {"width_mm", 210}, {"height_mm", 297}}}};
  const std::string id = service_->add_job("pc-1", plan);
  ASSERT_TRUE(service_->broadcast_jobs(1));
  ASSERT_TRUE(service_->wait_job(
      id, [](const JobRecord& j) { return j.final(); }, 60s))
      << agent_log();
  ASSERT_TRUE(wait_cups_idle(20s));

  const JobRecord job = *service_->job(id);
  EXPECT_EQ(job.status, "completed");
  ASSERT_FALSE(job.statuses.empty());
  EXPECT_EQ(job.statuses.front(), "sending");
  EXPECT_EQ(job.final_reports(), 1);
  EXPECT_TRUE(job.details.back().contains("os_job_id")) << job.details.back();
  EXPECT_TRUE(job.releases.empty());

  auto jobs = printed();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["IPP_COPIES"], "2");
  EXPECT_EQ(jobs[0]["IPP_SIDES"], "two-sided-long-edge");
  EXPECT_EQ(jobs[0]["IPP_PRINT_COLOR_MODE"], "monochrome");
  std::string attributes;
  for (const auto& [k, v] : jobs[0]) attributes += k + "=" + v + "\n";
  const std::string media = jobs[0]["IPP_MEDIA"] + jobs[0]["IPP_MEDIA_COL"];
  EXPECT_TRUE(media.find("a4") != std::string::npos ||
              media.find("x-dimension=21000 y-dimension=29700") != std::string::npos)
      << attributes;

  // "reported" is written once the service's answer to the final report is back, after the
  // service has recorded it.
  const Json done{{"phase", "done"}, {"status", "completed"}, {"reported", true}};
  EXPECT_TRUE(wait_until([&] { return journal_phase("pc-1", id) == done; }, 10s))
      << journal_phase("pc-1", id);
  EXPECT_TRUE(wait_until([&] { return state()["active_jobs"].empty(); }, 10s));
  const fs::path spool = spool_dir() / "pc-1";
  ASSERT_TRUE(fs::is_directory(spool));
  EXPECT_TRUE(fs::is_empty(spool));
}

TEST_F(EndToEnd, ACancelWhileTheQueueIsHeldDeletesTheJobUnprinted) {
  start_agent();
  pair(1);
  const auto disabled = cups_->run({"cupsdisable", PrivateCups::kIppQueue});
  ASSERT_EQ(disabled.exit_code, 0) << disabled.output;
  const std::string id = service_->add_job("pc-1", JobSpec{});
  ASSERT_TRUE(service_->broadcast_jobs(1));
  ASSERT_TRUE(wait_until([&] { return phase_of("pc-1", id) == "submitted"; }, 60s)) << agent_log();

  service_->request_cancel(id);
  ASSERT_TRUE(service_->broadcast_cancel(1, id));
  ASSERT_TRUE(service_->wait_job(
      id, [](const JobRecord& j) { return j.final(); }, 30s))
      << agent_log();
  const JobRecord job = *service_->job(id);
  EXPECT_EQ(job.status, "cancelled");
  EXPECT_EQ(job.details.back()["error_code"], "cancelled_by_user") << job.details.back();

  ASSERT_EQ(cups_->run({"cupsenable", PrivateCups::kIppQueue}).exit_code, 0);
  EXPECT_TRUE(wait_cups_idle(10s));
  // Nothing was printed: a print would show within moments of the queue going back on.
  EXPECT_FALSE(wait_until([&] { return !printed().empty(); }, 1s));
}

TEST_F(EndToEnd, AHeartbeatAnswered401RemovesTheAccountWithANoticeAndANotification) {
  start_agent();
  pair(1);
  ASSERT_EQ(keyring_token("pc-1"), FakeService::device_token(1));
  service_->revoke_by_heartbeat("pc-1");
  // The program reconciles, and so beats, each time its realtime channel joins again.
  ASSERT_TRUE(service_->realtime().drop());

  // The notice is set last, after the account left the state and the store.
  ASSERT_TRUE(wait_until([&] { return state().value("notice", Json()).is_string(); }, 30s))
      << agent_log();
  const Json s = state();
  EXPECT_EQ(s["paired"], false);
  EXPECT_EQ(
      s["notice"],
      "Bu bilgisayar Tavrel hesabından kaldırıldı. Yeniden kullanmak için tekrar eşleştirin.");
  EXPECT_TRUE(account_ids().empty());
  EXPECT_EQ(keyring_token("pc-1"), std::nullopt);
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& n : desktop_->notifications()) {
          if (n.find("Bu bilgisayar Tavrel hesabından kaldırıldı.") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      10s));
  EXPECT_TRUE(desktop_->window_visible("Tavrel"));
}

TEST_F(EndToEnd, UnpairTellsTheServiceAndForgetsTheAccountAndItsToken) {
  start_agent();
  pair(1);
  auto a = call("unpair", Json{{"computerId", "pc-1"}});
  ASSERT_TRUE(a.ok) << a.error;
  auto unpairs = service_->http().api_requests("POST", "/unpair");
  ASSERT_EQ(unpairs.size(), 1u);
  EXPECT_EQ(unpairs[0].header("authorization"), "Bearer " + FakeService::device_token(1));
  EXPECT_EQ(state()["paired"], false);
  EXPECT_TRUE(account_ids().empty());
  EXPECT_EQ(keyring_token("pc-1"), std::nullopt);
}

TEST_F(EndToEnd, QuitReportsEachAccountOfflineAndExitsAndTheNextStartResumesThem) {
  start_agent();
  const std::string install_id = read_text(data_dir() / "install_id");
  pair(1);
  pair(2);
  auto& http = service_->http();
  const auto started = std::chrono::steady_clock::now();
  auto a = call("quit");
  ASSERT_TRUE(a.ok) << a.error;
  auto code = wait_agent_exit(20s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(code) << agent_log();
  EXPECT_EQ(*code, 0) << agent_log();
  // It exits after the 1.5 s grace, whatever the engines do: a sanitizer build's teardown on a
  // busy machine adds seconds, while an exit that waited for a request's time limit (a minute)
  // would miss the bound of the wait above.
  EXPECT_GE(took, 1500ms);
  auto offline = http.api_requests("POST", "/offline");
  ASSERT_EQ(offline.size(), 2u);
  std::set<std::string> who;
  for (const auto& r : offline) who.insert(*r.header("authorization"));
  EXPECT_EQ(who, (std::set<std::string>{"Bearer " + FakeService::device_token(1),
                                        "Bearer " + FakeService::device_token(2)}));

  // Started again: the same installation, both accounts with their tokens from the keyring.
  const std::size_t sessions = http.api_requests("GET", "/session").size();
  start_agent({"--hidden"});
  EXPECT_EQ(read_text(data_dir() / "install_id"), install_id);
  ASSERT_TRUE(service_->wait_joins(1, 2, 30s));
  ASSERT_TRUE(service_->wait_joins(2, 2, 30s));
  auto after = http.api_requests("GET", "/session");
  ASSERT_EQ(after.size(), sessions + 2);
  EXPECT_EQ(state()["accounts"].size(), 2u);
  EXPECT_FALSE(desktop_->window_visible("Tavrel")) << "--hidden with accounts stays in the tray";

  // A second start hands over to the running one and ends.
  pid_t second = launch_agent();
  ASSERT_GT(second, 0);
  auto second_code = wait_exit(second, 20s);
  ASSERT_TRUE(second_code);
  EXPECT_EQ(*second_code, 0);
  EXPECT_TRUE(wait_until([&] { return desktop_->window_visible("Tavrel"); }, 10s));
  EXPECT_TRUE(call("get_state").ok);
}

// A sanitizer report from the program fails every case in its teardown; this one gives the
// program time for what only comes a while after a start. WebKit's JavaScript engine lets go of
// an idle machine about ten seconds in, and a false report from there once showed at every start.
TEST_F(EndToEnd, StartedWithTwoAccountsItRunsWithoutASanitizerReport) {
  start_agent();
  pair(1);
  pair(2);
  kill_agent();
  start_agent({"--hidden"});
  ASSERT_TRUE(service_->wait_joins(1, 2, 30s)) << agent_log();
  ASSERT_TRUE(service_->wait_joins(2, 2, 30s)) << agent_log();
  EXPECT_FALSE(wait_until([&] { return sanitizer_report(agent_log()).has_value(); }, 20s))
      << agent_log();
  EXPECT_TRUE(agent_running());
  EXPECT_FALSE(wait_exit(agent_pid_, 0ms).has_value()) << agent_log();
}

}  // namespace
}  // namespace tavrel::test
