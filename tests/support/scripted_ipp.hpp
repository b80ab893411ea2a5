#pragma once

// Stand-ins for a CUPS server on a loopback port, for what cupsd with ippeveprinter does not
// produce: `ScriptedIpp` answers IPP requests (queues, the server default, jobs) from a state
// the test sets, such as a job in processing-stopped that later resumes; `SilentServer` takes
// connections and never answers. Both stop their threads and close their sockets when
// destroyed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"

struct _ipp_s;   // libcups's ipp_t
struct _http_s;  // and http_t

namespace tavrel::test {

class ScriptedIpp {
 public:
  struct Queue {
    std::string name;
    int state = 3;  // printer-state: idle
    std::vector<std::string> reasons{"none"};
    std::string make_and_model = "Scripted Printer";
  };
  struct Job {
    int state = 3;  // job-state: pending
    std::vector<std::string> reasons{"none"};
    int impressions_completed = 0;
    int impressions = 0;
  };

  static Result<std::unique_ptr<ScriptedIpp>> start();
  ~ScriptedIpp();
  ScriptedIpp(const ScriptedIpp&) = delete;
  ScriptedIpp& operator=(const ScriptedIpp&) = delete;

  // "127.0.0.1:PORT", as CupsPrintBackend takes it.
  std::string server() const;

  void set_queue(Queue q);
  void set_default(std::string name);
  void set_job(int id, Job job);
  // Get-Job-Attributes answered for `id` so far.
  std::size_t job_queries(int id) const;
  // Waits until `job_queries(id)` reaches `count`; false after `timeout`.
  bool wait_job_queries(int id, std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  ScriptedIpp() = default;
  void accept_loop();
  void serve(_http_s* http);
  void answer(_ipp_s* request, _ipp_s* response);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex threads_mutex_;
  std::vector<std::thread> connections_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Queue> queues_;
  std::string default_;
  std::map<int, Job> jobs_;
  std::map<int, std::size_t> job_queries_;
  int next_job_id_ = 100;
};

// Takes every connection (the kernel completes it) and never reads or answers. `full`: a
// server whose queue of connections is full, so that a new one is never even taken.
class SilentServer {
 public:
  explicit SilentServer(bool full = false);
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  int filler_ = -1;
};

}  // namespace tavrel::test
