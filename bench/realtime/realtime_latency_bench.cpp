// The time from the realtime endpoint writing a "jobs" broadcast to the listener's `Jobs`
// signal, p50 and p99 over many broadcasts on loopback, beside the same measure for the
// reference JavaScript client of the protocol (the `phoenix` package under node) against the
// same endpoint. The clock starts when the endpoint hands the frame to the socket, for both
// alike, so that neither the building of the frame nor the hand-over to the endpoint's own
// thread is counted. Both clocks are the system's monotonic clock, so the node process's
// timestamps compare directly with the endpoint's.
//
// usage: tavrel_realtime_latency_bench [COUNT]   (run through run.sh, which installs the node
// client)

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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
using tavrel::realtime::RealtimeSignal;
using tavrel::test::FakeRealtime;

constexpr int kWarmup = 200;
const std::string kTopic = "realtime:bench";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string jobs_broadcast(int seq) {
  return FakeRealtime::broadcast(kTopic, "jobs", "{\"seq\":" + std::to_string(seq) + "}");
}

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::exit(1);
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

// What the listener's receiver saw: when each `Jobs` arrived. The bench's thread waits for it
// without spinning, as it waits for the node client's line, so that neither side shares its
// cores with a busy poll.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::int64_t> at;
  bool connected = false;

  bool wait_for_jobs(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return at.size() >= n; });
  }
};

tavrel::async::Task<void> consume(tavrel::async::Receiver<RealtimeSignal> signals,
                                  Received* received) {
  while (auto s = co_await signals.recv()) {
    if (s->kind != RealtimeSignal::Kind::Connected && s->kind != RealtimeSignal::Kind::Jobs) {
      continue;
    }
    const std::int64_t now = now_ns();
    {
      std::lock_guard lock(received->mu);
      if (s->kind == RealtimeSignal::Kind::Connected) received->connected = true;
      if (s->kind == RealtimeSignal::Kind::Jobs) received->at.push_back(now);
    }
    received->cv.notify_all();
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
  std::string read_line() {
    char line[256];
    return std::fgets(line, sizeof line, node_) ? line : "";
  }
  FILE* node_ = nullptr;
};

// When the endpoint began to write `frame` to `connection`, in the clock of `now_ns`.
std::int64_t written_ns(const FakeRealtime& server, int connection, const std::string& frame) {
  auto at = server.written_at(connection, frame);
  if (!at) fail("the endpoint did not write a broadcast");
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (count <= 0) count = 5000;
  const int total = kWarmup + count;
  FakeRealtime server;

  // Ours first (connection 0), with the production timings, on a run time of its own; the
  // listener and its receiver share a worker, as an account's listener and engine do.
  std::vector<std::int64_t> ours, reference;
  Received received;
  {
    tavrel::async::Runtime runtime(2, 1);
    const tavrel::async::Executor worker = runtime.executor();
    auto [tx, rx] = tavrel::async::channel<RealtimeSignal>(32);
    tavrel::async::spawn_on(worker, tavrel::realtime::run_realtime(
                                        {server.base_url(), "bench", "bench"}, std::move(tx)));
    tavrel::async::spawn_on(worker, consume(std::move(rx), &received));
    {
      std::unique_lock lock(received.mu);
      if (!received.cv.wait_for(lock, 10s, [&] { return received.connected; })) {
        fail("the listener did not join");
      }
    }
    ReferenceClient node(server, total);  // connection 1

    // Turn about, so that both see the same load of this shared machine.
    for (int i = 0; i < total; ++i) {
      const std::string frame = jobs_broadcast(i);
      server.send_text_to(0, frame);
      if (!received.wait_for_jobs(static_cast<std::size_t>(i) + 1)) {
        fail("the listener lost a broadcast");
      }
      std::int64_t seen;
      {
        std::lock_guard lock(received.mu);
        seen = received.at[static_cast<std::size_t>(i)];
      }
      if (i >= kWarmup) ours.push_back(seen - written_ns(server, 0, frame));
      std::this_thread::sleep_for(200us);

      server.send_text_to(1, frame);
      seen = node.seen(i);
      if (i >= kWarmup) reference.push_back(seen - written_ns(server, 1, frame));
      std::this_thread::sleep_for(200us);
    }
  }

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
