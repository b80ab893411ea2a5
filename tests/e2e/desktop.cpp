/*
 * Builds a throwaway desktop session from real programs and answers questions about it through
 * command-line tools. The start goes in order of need: folders, the X server, the session bus, the
 * keyring on that bus, then the notification daemon, which needs both display and bus. A failure
 * on the way returns an error and destroys the half-built object, so one destructor serves both
 * cases. The queries run their tools in the same environment the tested program gets, and that
 * environment can be built only once the bus exists.
 */
#include "desktop.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "json/json.hpp"

namespace tavrel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string base_path() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
}

}  // namespace

Result<std::unique_ptr<Desktop>> Desktop::start(const fs::path& root) {
  std::unique_ptr<Desktop> d(new Desktop());
  d->root_ = root;
  d->home_ = root / "home";
  d->runtime_ = root / "run";
  // The data, config and cache paths are derived from home_, so home_ has to be set before this
  // loop.
  for (const auto& p : {d->home_, d->data_home(), d->config_home(), d->cache_home(), d->runtime_}) {
    fs::create_directories(p);
  }
  ::chmod(d->runtime_.c_str(), 0700);

  // Xvfb picks a free display and writes its number on descriptor 3.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return Fail("pipe failed");
  auto xvfb = spawn_process(Spawn{.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24",
                                           "-nolisten", "tcp", "-noreset"},
                                  .env = {{"PATH", base_path()}},
                                  .log = root / "xvfb.log",
                                  .fd3 = pipe_fds[1]});
  ::close(pipe_fds[1]);
  if (!xvfb) {
    ::close(pipe_fds[0]);
    return Fail(xvfb.error());
  }
  d->xvfb_ = *xvfb;
  std::string number;
  // This process has closed its own copy of the write end, so if Xvfb dies the pipe reports end of
  // file and the loop stops at once instead of waiting out the 20 s.
  pollfd pfd{pipe_fds[0], POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The number may come in pieces, and only the newline proves it whole. The short poll lets the
  // deadline be checked again about every 100 ms. A text of "12\n" becomes the display ":12".
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char c[16];
    const ssize_t n = ::read(pipe_fds[0], c, sizeof c);
    if (n <= 0) break;
    number.append(c, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (number.find('\n') == std::string::npos) return Fail("Xvfb did not start");
  d->display_ = ":" + number.substr(0, number.find('\n'));

  auto bus = PrivateBus::start();
  if (!bus) return Fail(bus.error());
  d->bus_ = std::move(*bus);
  auto keyring = PrivateKeyring::start(*d->bus_);
  if (!keyring) return Fail(keyring.error());
  d->keyring_ = std::move(*keyring);

  // Services the bus starts on demand (portals, the accessibility bus) live in this desktop's
  // HOME too, never in the machine's own.
  auto env = d->environment();
  std::vector<std::string> update{"dbus-update-activation-environment"};
  for (const auto& [k, v] : env) update.push_back(k + "=" + v);
  (void)run_tool(update, env);
  auto dunst = spawn_process(Spawn{.argv = {"dunst"}, .env = env, .log = root / "dunst.log"});
  if (!dunst) return Fail(dunst.error());
  d->dunst_ = *dunst;
  // A running process is not enough: a notification sent before dunst owns this name could miss
  // it.
  if (!d->bus_->wait_for_owner("org.freedesktop.Notifications", 10s)) {
    return Fail("dunst did not take org.freedesktop.Notifications");
  }
  return d;
}

// Clients stop before what they depend on: dunst uses both bus and display, and the keyring uses
// the bus.
Desktop::~Desktop() {
  stop_process(dunst_);
  keyring_.reset();
  bus_.reset();
  stop_process(xvfb_);
}

Environment Desktop::environment() const {
  return {
      {"PATH", base_path()},
      {"HOME", home_.string()},
      {"XDG_DATA_HOME", data_home().string()},
      {"XDG_CONFIG_HOME", config_home().string()},
      {"XDG_CACHE_HOME", cache_home().string()},
      {"XDG_RUNTIME_DIR", runtime_.string()},
      {"DISPLAY", display_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
      {"NO_AT_BRIDGE", "1"},
  };
}

std::optional<std::string> Desktop::secret(const std::string& service,
                                           const std::string& user) const {
  auto out = run_tool({"secret-tool", "lookup", "service", service, "user", user}, environment());
  // A missing secret and a failed lookup both come out as none.
  if (out.exit_code != 0) return std::nullopt;
  return out.text;
}

std::vector<std::string> Desktop::notifications() const {
  std::vector<std::string> shown;
  // Notifications on screen reach the history only once closed.
  (void)run_tool({"dunstctl", "close-all"}, environment());
  auto out = run_tool({"dunstctl", "history"}, environment());
  const json::Json history = json::parse_or_null(out.text);
  if (!history.is_object() || !history.contains("data") || !history["data"].is_array()) {
    return shown;
  }
  for (const auto& group : history["data"]) {
    if (!group.is_array()) continue;
    for (const auto& n : group) {
      // dunst wraps each field in an object with the text under "data". A missing or odd field
      // becomes an empty text, so an entry with only the summary "Done" gives "Done\n".
      auto text = [&](const char* key) -> std::string {
        if (!n.is_object() || !n.contains(key) || !n[key].is_object()) return "";
        const auto& v = n[key];
        return v.contains("data") && v["data"].is_string() ? v["data"].get<std::string>() : "";
      };
      shown.push_back(text("summary") + "\n" + text("body"));
    }
  }
  // dunst lists the newest first.
  return {shown.rbegin(), shown.rend()};
}

bool Desktop::window_visible(const std::string& title) const {
  // The title goes into a regular expression, anchored so that "Tavrel" does not match a window
  // called "Tavrel Setup".
  auto out =
      run_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, environment());
  return out.exit_code == 0 && !out.text.empty();
}

}  // namespace tavrel::test
