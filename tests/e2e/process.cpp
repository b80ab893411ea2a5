/*
 * Starts child processes with posix_spawn, waits for them by polling and stops them together with
 * their process group. Each child leads a group of its own, and stop_process relies on that to
 * signal its descendants through the negated pid. run_tool joins these steps for a short command
 * and collects its output through a temporary log file.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavrel::test {

using namespace std::chrono_literals;

namespace {

// The pointers refer into `strings`, which must outlive them unchanged; the closing null ends the
// list for the spawn call.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An exit with 3 gives 3, and death by SIGKILL, signal 9, gives 137.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<pid_t> spawn_process(const Spawn& s) {
  int in[2] = {-1, -1};
  // Close-on-exec keeps the child from inheriting the write end, with which its input would never
  // end. The copy made as descriptor 0 does not carry the flag.
  if (s.input && ::pipe2(in, O_CLOEXEC) != 0) return Fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (s.input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, s.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the opening of descriptor 1, which it copies.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (s.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, s.fd3, 3);
  // Its own process group: a stop reaches the children it starts (WebKit's processes).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Without this flag the group set below is ignored. Group 0 means a new group whose id is the
  // child's pid.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> args = s.argv;
  std::vector<std::string> env;
  for (const auto& [k, v] : s.env) env.push_back(k + "=" + v);
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (s.input) {
    ::close(in[0]);
    if (rc == 0) {
      // Blocks when the input is larger than the pipe holds, until the child reads.
      ssize_t n = ::write(in[1], s.input->data(), s.input->size());
      (void)n;
    }
    ::close(in[1]);
  }
  // posix_spawnp returns the error number, so the text comes from rc and not errno.
  if (rc != 0) return Fail("cannot start " + s.argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Ending also reaps the child, so a second call for the same pid gives -1. A zero timeout looks
// once.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void stop_process(pid_t& pid, std::chrono::milliseconds grace) {
  // Needed before the negation below: a pid of 0 would signal the caller's own group. As pid is
  // set to -1 at the end, a second stop does nothing.
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  // Tests whether there is a code at all; an exit code of 0 still counts as ended.
  if (!wait_exit(pid, grace)) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    (void)wait_exit(pid, 5s);
  }
  ::kill(-pid, SIGKILL);  // what the process group left behind
  pid = -1;
}

// exit_code stays -1 when the tool cannot start or times out, and the text then opens with the
// reason, followed by what was printed.
Output run_tool(const std::vector<std::string>& argv, const Environment& env,
                std::chrono::milliseconds timeout) {
  char name[] = "/tmp/tavrel-e2e-tool-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd >= 0) ::close(fd);
  Output out;
  Spawn s{argv, env, name, std::nullopt, -1};
  auto pid = spawn_process(s);
  if (!pid) {
    out.text = pid.error().message();
  } else {
    pid_t p = *pid;
    auto code = wait_exit(p, timeout);
    if (!code) {
      stop_process(p);
      out.text = "timed out\n";
    } else {
      out.exit_code = *code;
    }
    out.text += read_text(name);
  }
  ::unlink(name);
  return out;
}

// A file that is missing or cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tavrel::test
