#pragma once

// Child processes of the tests: started from an argument list (no shell) with exactly the
// environment given, each in a process group of its own, so that a stop also ends what the child
// started itself (WebKit's processes, a scheduler's filters).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tavrel::test {

using Environment = std::map<std::string, std::string>;

// This process's own environment with `overrides` set over it.
Environment inherited_environment(const Environment& overrides = {});

struct Spawn {
  std::vector<std::string> argv{};  // argv[0] is looked up on this process's PATH
  Environment env{};
  // Standard output and error are appended to `log`, or go to `out_fd` (a pipe's write end);
  // with neither they are this process's own.
  std::filesystem::path log{};
  int out_fd = -1;
  bool with_errors = true;             // false: standard error stays this process's
  std::optional<std::string> input{};  // written to standard input, which is then closed
  int fd3 = -1;                        // handed to the child as its descriptor 3
};

Result<pid_t> spawn_process(const Spawn& s);

// The exit code (or 128 + signal) once the process has ended; none when it still runs at the
// deadline.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);

// SIGTERM to the process's group (and SIGCONT, so that a stopped one sees it), then SIGKILL
// after `grace`; reaps the process and kills what its group left behind.
void stop_process(pid_t& pid, std::chrono::milliseconds grace = std::chrono::seconds(3));

struct Output {
  int exit_code = -1;
  std::string text;  // standard output and error together
};
// Runs a tool to its end (at most `timeout`, then it is stopped) and gives its output; `s.log`
// and `s.out_fd` are not used.
Output run_tool(Spawn s, std::chrono::milliseconds timeout = std::chrono::seconds(20));
inline Output run_tool(const std::vector<std::string>& argv, const Environment& env,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return run_tool(Spawn{.argv = argv, .env = env}, timeout);
}

std::string read_text(const std::filesystem::path& p);

}  // namespace tavrel::test
