#pragma once

// One engine wired to a fake backend on loopback (through the real agent-API client) and to
// the scripted printer back end, with every engine duration scaled down for tests.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "async/runtime.hpp"
#include "common/files.hpp"
#include "engine/engine.hpp"
#include "engine/file_names.hpp"
#include "engine/journal/journal.hpp"
#include "json/json.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_print_backend.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tavrel::engine::test {

using namespace std::chrono_literals;
using tavrel::test::FakeBackend;
using tavrel::test::FakePrintBackend;
using tavrel::test::Reply;
using tavrel::test::Request;

inline const std::string kApi(FakeBackend::kApiPrefix);

using tavrel::test::TempDir;

// The times at which a route was called, with the requests, for schedule checks.
class CallLog {
 public:
  // A handler that records each call and answers with the next reply (the last repeats).
  std::function<Reply(const Request&)> handler(std::vector<Reply> replies) {
    return [this, replies = std::move(replies)](const Request& r) {
      std::lock_guard lock(mu_);
      at_.push_back(std::chrono::steady_clock::now());
      requests_.push_back(r);
      return replies[std::min(requests_.size(), replies.size()) - 1];
    };
  }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(mu_);
    return at_;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Offsets of every call from the first, in retry units (fractional).
  std::vector<double> offsets_in(std::chrono::steady_clock::duration unit) const {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    for (auto t : at_) {
      out.push_back(std::chrono::duration<double>(t - at_.front()) /
                    std::chrono::duration<double>(unit));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> at_;
  std::vector<Request> requests_;
};

// Checks call times (offsets from the first call, in retry units) against a schedule. A timer
// never fires early, so each gap is at least the planned wait (less a rounding tenth). How late
// a worker wakes on a loaded machine under the sanitizers has no such bound: the upper one (a
// second) only catches a wait of the wrong scale or one that waits for something else, while
// the planned lengths themselves are pinned exactly by the retry rules' own table.
inline constexpr double kScheduleLateUnits = 10;
inline void expect_schedule(const std::vector<double>& at, const std::vector<double>& want) {
  ASSERT_EQ(at.size(), want.size());
  for (std::size_t i = 1; i < at.size(); ++i) {
    const double gap = at[i] - at[i - 1], want_gap = want[i] - want[i - 1];
    EXPECT_GE(gap, want_gap - 0.1) << "before call " << i + 1;
    EXPECT_LT(gap, want_gap + kScheduleLateUnits) << "before call " << i + 1;
  }
}

// Scaled timings: the retry unit and the poll interval are the ones tests reason in.
inline EngineTimings test_timings() {
  EngineTimings t;
  t.heartbeat_interval = 1s;
  t.offline_heartbeat_interval = 250ms;
  t.printers_check_interval = 250ms;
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
    api::ApiClientOptions options;
    options.connect_timeout = 2s;
    options.request_timeout = 5s;
    auto client = std::make_shared<api::ApiClient>(
        api::ApiClient::create(backend.backend_config(), std::string("device-token"), options));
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
