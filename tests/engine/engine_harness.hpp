#pragma once

// One engine wired to a fake backend on loopback (through the real agent-API client) and to
// the scripted printer back end, with every engine duration scaled down for tests.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "async/runtime.hpp"
#include "async/test_clock.hpp"
#include "common/files.hpp"
#include "engine/engine.hpp"
#include "engine/file_names.hpp"
#include "engine/journal/journal.hpp"
#include "json/json.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_print_backend.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "wait_until.hpp"

namespace tavrel::engine::test {

using namespace std::chrono_literals;
using tavrel::test::FakeBackend;
using tavrel::test::FakePrintBackend;
using tavrel::test::Reply;
using tavrel::test::Request;

inline const std::string kApi(FakeBackend::kApiPrefix);

using tavrel::test::TempDir;

// The times at which a route was called, with the requests, for schedule checks. The times
// are read on the run time's clock, so that under a held clock they are the exact instants the
// test moved it to.
class CallLog {
 public:
  // A handler that records each call and answers with the next reply (the last repeats).
  std::function<Reply(const Request&)> handler(std::vector<Reply> replies) {
    return [this, replies = std::move(replies)](const Request& r) {
      std::lock_guard lock(mu_);
      at_.push_back(async::Clock::now());
      requests_.push_back(r);
      return replies[std::min(requests_.size(), replies.size()) - 1];
    };
  }
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mu_);
    return at_;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits (a bound that only catches a hang) for the `n`th call, from 1.
  bool wait_for_calls(std::size_t n) const {
    return tavrel::test::wait_until([&] { return times().size() >= n; }, 10s);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> at_;
  std::vector<Request> requests_;
};

// Checks a schedule of calls on the held clock, as offsets from its reading now: before each
// call the code under test must wait for exactly that instant; the clock is moved there, and
// the call must come and carry that stamp. A call that comes early or late carries another.
inline void expect_calls_at(async::test_clock::PausedClock& clock, const CallLog& log,
                            const std::vector<Clock::duration>& at) {
  const auto origin = clock.now();
  for (std::size_t i = 0; i < at.size(); ++i) {
    const auto due = origin + at[i];
    if (due != clock.now()) {
      ASSERT_TRUE(clock.wait_for_deadline(due))
          << "call " << i + 1 << ": nothing waits for " << at[i] / 1ms
          << " ms; waited for (ms): " << clock.describe_deadlines(origin);
      clock.advance_to(due);
    }
    ASSERT_TRUE(log.wait_for_calls(i + 1)) << "call " << i + 1 << " never came";
    EXPECT_EQ((log.times()[i] - origin) / 1ms, at[i] / 1ms) << "call " << i + 1;
  }
}

// The program's own timings, for tests that drive them on the held clock.
inline EngineTimings real_timings() {
  return EngineTimings{};
}

// Scaled timings: the retry unit and the poll interval are the ones tests reason in. The loop's
// heartbeats and printer checks keep the program's periods, far beyond any stall of a busy
// machine, so that none comes by itself while a test on the real clock works; a test about
// them drives them on the held clock.
inline EngineTimings test_timings() {
  EngineTimings t;
  t.printers_resend = 10s;
  t.spooler_poll_interval = 10ms;
  t.os_job_lost_grace = 300ms;
  t.retry_unit = 100ms;
  return t;
}

inline json::Json ack(bool cancel_requested = false, std::string status = "sending") {
  return json::Json{{"job", {{"status", status}, {"cancel_requested", cancel_requested}}}};
}

class EngineHarness {
 public:
  explicit EngineHarness(EngineTimings timings = test_timings())
      : printers(std::make_shared<FakePrintBackend>()), timings_(timings) {
    printers->set_printers({FakePrintBackend::printer("Office")});
    // By default the backend accepts every status report.
    backend.on_api("POST", "/jobs/J1/status", Reply::json(ack()));
  }

  // Built on first use so that tests can prepare the journal file first.
  std::shared_ptr<Engine> engine() {
    if (!engine_) engine_ = make_engine();
    return engine_;
  }

  // The engine that takes the account over: the same backend, printers and spool folder, its
  // journal read anew from the file. The harness's engine() is this one from now on.
  std::shared_ptr<Engine> successor() {
    engine_ = make_engine();
    return engine_;
  }

  std::filesystem::path journal_file() const { return dir.path() / "journal-C1.json"; }
  std::filesystem::path spool_file(const std::string& id) {
    return spool_file_path(engine()->spool_dir, id);
  }

  // A job on printer "Office" whose file is served at /files/<id>.pdf.
  api::ClaimedJob job(const std::string& id = "J1", std::string bytes = "%PDF-1.7 test job") {
    tavrel::test::FileSpec file_spec;
    file_spec.bytes = bytes;
    auto file = backend.serve_file("/files/" + id + ".pdf", file_spec);
    api::ClaimedJob j;
    j.id = id;
    j.claim_token = "tok-" + id;
    j.status = "claimed";
    j.printer_system_name = "Office";
    j.copies = 1;
    j.page_count = 1;
    j.file_size = bytes.size();
    j.download_url = file.url;
    j.title = "Doc " + id;
    return j;
  }

  template <class T>
  T run(async::Task<T> task) {
    return tavrel::test::run_task(runtime, std::move(task));
  }

  // Starts a task on the run time, for a test that drives the held clock while it runs.
  template <class T>
  std::future<T> start(async::Task<T> task) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
  }

  // The status reports the backend received for a job, as (status, detail) pairs in order.
  std::vector<std::pair<std::string, json::Json>> reports(const std::string& id = "J1") const {
    std::vector<std::pair<std::string, json::Json>> out;
    for (const auto& r : backend.api_requests("POST", "/jobs/" + id + "/status")) {
      auto body = r.json();
      out.emplace_back(body.value("status", ""), body.value("detail", json::Json()));
    }
    return out;
  }

  std::optional<Entry> journal_entry(const std::string& id) {
    auto e = engine();
    auto journal = e->journal.lock();
    const Entry* entry = journal->find(id);
    return entry ? std::optional<Entry>(*entry) : std::nullopt;
  }

  FakeBackend backend;
  std::shared_ptr<FakePrintBackend> printers;
  async::Runtime runtime{2, 4};
  TempDir dir;

 private:
  std::shared_ptr<Engine> make_engine() {
    // The client's own limits: a request a test holds must not end by itself while the test
    // works, however busy the machine.
    auto client = std::make_shared<api::ApiClient>(
        api::ApiClient::create(backend.backend_config(), std::string("device-token")));
    auto e = Engine::create(EngineParts{
        .spool_dir = dir.path() / "spool",
        .device_info = api::DeviceInfo{"linux", "host", "Debian", "0.2.3", "install-1", "host"},
        .api = client,
        .backend = printers,
        .journal = Journal::load(journal_file()),
        .blocking_pool = &runtime.blocking_pool(),
        .timings = timings_,
    });
    std::filesystem::create_directories(e->spool_dir);
    return e;
  }

  EngineTimings timings_;
  std::shared_ptr<Engine> engine_;
};

}  // namespace tavrel::engine::test
