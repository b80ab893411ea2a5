// CupsPrintBackend against stand-ins for a CUPS server on loopback, for what cupsd with
// ippeveprinter does not produce: a job in processing-stopped that resumes, and a server that
// takes the connection and then stays silent. The engine's watch follows the stopped job end
// to end, through the real agent-API client to a fake backend.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "api/api_client.hpp"
#include "async/runtime.hpp"
#include "engine/engine.hpp"
#include "engine/journal/journal.hpp"
#include "engine/spooler_watch.hpp"
#include "json/json.hpp"
#include "pdf_fixture.hpp"
#include "printing/cups/cups_print_backend.hpp"
#include "scripted_ipp.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;
using Job = ScriptedIpp::Job;

constexpr int kStopped = 6;
constexpr int kProcessing = 5;
constexpr int kCompleted = 9;

std::unique_ptr<ScriptedIpp> scripted_server() {
  auto s = ScriptedIpp::start();
  EXPECT_TRUE(s) << s.error().chain();
  if (!s) return nullptr;
  (*s)->set_queue({"Office", 3, {"none"}, "Acme Laser 5100"});
  return std::move(*s);
}

TEST(CupsScripted, AStoppedJobIsNotFinalAndThePrinterSaysWhy) {
  auto server = scripted_server();
  ASSERT_TRUE(server);
  server->set_queue({"Office", 5, {"media-empty-error", "media-needed-error"}, "Acme"});
  server->set_job(7, Job{kStopped, {"job-stopped"}, 1, 3});
  server->set_job(8, Job{kStopped, {"printer-stopped"}, 0, 0});
  printing::cups::CupsPrintBackend backend(server->server());

  EXPECT_EQ(*backend.job_status("Office", "7"),
            (printing::OsJobStatus{printing::OsJobStatus::Printing{1u, 3u}}));
  EXPECT_EQ(*backend.job_status("Office", "8"),
            printing::OsJobStatus{printing::OsJobStatus::Spooling{}});
  auto printers = backend.list_printers();
  ASSERT_TRUE(printers) << printers.error().chain();
  ASSERT_EQ(printers->size(), 1u);
  EXPECT_EQ(printers->front().state, printing::PrinterState::Stopped);
  EXPECT_EQ(printers->front().alerts,
            (std::vector<printing::PrinterAlert>{{"paper_out", printing::AlertSeverity::Error}}));

  // Paper loaded: the job resumes and completes.
  server->set_queue({"Office", 3, {"none"}, "Acme"});
  server->set_job(7, Job{kCompleted, {"job-completed-successfully"}, 3, 3});
  EXPECT_EQ(*backend.job_status("Office", "7"),
            printing::OsJobStatus{printing::OsJobStatus::Completed{}});
}

TEST(CupsScripted, TheServersDefaultWhenTheUserHasNone) {
  auto server = scripted_server();
  ASSERT_TRUE(server);
  server->set_queue({"Front", 3, {"none"}, "Acme"});
  server->set_default("Front");
  printing::cups::CupsPrintBackend backend(server->server());
  auto printers = backend.list_printers();
  ASSERT_TRUE(printers) << printers.error().chain();
  ASSERT_EQ(printers->size(), 2u);
  EXPECT_FALSE((*printers)[0].is_default);
  EXPECT_TRUE((*printers)[1].is_default);
}

