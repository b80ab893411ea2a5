#pragma once

// The printing service as the program meets it, on loopback: the agent API over HTTPS (a
// FakeBackend trusted by the test root) with a small model of computers and jobs behind it,
// code pairing, job files, and the realtime endpoint over wss. Tests queue jobs, watch what the
// service was told, and set traps that hold one kind of status report unanswered (as a service
// that has not yet taken it) for the crash moments.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_realtime.hpp"
#include "json/json.hpp"
#include "support/fake_backend.hpp"

namespace tavrel::test {

// A one-page PDF whose bytes differ by `tag`.
std::string make_pdf(const std::string& tag);
std::string sha256_hex(const std::string& bytes);

struct JobSpec {
  std::string printer = "eve";
  std::uint32_t copies = 1;
  json::Json options = json::Json::object();
  std::string title = "Belge";
  bool stall_first_download = false;  // the claim's link sends a part of the file, then stalls
};

// What the service knows of one job.
struct JobRecord {
  std::string id;
  std::string computer_id;
  std::string status = "queued";  // the service's status: queued, transferring, sending, ...
  std::optional<std::string> claim_token;
  bool cancel_requested = false;
  std::vector<std::string> statuses;  // every status report taken, in order
  std::vector<json::Json> details;    // their detail objects
  std::vector<std::string> releases;  // release reasons
  int held = 0;                       // status reports held by a trap
  int claims = 0;

  bool final() const {
    return status == "completed" || status == "failed" || status == "cancelled" ||
           status == "uncertain";
  }
  // How many final reports the service took.
  int final_reports() const;
};

class FakeService {
 public:
  static constexpr const char* kGoodCode = "123456";

  FakeService();
  ~FakeService();

  FakeBackend& http() { return backend_; }
  FakeRealtime& realtime() { return realtime_; }
  std::string base_url() const { return backend_.base_url(); }
  static std::string anon_key() { return "e2e-anon-key"; }

  // The computers paired with code pairing are "pc-1", "pc-2", ... with device tokens
  // "device-token-1", ... and e-mails "user1@example.com", ...
  static std::string computer_id(int n) { return "pc-" + std::to_string(n); }
  static std::string device_token(int n) { return "device-token-" + std::to_string(n); }
  static std::string topic(int n) { return "computer-" + std::to_string(n); }

  // Queues a job for a computer and returns its id ("job-1", ...).
  std::string add_job(const std::string& computer_id, JobSpec plan);
  std::optional<JobRecord> job(const std::string& id) const;
  // Waits until `done(job)` holds.
  bool wait_job(const std::string& id, const std::function<bool(const JobRecord&)>& done,
                std::chrono::milliseconds timeout) const;
  void request_cancel(const std::string& id);

  // While set, status reports with this status word are held: recorded as held, not taken,
  // never answered while the program lives.
  void hold_status(std::optional<std::string> status);
  // Called with each status report, before it is answered (none: nothing is called).
  void before_status(std::function<void(const std::string& status)> hook);

  // The heartbeat (and only it) answers 401 for this computer from now on.
  void revoke_by_heartbeat(const std::string& computer_id);
  bool paired(const std::string& computer_id) const;
  // A computer paired as the code pairing would pair it, without the program: the reply the
  // program would have got ("computer_id", "device_token", "realtime", ...).
  json::Json pair_computer();

  // A "jobs" broadcast to the newest realtime connection that joined `topic`.
  bool broadcast_jobs(int computer);
  bool broadcast_cancel(int computer, const std::string& job_id);
  // Joins of the computer's topic so far.
  std::size_t joins(int computer) const;
  bool wait_joins(int computer, std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Computer {
    std::string id;
    std::string token;
    std::string email;
    bool paired = true;
    bool heartbeat_revoked = false;
  };
  struct Job {
    JobRecord record;
    JobSpec plan;
    std::string bytes;
    int links = 0;
  };

  std::optional<std::string> computer_of(const Request& r) const;  // under mu_
  json::Json job_json(Job& job);                                   // under mu_
  Reply session(const Request& r);
  Reply heartbeat(const Request& r);
  Reply plain_ok(const Request& r);
  Reply claim(const Request& r);
  Reply inflight(const Request& r);
  Reply pair_session(const Request& r);
  Reply pair_code(const Request& r);
  Reply unpair(const Request& r);
  Reply job_download(const std::string& id, const Request& r);
  Reply job_status(const std::string& id, const Request& r);
  Reply job_release(const std::string& id, const Request& r);

  mutable std::mutex mu_;
  std::map<std::string, Computer> computers_;  // by computer id
  std::map<std::string, Job> jobs_;            // by job id
  std::vector<std::string> order_;             // job ids in the order queued
  std::optional<std::string> held_status_;
  std::function<void(const std::string&)> before_status_;
  int sessions_ = 0;
  int next_job_ = 0;
  // Last, so that they stop (and no handler runs) before the model above goes away.
  FakeRealtime realtime_;
  FakeBackend backend_;
};

}  // namespace tavrel::test
