#pragma once

// A private CUPS scheduler for tests: its own folder under /tmp, configuration, socket and
// port, never the machine's own cupsd. It serves two queues: "eve", a driverless queue whose
// device is an ippeveprinter on loopback that records what each job carried, and "file", a
// PDF queue that writes into the folder. Everything it started is stopped, with its process
// group, and its folder removed when it is destroyed. Several test programs may run one each at
// once.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace tavrel::test {

class PrivateBus;

class PrivateCups {
 public:
  static constexpr const char* kIppQueue = "eve";
  static constexpr const char* kFileQueue = "file";

  static Result<std::unique_ptr<PrivateCups>> start();
  ~PrivateCups();
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  // What CUPS_SERVER names for this scheduler: its local socket.
  const std::string& server() const { return socket_; }
  const std::filesystem::path& dir() const { return folder_.path(); }

  struct ToolResult {
    int exit_code = -1;
    std::string output;  // standard output and error together
  };
  // Runs a CUPS client program (lp, lpadmin, cupsdisable, ...) against this scheduler; the
  // arguments go to the program as they are, without a shell.
  ToolResult run(const std::vector<std::string>& argv) const;

  // The IPP attributes ("IPP_COPIES" -> "2", ...) of each job the IPP printer has received,
  // in the order received, and under "document" the path of the document it got; waits up
  // to `timeout` until there are at least `count`.
  std::vector<std::map<std::string, std::string>> received(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // The scheduler's log, for failure messages.
  std::string error_log() const;

  // Freezes the scheduler (SIGSTOP) or lets it go on (SIGCONT): a client's request then waits,
  // unanswered, in the middle of its call.
  void freeze(bool frozen);

 private:
  PrivateCups() = default;
  Status boot();

  TempDir folder_{"tavrel-cups"};
  std::unique_ptr<PrivateBus> bus_;
  std::string socket_;
  int cups_port_ = 0;
  int ipp_port_ = 0;
  pid_t eve_pid_ = -1;
  pid_t cupsd_pid_ = -1;
};

}  // namespace tavrel::test
