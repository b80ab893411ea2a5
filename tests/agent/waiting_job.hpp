#pragma once

// The backend's side of one job, J1, that waits in a stopped queue: claimed once, then kept in
// flight as printing, so that every engine of the computer after the first finds it only in the
// journal and has to take it over from there.

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_backend.hpp"

namespace tavrel::test {

inline bool from(const Request& r, const std::string& token) {
  return r.header("authorization") == "Bearer " + token;
}

inline std::size_t count_from(const std::vector<Request>& requests, const std::string& token) {
  return std::count_if(requests.begin(), requests.end(),
                       [&](const Request& r) { return from(r, token); });
}

struct WaitingJob {
  std::atomic<bool> phone_cancels{false};  // the heartbeat replies ask to cancel J1
  std::atomic<bool> claimed{false};
};

struct WaitingJobHooks {
  // Sees every heartbeat first; a reply it gives is sent instead of the usual one.
  std::function<std::optional<Reply>(const Request&)> heartbeat;
  // Sees every status report of J1 before it is answered.
  std::function<void(const Request&)> status;
};

// Installs the routes on `backend`. The job is shared with the routes, which may be called until
// the backend ends.
inline std::shared_ptr<WaitingJob> serve_waiting_job(FakeBackend& backend,
                                                     const std::string& printer,
                                                     WaitingJobHooks hooks = {}) {
  auto state = std::make_shared<WaitingJob>();
  auto file = backend.serve_file("/files/J1.pdf", FileSpec::of("%PDF-1.7 job"));
  const json::Json job{{"id", "J1"},
                       {"claim_token", "c1"},
                       {"status", "transferring"},
                       {"printer_system_name", printer},
                       {"copies", 1},
                       {"page_count", 1},
                       {"options", json::Json::object()},
                       {"download_url", file.url}};
  backend.on_api("POST", "/heartbeat",
                 [state, heartbeat = std::move(hooks.heartbeat)](const Request& r) {
                   if (heartbeat) {
                     if (auto reply = heartbeat(r)) return std::move(*reply);
                   }
                   json::Json cancels = json::Json::array();
                   if (state->phone_cancels) cancels.push_back("J1");
                   return Reply::json({{"queued", 0}, {"cancel_job_ids", cancels}});
                 });
  backend.on_api("POST", "/printers", Reply::json(json::Json::object()));
  backend.on_api("POST", "/offline", Reply::json(json::Json::object()));
  backend.on_api("GET", "/jobs/inflight", [state](const Request&) {
    json::Json jobs = json::Json::array();
    if (state->claimed) {
      jobs.push_back({{"id", "J1"},
                      {"status", "printing"},
                      {"claim_token", "c1"},
                      {"cancel_requested", false}});
    }
    return Reply::json({{"jobs", jobs}});
  });
  backend.on_api("POST", "/jobs/claim", [state, job](const Request&) {
    if (state->claimed.exchange(true)) return Reply::json({{"job", nullptr}});
    return Reply::json({{"job", job}});
  });
  backend.on_api("POST", "/jobs/J1/download", Reply::json({{"job", job}}));
  backend.on_api("POST", "/jobs/J1/status", [status = std::move(hooks.status)](const Request& r) {
    if (status) status(r);
    return Reply::json({{"job", {{"status", "sending"}, {"cancel_requested", false}}}});
  });
  return state;
}

}  // namespace tavrel::test
