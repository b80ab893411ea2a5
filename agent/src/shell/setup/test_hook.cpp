/*
 * Lets a local client drive the agent through a Unix socket, with one JSON answer line for each
 * JSON call line. A detached thread accepts connections and gives each its own thread, which reads
 * lines, posts each call to the main thread and blocks until the command settles. Calls on one
 * connection are therefore answered in order, while separate connections do not hold each other
 * up.
 */
#include "shell/setup/test_hook.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "json/json.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/gtk/main_thread.hpp"
#include "state/commands.hpp"

namespace tavrel::shell {

namespace {

// send may take only part of the text, so the loop goes on from done. MSG_NOSIGNAL turns a closed
// peer into an error return instead of a SIGPIPE, which by default ends the process.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One call: dispatched on the main thread, as the page's calls are, and answered when the
// command settles (which may be long for the pairing commands; each connection waits alone).
std::string dispatch(const agent::SharedPtr& shared, const agent::AppPtr& app,
                     const std::string& line) {
  const json::Json call = json::parse_or_null(line);
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    return json::write(json::Json{{"err", "expected {\"cmd\": name, \"args\": {...}}"}});
  }
  const std::string cmd = call["cmd"].get<std::string>();
  std::optional<json::Json> args;
  if (call.contains("args") && !call["args"].is_null()) args = call["args"];

  auto settled = std::make_shared<std::promise<std::string>>();
  // Setting a promise twice throws, so the reply and the unhandled path share this flag and only
  // the first of them counts.
  auto once = std::make_shared<std::once_flag>();
  agent::CommandReply reply = [settled, once](agent::CommandOutcome outcome) {
    std::call_once(*once, [&] { settled->set_value(reply_envelope(outcome)); });
  };
  auto answer = settled->get_future();
  run_on_main([shared, app, cmd, args, reply, settled, once] {
    if (!agent::invoke_handler(shared, app, cmd, args, reply)) {
      std::call_once(*once, [&] {
        settled->set_value(json::write(json::Json{{"unhandled", cmd}}));
      });
    }
  });
  // Waits without a time limit, so a command that was accepted must call its reply in the end. The
  // main thread must not wait here, as it has to run the posted call.
  return answer.get();
}

// Owns fd and closes it on both ways out. pending keeps an incomplete line for the next read; an
// unterminated rest at the end of the stream is dropped.
void serve_connection(const agent::SharedPtr& shared, const agent::AppPtr& app, int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!write_all(fd, dispatch(shared, app, line) + "\n")) {
        ::close(fd);
        return;
      }
    }
  }
  ::close(fd);
}

}  // namespace

std::optional<std::chrono::milliseconds> test_release_delay() {
  const char* text = std::getenv("TAVREL_TEST_RELEASE_DELAY_MS");
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  // "1500" gives 1500 ms, while "1500ms" stops at the "m" and, like "-1", gives nothing.
  if (*end != '\0' || ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

void start_test_hook(agent::SharedPtr shared, agent::AppPtr app) {
  const char* path = std::getenv("TAVREL_TEST_HOOK");
  if (path == nullptr || *path == '\0') return;
  auto logger = log::get("tavrel_agent::test_hook");
  sockaddr_un address{};
  // A path of exactly the array's size is refused too, since the terminating zero needs a place.
  if (std::strlen(path) >= sizeof address.sun_path) {
    logger->error("test hook: socket path too long");
    return;
  }
  // A socket left by a killed run of the program is replaced; nothing else at that path is.
  struct stat st {};
  // lstat does not follow links, so a link to a socket stays in place and bind then fails.
  if (::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path);

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  // The mask applies to the whole process, so it is put back as soon as bind has created the
  // socket file.
  const mode_t old_mask = ::umask(0077);  // only this user may drive the program
  const bool bound = listener >= 0 && ::bind(listener, reinterpret_cast<const sockaddr*>(&address),
                                             sizeof address) == 0;
  ::umask(old_mask);
  if (!bound || ::listen(listener, 8) != 0) {
    logger->error("test hook: cannot listen on {}: {}", path,
                  std::generic_category().message(errno));
    if (listener >= 0) ::close(listener);
    return;
  }
  logger->info("test hook listening on {}", path);
  std::thread([shared = std::move(shared), app = std::move(app), listener] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted call or a client that gave up early is no reason to stop; another error
        // ends the accepting thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(serve_connection, shared, app, fd).detach();
    }
  }).detach();
}

}  // namespace tavrel::shell
