// An idle engine: connected, no jobs, production durations, for 60 s of real time (BENCH_SECONDS
// overrides) against the fake backend on loopback and the scripted printer back end. Prints the
// process's CPU time and the wake-ups (context switches) of its threads, both per minute; the
// fake backend runs in this process too, so its share is included.

#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "api/api_client.hpp"
#include "async/runtime.hpp"
#include "engine/engine.hpp"
#include "engine/engine_loop.hpp"
#include "engine/journal/journal.hpp"
#include "json/json.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_print_backend.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tavrel::test::FakeBackend;
using tavrel::test::Reply;
namespace engine = tavrel::engine;
using Json = tavrel::json::Json;

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Per thread: nanoseconds on a CPU and context switches (each one a wake-up after a sleep or a
// preemption), from /proc/self/task/<tid>/schedstat.
struct ThreadUse {
  unsigned long long cpu_ns = 0;
  unsigned long long switches = 0;
  std::string waits_in;  // the kernel function it sleeps in: tells the threads apart
};

std::map<std::string, ThreadUse> thread_use() {
  std::map<std::string, ThreadUse> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream schedstat(task.path() / "schedstat");
    ThreadUse use;
    unsigned long long waited = 0;
    std::ifstream(task.path() / "wchan") >> use.waits_in;
    if (schedstat >> use.cpu_ns >> waited >> use.switches) {
      out[task.path().filename().string()] = use;
    }
  }
  return out;
}

bool wait_for(const FakeBackend& backend, const char* method, const char* path, std::size_t n) {
  return backend.wait_for_api_request(method, path, n, 30s);
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  const char* seconds_env = std::getenv("BENCH_SECONDS");
  const auto seconds = std::chrono::seconds(seconds_env ? std::atoi(seconds_env) : 60);

  FakeBackend backend;
  backend.on_api("POST", "/heartbeat", Reply::json(Json{{"queued", 0}}));
  backend.on_api("POST", "/printers", Reply::json(Json::object()));
  backend.on_api("GET", "/jobs/inflight", Reply::json(Json{{"jobs", Json::array()}}));
  backend.on_api("POST", "/jobs/claim", Reply::json(Json{{"job", nullptr}}));
  backend.on_api("POST", "/offline", Reply::json(Json::object()));

  const tavrel::test::TempDir bench_dir("tavrel-engine-idle");
  const std::filesystem::path& dir = bench_dir.path();
  std::filesystem::create_directories(dir / "spool");

  auto printers = std::make_shared<tavrel::test::FakePrintBackend>();
  printers->set_printers({tavrel::test::FakePrintBackend::printer("Office", true),
                          tavrel::test::FakePrintBackend::printer("Label")});

  tavrel::async::Runtime runtime(2, 4);
  auto client = std::make_shared<tavrel::api::ApiClient>(
      tavrel::api::ApiClient::create(backend.backend_config(), std::string("device-token")));
  // Production durations throughout, the session's default heartbeat period among them.
  auto e = engine::Engine::create(engine::EngineParts{
      .spool_dir = dir / "spool",
      .device_info =
          tavrel::api::DeviceInfo{"linux", "host", "Debian", "0.2.3", "install-1", "host"},
      .api = client,
      .backend = printers,
      .journal = engine::Journal::load(dir / "journal-bench.json"),
      .blocking_pool = &runtime.blocking_pool(),
      .timings = engine::EngineTimings{},
  });
  auto [tx, rx] = engine::make_signal_channel();
  auto result = boost::asio::co_spawn(runtime.executor(), engine::run_engine(e, std::move(rx)),
                                      boost::asio::use_future);
  // Start-up reconciliation, then connected with its own reconciliation: the idle state.
  if (!wait_for(backend, "POST", "/jobs/claim", 1)) return 1;
  (void)tx.try_send(engine::EngineSignal{
      engine::EngineSignal::Realtime{tavrel::realtime::RealtimeSignal::connected()}});
  if (!wait_for(backend, "POST", "/jobs/claim", 2)) return 1;
  std::this_thread::sleep_for(200ms);

  const auto requests_before = backend.requests().size();
  const double cpu_before = cpu_ms();
  const auto threads_before = thread_use();
  std::this_thread::sleep_for(seconds);
  const double cpu = cpu_ms() - cpu_before;
  const auto threads_after = thread_use();
  const auto requests = backend.requests().size() - requests_before;

  (void)tx.try_send(engine::EngineSignal{engine::EngineSignal::Stop{}});
  result.wait_for(5s);
  e.reset();

  const double per_minute = 60.0 / static_cast<double>(seconds.count());
  std::printf("seconds=%lld\n", static_cast<long long>(seconds.count()));
  unsigned long long woke = 0;
  for (const auto& [tid, after] : threads_after) {
    const auto it = threads_before.find(tid);
    const ThreadUse before = it == threads_before.end() ? ThreadUse{} : it->second;
    const auto switches = after.switches - before.switches;
    woke += switches;
    std::printf("thread %s (%s) cpu_ms=%.2f wakeups=%llu\n", tid.c_str(), after.waits_in.c_str(),
                static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e6, switches);
  }
  std::printf("backend_requests=%zu\n", requests);
  std::printf("idle_wakeups_per_min=%.0f\n", static_cast<double>(woke) * per_minute);
  std::printf("idle_cpu_ms_per_min=%.2f\n", cpu * per_minute);
  return 0;
}
