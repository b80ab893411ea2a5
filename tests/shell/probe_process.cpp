// The probe program and the tools the desktop tests run, as child processes. Apart from the rest:
// X11's headers and the result type cannot share a file.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gui_support.hpp"
#include "process.hpp"

namespace tavrel::test {

namespace {

// The child's standard output and errors go to a pipe, read without blocking through `out_fd`;
// each "NAME=value" of `extra_env` replaces the inherited NAME.
pid_t spawn_piped(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  int* out_fd) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  Environment overrides;
  for (const auto& e : extra_env) {
    const auto eq = e.find('=');
    if (eq != std::string::npos) overrides[e.substr(0, eq)] = e.substr(eq + 1);
  }
  auto pid = spawn_process(
      Spawn{.argv = argv, .env = inherited_environment(overrides), .out_fd = pipe_fds[1]});
  close(pipe_fds[1]);
  *out_fd = pipe_fds[0];
  fcntl(*out_fd, F_SETFL, O_NONBLOCK);
  return pid ? *pid : -1;
}

}  // namespace

std::string capture(const std::vector<std::string>& argv) {
  return run_tool(Spawn{.argv = argv, .env = inherited_environment(), .with_errors = false}).text;
}

Probe::Probe(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<std::string> argv = {TAVREL_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  // Its errors too: that is where a sanitizer writes its reports.
  pid_ = spawn_piped(argv, env, &out_fd_);
}

Probe::~Probe() {
  if (pid_ > 0 && !exit_) stop_process(pid_, std::chrono::seconds(5));
  // The probe runs the real start-up, window and tray code built with the sanitizers; a finding
  // there is a fault of that code even when the case's own checks passed.
  expect_no_sanitizer_report(output(), "the probe");
  if (out_fd_ >= 0) close(out_fd_);
}

std::string Probe::output() {
  char buf[4096];
  ssize_t n;
  while (out_fd_ >= 0 && (n = read(out_fd_, buf, sizeof buf)) > 0) {
    out_.append(buf, static_cast<std::size_t>(n));
  }
  return out_;
}

std::optional<int> Probe::wait(std::chrono::milliseconds limit) {
  if (exit_) return exit_;
  spin_until(
      [&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exit_.has_value();
      },
      limit);
  output();
  return exit_;
}

bool Probe::wait_for_line(const std::string& line, std::chrono::milliseconds limit) {
  return spin_until([&] { return output().find(line + "\n") != std::string::npos; }, limit);
}

}  // namespace tavrel::test
