// 1,000 small jobs through one engine, four at a time, against the fake backend on loopback and
// the scripted printer back end. Prints the throughput and the process's CPU time per job (the
// fake backend runs in this process too, so its share is included).

#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/api_client.hpp"
#include "async/runtime.hpp"
#include "common/log.hpp"
#include "engine/claim.hpp"
#include "engine/engine.hpp"
#include "engine/journal/journal.hpp"
#include "json/json.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_print_backend.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tavrel::test::FakeBackend;
using tavrel::test::Reply;
using tavrel::test::Request;
namespace engine = tavrel::engine;

// Sets three things that must agree: how many jobs the claim route hands out, how many status
// routes exist, and the count of completions that ends the run.
constexpr int kJobs = 1000;

// Adds the user and system time of the whole process, all threads together, in milliseconds: 2 s
// and 500,000 us give 2000 + 500 = 2500. Only the difference between two calls measures the run.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  FakeBackend backend;
  // 9 + 2048 + 7 = 2064 bytes. The claim reply takes its file_size from this same string, so the
  // announced size matches what the file route serves.
  const std::string pdf = "%PDF-1.7\n" + std::string(2048, 'x') + "\n%%EOF\n";
  tavrel::test::FileSpec file_spec;
  file_spec.bytes = pdf;
  const auto file = backend.serve_file("/files/bench.pdf", file_spec);

  // Atomic because the route handlers raise them while the driving coroutine reads `completed` on
  // the run time.
  std::atomic<int> claimed{0}, completed{0};
  backend.on_api("POST", "/jobs/claim", [&](const Request&) {
    // fetch_add returns the old value, so the added 1 makes the ids run from B1 to B1000; claim
    // 1001 and later ones get a null job, which means that nothing waits.
    const int n = claimed.fetch_add(1) + 1;
    if (n > kJobs) return Reply::json(tavrel::json::Json{{"job", nullptr}});
    return Reply::json(tavrel::json::Json{{"job",
                                           {{"id", "B" + std::to_string(n)},
                                            {"claim_token", "t"},
                                            {"status", "claimed"},
                                            {"printer_system_name", "Office"},
                                            {"copies", 1},
                                            {"page_count", 1},
                                            {"options", tavrel::json::Json::object()},
                                            {"file_size", pdf.size()},
                                            {"download_url", file.url}}}});
  });
  // The id is part of the path, so each job needs its own route, registered before the engine can
  // claim. The handler echoes the posted status back as the acknowledgement, and only "completed"
  // counts towards the end of the run.
  for (int n = 1; n <= kJobs; ++n) {
    backend.on_api("POST", "/jobs/B" + std::to_string(n) + "/status", [&](const Request& r) {
      const std::string status = r.json().value("status", "");
      if (status == "completed") completed.fetch_add(1);
      return Reply::json(tavrel::json::Json{{"job", {{"status", status}}}});
    });
  }

  auto printers = std::make_shared<tavrel::test::FakePrintBackend>();
  printers->set_printers({tavrel::test::FakePrintBackend::printer("Office")});
  // The journal is fsynced on every phase; TAVREL_BENCH_DIR picks the disk it is measured on.
  const char* base = std::getenv("TAVREL_BENCH_DIR");
  const tavrel::test::TempDir bench_dir("tavrel-bench", base ? base : "/tmp");
  const std::filesystem::path& dir = bench_dir.path();

  tavrel::async::Runtime runtime(2, 4);
  auto client = std::make_shared<tavrel::api::ApiClient>(
      tavrel::api::ApiClient::create(backend.backend_config(), std::string("bench-token")));
  auto e = engine::Engine::create(engine::EngineParts{
      .spool_dir = dir / "spool",
      .device_info =
          tavrel::api::DeviceInfo{"linux", "bench", "Debian", "0.2.3", "install", "bench"},
      .api = client,
      .backend = printers,
      .journal = engine::Journal::load(dir / "journal-bench.json"),
      .blocking_pool = &runtime.blocking_pool(),
      .timings = {},
  });
  std::filesystem::create_directories(e->spool_dir);

  // Both readings come after the set-up, so registering the routes and building the engine are not
  // charged to the jobs.
  const double cpu_before = cpu_ms();
  const auto started = std::chrono::steady_clock::now();
  // The loop's shape: claim, then claim again whenever a job task ends.
  auto drive = [&]() -> tavrel::async::Task<void> {
    // Ends on completions the backend has received, not on claims handed out. The last job's task
    // may still be active at that moment, hence the second loop, which polls until none is left.
    while (completed.load() < kJobs) {
      co_await engine::claim_jobs(e);
      // The signal cuts the wait short; the 1 s limit makes the loop look at `completed` again
      // even when no signal comes.
      co_await e->wake_signal.wait_for(1s);
    }
    while (engine::active_job_count(*e) > 0) co_await tavrel::async::sleep(1ms);
  };
  // Blocks until the coroutine has finished and rethrows what it threw. `drive` and the locals it
  // captures by reference must outlive the coroutine, and this wait ensures it.
  boost::asio::co_spawn(runtime.executor(), drive(), boost::asio::use_future).get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = cpu_ms() - cpu_before;

  std::printf("jobs=%d prints=%zu seconds=%.3f\n", kJobs, printers->prints().size(), seconds);
  // 1,000 jobs in 4 s print 250.0.
  std::printf("jobs_per_s=%.1f\n", kJobs / seconds);
  std::printf("cpu_ms_per_job=%.3f\n", cpu / kJobs);
  return completed.load() == kJobs ? 0 : 1;
}