// The engine's watch of a job that the printer stops for paper and then finishes: reported
// as printing and then "completed", never "failed".
TEST(CupsScripted, TheEngineWatchesAStoppedJobToCompleted) {
  auto server = scripted_server();
  ASSERT_TRUE(server);
  server->set_job(7, Job{kStopped, {"job-stopped"}, 0, 0});

  FakeBackend api_server;
  api_server.on_api("POST", "/jobs/J1/status",
                    Reply::json(json::Json{{"job", {{"status", "sending"}}}}));
  TempDir dir;
  async::Runtime runtime{2, 4};
  engine::EngineTimings timings;
  timings.spooler_poll_interval = 20ms;
  timings.os_job_lost_grace = 2s;
  timings.retry_unit = 100ms;
  auto engine = engine::Engine::create(engine::EngineParts{
      .spool_dir = dir.path() / "spool",
      .device_info = api::DeviceInfo{"linux", "host", "Debian", "0.2.3", "install-1", "host"},
      .api = std::make_shared<api::ApiClient>(
          api::ApiClient::create(api_server.backend_config(), std::string("device-token"))),
      .backend = std::make_shared<printing::cups::CupsPrintBackend>(server->server()),
      .journal = engine::Journal::load(dir.path() / "journal-C1.json"),
      .blocking_pool = &runtime.blocking_pool(),
      .timings = timings,
  });
  api::ClaimedJob job;
  job.id = "J1";
  job.claim_token = "tok-J1";
  job.status = "claimed";
  job.printer_system_name = "Office";
  job.copies = 1;

  auto watched = boost::asio::co_spawn(runtime.executor(), engine::watch_job(engine, job, "7"),
                                       boost::asio::use_future);
  ASSERT_TRUE(server->wait_job_queries(7, 3, 20s));
  server->set_job(7, Job{kProcessing, {"job-printing"}, 1, 2});
  std::size_t seen = server->job_queries(7);
  ASSERT_TRUE(server->wait_job_queries(7, seen + 3, 20s));
  server->set_job(7, Job{kCompleted, {"job-completed-successfully"}, 2, 2});
  ASSERT_EQ(watched.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(watched.get().ok());

  std::vector<std::string> reports;
  for (const auto& r : api_server.api_requests("POST", "/jobs/J1/status")) {
    auto body = r.json();
    reports.push_back(body.value("status", "") + " " +
                      json::write(body.value("detail", json::Json())));
  }
  EXPECT_EQ(reports, (std::vector<std::string>{
                         R"(printing {"os_job_id":"7","pages_printed":1,"pages_total":2})",
                         R"(completed {"os_job_id":"7"})"}));
}

// Every call on a server that takes the connection and never answers gives up within 10 s
// and says why.
TEST(CupsScripted, ASilentServerFailsEveryCallInTimeWithTheCause) {
  SilentServer silent;
  TempDir dir;
  printing::cups::CupsPrintBackend backend(silent.server());
  printing::PrintSettings s;
  s.printer = "Office";
  s.file = write_pdf(dir.path(), 1);

  auto list = std::async(std::launch::async, [&] { return backend.list_printers(); });
  auto status = std::async(std::launch::async, [&] { return backend.job_status("Office", "7"); });
  auto cancel = std::async(std::launch::async, [&] { return backend.cancel_job("Office", "7"); });
  auto print = std::async(std::launch::async, [&] { return backend.print(s); });
  const std::string cause = "the print server did not answer within 6 s";
  // The cause says that each call gave up by its own limit; the bound only catches a hang.
  ASSERT_EQ(list.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(status.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(cancel.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(print.wait_for(60s), std::future_status::ready);

  auto l = list.get();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().chain(), "CUPS-Get-Printers failed: " + cause);
  auto st = status.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chain(), "OpenPrinter: " + cause);
  auto c = cancel.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().chain(), "OpenPrinter: " + cause);
  auto p = print.get();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().chain(), "Print-Job failed: " + cause);
}

// Optional only so that a future can hold it.
TEST(CupsScripted, AServerThatNeverTakesTheConnectionFailsWithinTheConnectLimit) {
  SilentServer full(true);
  printing::cups::CupsPrintBackend backend(full.server());
  auto call = std::async(std::launch::async, [&] { return backend.list_printers(); });
  ASSERT_EQ(call.wait_for(60s), std::future_status::ready);  // only a hang
  auto list = call.get();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().chain(),
            "CUPS-Get-Printers failed: cannot reach the print server 127.0.0.1: no connection "
            "within 5 s");
}

async::Task<std::optional<Result<printing::OsJobStatus>>> status_on_pool(
    boost::asio::thread_pool& pool, std::shared_ptr<printing::cups::CupsPrintBackend> backend,
    std::string id) {
  auto call = [backend, id] { return backend->job_status("Office", id); };
  co_return co_await async::run_blocking(pool, std::move(call));
}

async::Task<Status> list_on_pool(boost::asio::thread_pool& pool,
                                 std::shared_ptr<printing::cups::CupsPrintBackend> backend) {
  auto call = [backend]() -> Status {
    auto listed = backend->list_printers();
    if (!listed) return Fail(listed.error());
    return {};
  };
  co_return co_await async::run_blocking(pool, std::move(call));
}

// One account's print server hangs every blocking call that account can have at once (one
// per running job and one for its printers report); another account's spooler poll still
// gets a thread of the shared pool at once.
TEST(CupsScripted, ASlowServerDoesNotStarveAnotherAccountsPolls) {
  SilentServer silent;
  auto server = scripted_server();
  ASSERT_TRUE(server);
  server->set_job(7, Job{kProcessing, {"job-printing"}, 1, 2});
  auto slow = std::make_shared<printing::cups::CupsPrintBackend>(silent.server());
  auto fine = std::make_shared<printing::cups::CupsPrintBackend>(server->server());
  async::Runtime runtime;  // the agent's own sizes
  auto& pool = runtime.blocking_pool();

  auto report =
      boost::asio::co_spawn(runtime.executor(), list_on_pool(pool, slow), boost::asio::use_future);
  std::vector<std::future<std::optional<Result<printing::OsJobStatus>>>> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back(boost::asio::co_spawn(runtime.executor(),
                                         status_on_pool(pool, slow, std::to_string(i + 1)),
                                         boost::asio::use_future));
  }
  auto poll = boost::asio::co_spawn(runtime.executor(), status_on_pool(pool, fine, "7"),
                                    boost::asio::use_future);
  ASSERT_EQ(poll.wait_for(60s), std::future_status::ready);  // only a hang
  // Answered while the slow account's calls all still waited (they give up only after the
  // print server's own limit of seconds), and then gave up.
  EXPECT_EQ(report.wait_for(0s), std::future_status::timeout);
  for (auto& j : jobs) EXPECT_EQ(j.wait_for(0s), std::future_status::timeout);
  auto answer = *poll.get();
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(*answer, (printing::OsJobStatus{printing::OsJobStatus::Printing{1u, 2u}}));
  EXPECT_FALSE(report.get().ok());
  for (auto& j : jobs) EXPECT_FALSE(j.get()->ok());
}

}  // namespace
}  // namespace tavrel::test
