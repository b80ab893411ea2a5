#pragma once

// Child processes of the end-to-end tests: started with exactly the environment given (nothing
// of the test's own environment leaks into them), stopped by their process id.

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

struct Spawn {
  std::vector<std::string> argv;
  Environment env;
  std::filesystem::path log;         // standard output and error are appended here
  std::optional<std::string> input;  // written to standard input, which is then closed
  int fd3 = -1;                      // handed to the child as its descriptor 3
};

Result<pid_t> spawn_process(const Spawn& s);

// The exit code (or 128 + signal) once the process has ended; none when it still runs at the
// deadline.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);

// SIGTERM, then SIGKILL after `grace`; reaps the process.
void stop_process(pid_t& pid, std::chrono::milliseconds grace = std::chrono::seconds(3));

struct Output {
  int exit_code = -1;
  std::string text;  // standard output and error together
};
// Runs a tool to its end (at most `timeout`) and gives its output.
Output run_tool(const std::vector<std::string>& argv, const Environment& env,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

std::string read_text(const std::filesystem::path& p);

}  // namespace tavrel::test
