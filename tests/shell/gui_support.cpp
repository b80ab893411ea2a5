#include "gui_support.hpp"

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tavrel::test {

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

void spin_for(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  spin_until([&] { return std::chrono::steady_clock::now() > end; }, d * 2);
}

std::string run_js(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    std::string result;
  };
  // Shared with the callback, which may come after a timed-out wait has returned.
  auto* state = new std::shared_ptr<State>(std::make_shared<State>());
  std::shared_ptr<State> mine = *state;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* holder = static_cast<std::shared_ptr<State>*>(data);
        State& s = **holder;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          s.result = std::string("ERROR: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          s.result = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        s.done = true;
        delete holder;
      },
      state);
  spin_until([&] { return mine->done; }, std::chrono::seconds(5));
  return mine->done ? mine->result : "ERROR: timeout";
}

namespace {

// The child's standard output (and its errors too when `with_errors`) goes to a pipe read
// through `out_fd`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            int* out_fd, bool with_errors) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  if (with_errors) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_storage;
  // An extra entry replaces the inherited one of the same name (getenv takes the first).
  auto overridden = [&](const char* entry) {
    const std::string_view e(entry);
    for (const auto& x : extra_env) {
      const auto eq = x.find('=');
      if (eq != std::string::npos && e.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1)) {
        return true;
      }
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    if (!overridden(*e)) env_storage.emplace_back(*e);
  }
  for (const auto& e : extra_env) env_storage.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  *out_fd = pipe_fds[0];
  fcntl(*out_fd, F_SETFL, O_NONBLOCK);
  return pid;
}

}  // namespace

std::string capture(const std::vector<std::string>& argv) {
  int fd = -1;
  pid_t pid = spawn(argv, {}, &fd, false);
  if (pid < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5000);
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      break;
    }
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

Probe::Probe(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<std::string> argv = {TAVREL_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  // Its errors too: that is where a sanitizer writes its reports.
  pid_ = spawn(argv, env, &out_fd_, true);
}

Probe::~Probe() {
  if (pid_ > 0 && !exit_) {
    kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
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

std::optional<XWindow> window_info(unsigned long id) {
  std::string info = capture({"xwininfo", "-id", std::to_string(id)});
  if (info.empty()) return std::nullopt;
  XWindow w;
  w.id = id;
  w.viewable = info.find("Map State: IsViewable") != std::string::npos;
  auto number = [&](const std::string& key) {
    auto p = info.find(key);
    return p == std::string::npos ? 0 : std::atoi(info.c_str() + p + key.size());
  };
  w.width = number("Width: ");
  w.height = number("Height: ");
  return w;
}

std::vector<std::string> descendant_names(pid_t pid) {
  namespace fs = std::filesystem;
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::vector<std::pair<pid_t, pid_t>> all;  // (pid, parent)
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = -1;
    rest >> state >> parent;
    all.emplace_back(static_cast<pid_t>(std::stol(name)), parent);
  }
  std::vector<pid_t> tree{pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [p, parent] : all) {
      if (parent == tree[i]) tree.push_back(p);
    }
  }
  std::vector<std::string> names;
  for (std::size_t i = 1; i < tree.size(); ++i) {
    std::string comm = read("/proc/" + std::to_string(tree[i]) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.push_back(comm);
  }
  return names;
}

int webkit_processes(pid_t pid) {
  int n = 0;
  for (const auto& name : descendant_names(pid)) {
    if (name.rfind("WebKit", 0) == 0) ++n;
  }
  return n;
}

std::optional<XWindow> find_window(pid_t pid) {
  std::istringstream ids(
      capture({"xdotool", "search", "--all", "--pid", std::to_string(pid), "--name", "^Tavrel$"}));
  unsigned long id = 0;
  std::optional<XWindow> best;
  while (ids >> id) {
    auto w = window_info(id);
    if (w && (!best || w->width > best->width)) best = w;  // not the 16-pixel tray fallback
  }
  return best;
}

unsigned long x11_id(GtkWidget* window) {
  return gdk_x11_window_get_xid(gtk_widget_get_window(window));
}

std::string artefact_dir() {
  std::filesystem::path dir = std::filesystem::path(TAVREL_ARTEFACT_DIR);
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace tavrel::test
