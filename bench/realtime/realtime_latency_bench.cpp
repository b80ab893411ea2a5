// The time from the realtime endpoint writing a "jobs" broadcast to the listener's `Jobs`
// signal, p50 and p99 over many broadcasts on loopback, beside the same measure for the
// reference JavaScript client of the protocol (the `phoenix` package under node) against the
// same endpoint. Both clocks are the system's monotonic clock, so the node process's
// timestamps compare directly with the endpoint's.
//
// usage: tavrel_realtime_latency_bench [COUNT]   (run through run.sh, which installs the node
// client)

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "fake_realtime.hpp"
#include "realtime/realtime.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavrel::RealtimeSignal;
using tavrel::test::FakeRealtime;

constexpr int kWarmup = 50;
const std::string kTopic = "realtime:bench";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string jobs_broadcast(int seq) {
  return FakeRealtime::broadcast(kTopic, "jobs", "{\"seq\":" + std::to_string(seq) + "}");
}

struct Stats {
  double p50_us = 0;
  double p99_us = 0;
};

Stats stats(std::vector<std::int64_t> ns) {
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    std::size_t i = static_cast<std::size_t>(q * static_cast<double>(ns.size()) + 0.999999);
    return static_cast<double>(ns[std::min(ns.size(), std::max<std::size_t>(i, 1)) - 1]) / 1000.0;
  };
  return {at(0.50), at(0.99)};
}

tavrel::async::Task<void> consume(tavrel::async::Receiver<RealtimeSignal> signals,
                                  std::vector<std::int64_t>* received, std::atomic<int>* jobs,
                                  std::atomic<bool>* connected) {
  while (auto s = co_await signals.recv()) {
    if (s->kind == RealtimeSignal::Kind::Connected) connected->store(true);
    if (s->kind != RealtimeSignal::Kind::Jobs) continue;
    (*received)[jobs->load(std::memory_order_relaxed)] = now_ns();
    jobs->fetch_add(1, std::memory_order_release);
  }
}

// The reference client under node; it prints "joined", then one line per broadcast.
class ReferenceClient {
 public:
  ReferenceClient(const FakeRealtime& server, int count) {
    std::string endpoint = "ws://127.0.0.1:" + std::to_string(server.port()) + "/realtime/v1";
    std::string command = "node '" TAVREL_REFERENCE_CLIENT "' '" + endpoint + "' '" + kTopic +
                          "' " + std::to_string(count);
    node_ = popen(command.c_str(), "r");
    if (node_ == nullptr) fail("cannot start node");
    if (read_line() != "joined\n")
      fail("the reference client did not join (run bench/realtime/run.sh)");
  }
  ~ReferenceClient() { pclose(node_); }

  // The monotonic time at which the client saw broadcast `seq`.
  std::int64_t seen(int seq) {
    long long got = 0, at = 0;
    if (std::sscanf(read_line().c_str(), "%lld %lld", &got, &at) != 2 || got != seq) {
      fail("the reference client lost a broadcast");
    }
    return at;
  }

 private:
  [[noreturn]] static void fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::exit(1);
  }
  std::string read_line() {
    char line[256];
    return std::fgets(line, sizeof line, node_) ? line : "";
  }
  FILE* node_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (count <= 0) count = 1000;
  const int total = kWarmup + count;
  FakeRealtime server;

  // Ours first (connection 0), with the production timings, on a run time of its own.
  std::vector<std::int64_t> ours_sent(total), ours_received(total);
  std::vector<std::int64_t> ours, reference;
  std::atomic<int> jobs{0};
  std::atomic<bool> connected{false};
  {
    tavrel::async::Runtime runtime(2, 1);
    auto [tx, rx] = tavrel::async::channel<RealtimeSignal>(32);
    runtime.spawn(tavrel::run_realtime({server.base_url(), "bench", "bench"}, std::move(tx)));
    runtime.spawn(consume(std::move(rx), &ours_received, &jobs, &connected));
    while (!connected.load()) std::this_thread::sleep_for(1ms);
    ReferenceClient node(server, total);  // connection 1

    // Turn about, so that both see the same load of this shared machine.
    for (int i = 0; i < total; ++i) {
      ours_sent[i] = now_ns();
      server.send_text_to(0, jobs_broadcast(i));
      while (jobs.load(std::memory_order_acquire) <= i) std::this_thread::yield();
      std::this_thread::sleep_for(200us);

      std::int64_t sent = now_ns();
      server.send_text_to(1, jobs_broadcast(i));
      std::int64_t seen = node.seen(i);
      if (i >= kWarmup) reference.push_back(seen - sent);
      std::this_thread::sleep_for(200us);
    }
  }
  for (int i = kWarmup; i < total; ++i) ours.push_back(ours_received[i] - ours_sent[i]);

  Stats o = stats(ours);
  Stats r = stats(reference);
  std::printf("realtime_broadcasts=%d\n", count);
  std::printf("realtime_latency_ours_p50_us=%.1f\n", o.p50_us);
  std::printf("realtime_latency_ours_p99_us=%.1f\n", o.p99_us);
  std::printf("realtime_latency_reference_p50_us=%.1f\n", r.p50_us);
  std::printf("realtime_latency_reference_p99_us=%.1f\n", r.p99_us);
  std::printf("realtime_latency_ratio_p99=%.3f\n", o.p99_us / r.p99_us);
  std::printf("realtime_latency_ratio=%.3f\n", o.p50_us / r.p50_us);
  return 0;
}
