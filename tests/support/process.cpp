/*
 * Starts child processes with posix_spawn, waits for them, stops them and captures a tool's
 * output. spawn_process makes each child the leader of a new process group whose id is the child's
 * pid, and stop_process relies on that to signal the whole group through the negative pid. A
 * successful wait_exit reaps the child, so its code has to be kept, as run_tool does.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tavrel::test {

using namespace std::chrono_literals;

namespace {

// The result points into `strings`, which must stay alive and unchanged while it is used. The
// final null is the end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention: exit code 3 stays 3, while death by SIGKILL (9) gives 137.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Clamped at zero because poll takes a negative timeout as no limit.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point until) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                           until - std::chrono::steady_clock::now()));
}

}  // namespace

Environment inherited_environment(const Environment& overrides) {
  Environment out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
    if (eq != std::string::npos) out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [k, v] : overrides) out[k] = v;
  return out;
}

Result<pid_t> spawn_process(const Spawn& s) {
  int in[2] = {-1, -1};
  // Close-on-exec keeps the child from inheriting the write end, which would hold its own input
  // open forever. The copy made by dup2 onto 0 does not carry the flag.
  if (s.input && ::pipe2(in, O_CLOEXEC) != 0) return Fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (s.input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (s.out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, s.out_fd, 1);
    if (s.with_errors) posix_spawn_file_actions_adddup2(&actions, s.out_fd, 2);
  } else if (!s.log.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, s.log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // The actions run in the order they were added, so descriptor 1 is already the log when it is
    // copied to 2.
    if (s.with_errors) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (s.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, s.fd3, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> args = s.argv;
  std::vector<std::string> env;
  for (const auto& [k, v] : s.env) env.push_back(k + "=" + v);
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, hence strerror(rc) below instead of errno.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (s.input) {
    ::close(in[0]);
    if (rc == 0) {
      ssize_t n = ::write(in[1], s.input->data(), s.input->size());
      (void)n;
    }
    ::close(in[1]);
  }
  if (rc != 0) return Fail("cannot start " + s.argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Empty means still running at the deadline; -1 means waitpid failed, as it does for a child
// already reaped. A zero timeout checks exactly once.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);  // polled: waitpid has no bound of its own
  }
}

void stop_process(pid_t& pid, std::chrono::milliseconds grace) {
  // Passed to kill, -1 would signal every process the user may signal, and 0 the caller's own
  // group.
  if (pid <= 0) return;
  // SIGCONT follows because a stopped process acts on SIGTERM only once it continues.
  for (pid_t target : {-pid, pid}) {
    ::kill(target, SIGTERM);
    ::kill(target, SIGCONT);
  }
  if (!wait_exit(pid, grace)) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    (void)wait_exit(pid, 5s);
  }
  ::kill(-pid, SIGKILL);  // what the process group left behind
  pid = -1;
}

// On a failed start or a timeout exit_code keeps its default and the text says why.
Output run_tool(Spawn s, std::chrono::milliseconds timeout) {
  Output out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.text = "pipe failed";
    return out;
  }
  s.log.clear();
  s.out_fd = fds[1];
  auto pid = spawn_process(s);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    out.text = pid.error().message();
    return out;
  }
  // Reads while the tool runs; once it has ended, only what is already in the pipe, since a
  // daemon it left behind may hold the pipe open.
  const auto until = std::chrono::steady_clock::now() + timeout;
  pid_t p = *pid;
  std::optional<int> code;
  char buf[4096];
  bool open = true;
  while (open) {
    // Checked before the poll, so output written before the exit is already in the pipe when the
    // last reads are made.
    if (!code) code = wait_exit(p, 0ms);
    pollfd readable{fds[0], POLLIN, 0};
    // Waits at most 20 ms at a time, to notice an exit even while a descendant keeps the pipe
    // open.
    const int wait_ms = code ? 0 : static_cast<int>(std::min(left_until(until), 20ms).count());
    const int r = ::poll(&readable, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.text.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      open = false;  // end of file: every writer has closed
    } else if (code || left_until(until) == 0ms) {
      break;
    }
  }
  ::close(fds[0]);
  // A tool can close its output before it ends, so it gets the rest of the time to exit.
  if (!code) code = wait_exit(p, left_until(until));
  if (!code) {
    stop_process(p);
    out.text += "timed out\n";
  } else {
    out.exit_code = *code;
  }
  return out;
}

// A file that cannot be opened reads as empty text.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tavrel::test
