#include "shell/gtk/instance_lock.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "common/files.hpp"
#include "common/folder_trust.hpp"
#include "shell/app_settings.hpp"

namespace tavrel::shell {

namespace {

using Clock = std::chrono::steady_clock;

// The one byte each side sends: the second start's request, the running instance's answer.
constexpr char kShow = 'S';
constexpr char kShown = 'K';

// Opening rounds of a lock file: one to replace a file others may hold, one for the fresh file,
// and two more for a file replaced by a process that does not take the folder's lock first.
constexpr int kLockRounds = 4;

constexpr auto kFolderLockPoll = std::chrono::milliseconds(5);

Failure<Error> errno_fail(const std::string& what) {
  return Fail(what + ": " + std::generic_category().message(errno));
}

// A socket's address. A path too long for `sun_path` (a deep data folder) is reached through
// its folder instead: the folder is opened here and named by /proc/self/fd/<n>, which stays
// short whatever the folder's path; the folder stays open as long as the address is in use.
struct SocketAddress {
  sockaddr_un addr{};
  FileHandle folder;
};

Result<SocketAddress> socket_address(const std::filesystem::path& path) {
  SocketAddress out;
  out.addr.sun_family = AF_UNIX;
  std::string text = path.native();
  if (text.size() >= sizeof out.addr.sun_path) {
    out.folder = FileHandle(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.folder.is_open()) return errno_fail("socket folder " + path.parent_path().string());
    text = "/proc/self/fd/" + std::to_string(out.folder.fd()) + "/" + path.filename().native();
    if (text.size() >= sizeof out.addr.sun_path) {
      return Fail("socket path too long: " + path.string());
    }
  }
  std::memcpy(out.addr.sun_path, text.c_str(), text.size() + 1);
  return out;
}

const sockaddr* as_sockaddr(const SocketAddress& address) {
  return reinterpret_cast<const sockaddr*>(&address.addr);
}

// Only a process of this user may signal, or be signalled by, an instance.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
         cred.uid == ::geteuid();
}

// The exclusive lock on `folder`, polled without blocking for at most `limit`.
Status lock_folder(int folder, const std::string& name, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (::flock(folder, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno_fail("cannot lock the folder of " + name);
    if (Clock::now() >= deadline) return Fail(name + ": another start keeps its folder locked");
    std::this_thread::sleep_for(kFolderLockPoll);
  }
  return {};
}

}  // namespace

Result<bool> InstanceLock::acquire(const std::filesystem::path& path, InstanceLock& into,
                                   std::chrono::milliseconds turn_limit) {
  const std::string name = "lock file " + path.string();
  // Two starts that both saw a file to replace would each lock a fresh file of their own and both
  // run: the user's starts take turns from the look at the file to its lock, and a start that
  // comes second finds the first's fresh file, locked. The folder is the user's own, so nobody
  // else can hold its lock; it goes when this returns.
  FileHandle folder(
      ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.is_open()) return errno_fail("cannot open the folder of " + name);
  if (Status turn = lock_folder(folder.fd(), name, turn_limit); !turn) return Fail(turn.error());
  // Each round opens what is at the path now; the file may be replaced between rounds.
  for (int round = 0; round < kLockRounds; ++round) {
    FileHandle file(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!file.is_open()) {
      if (errno == ELOOP) return Fail(name + " is a symbolic link");
      if (errno == EISDIR) return Fail(name + " is a folder");
      return errno_fail("cannot open " + name);
    }
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return errno_fail("cannot read " + name);
    if (!S_ISREG(st.st_mode)) return Fail(name + " is not a regular file");
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) {
      // Whoever opened the file while it was theirs or open to others keeps that descriptor
      // whatever its mode is now, and a shared lock through it would keep every start out. A
      // fresh file in its place has no such descriptor.
      if (Status fresh = write_atomic(path, ""); !fresh) {
        return Fail("cannot replace " + name + ": " + fresh.error().message());
      }
      continue;
    }
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return false;
      return errno_fail("cannot lock " + name);
    }
    // A start that replaced the file after it was opened here left this one to nobody: the lock
    // counts only on the file at the path.
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      continue;
    }
    if (into.fd_ >= 0) ::close(into.fd_);
    into.fd_ = file.release();
    return true;
  }
  return Fail(name + " keeps being replaced");
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<InstanceSignal>> InstanceSignal::listen(
    const std::filesystem::path& path, std::function<void()> on_second_start) {
  auto addr = socket_address(path);
  if (!addr) return Fail(addr.error());
  // A dead instance's socket is replaced; anything else at the path is not ours to remove.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail("not a socket: " + path.string());
    if (::unlink(path.c_str()) != 0) return errno_fail("unlink " + path.string());
  }
  std::unique_ptr<InstanceSignal> self(new InstanceSignal());
  self->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (self->fd_ < 0) return errno_fail("socket");
  if (::bind(self->fd_, as_sockaddr(*addr), sizeof addr->addr) != 0) {
    return errno_fail("bind " + path.string());
  }
  self->path_ = path;
  // The folder is the user's own already; the socket is too.
  if (::chmod(path.c_str(), 0600) != 0) return errno_fail("chmod " + path.string());
  if (::listen(self->fd_, 8) != 0) return errno_fail("listen");
  self->on_second_start_ = std::move(on_second_start);
  self->source_ = g_unix_fd_add(
      self->fd_, G_IO_IN,
      [](int fd, GIOCondition condition, gpointer data) -> gboolean {
        return InstanceSignal::on_readable(fd, condition, data);
      },
      self.get());
  return self;
}

int InstanceSignal::on_readable(int fd, unsigned, void* data) {
  auto* self = static_cast<InstanceSignal*>(data);
  // The listening socket is non-blocking: take what is waiting, then back to the loop.
  for (int taken = 0; taken < 8; ++taken) {
    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer < 0) break;
    if (same_user(peer)) {
      // The connection alone is the request; what it sent is drained so that closing does not
      // reset the connection under the answer.
      char request[16];
      (void)!::recv(peer, request, sizeof request, MSG_DONTWAIT);
      const char answer = kShown;
      (void)!::send(peer, &answer, 1, MSG_NOSIGNAL);
      ::close(peer);
      if (self->on_second_start_) self->on_second_start_();
    } else {
      ::close(peer);
    }
  }
  return G_SOURCE_CONTINUE;
}

InstanceSignal::~InstanceSignal() {
  if (source_ != 0) g_source_remove(source_);
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status signal_running_instance(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  auto addr = socket_address(path);
  if (!addr) return Fail(addr.error());
  const auto deadline = Clock::now() + limit;
  std::string last = "no running instance at " + path.string();
  while (true) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno_fail("socket");
    if (::connect(fd, as_sockaddr(*addr), sizeof addr->addr) == 0) {
      if (!same_user(fd)) {
        ::close(fd);
        return Fail("the instance at " + path.string() + " belongs to another user");
      }
      const char request = kShow;
      (void)!::send(fd, &request, 1, MSG_NOSIGNAL);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLIN, 0};
      char answer = 0;
      const bool answered = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) == 1 &&
                            ::recv(fd, &answer, 1, 0) == 1 && answer == kShown;
      ::close(fd);
      if (answered) return {};
      return Fail("the running instance did not answer");
    }
    last = std::string("connect ") + path.string() + ": " + std::generic_category().message(errno);
    ::close(fd);
    if (Clock::now() + std::chrono::milliseconds(50) > deadline) return Fail(last);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<std::string> runtime_dir_refusal(unsigned owner, unsigned mode, unsigned user) {
  if (owner != user) return "it belongs to another user";
  if ((mode & 07777) != 0700) return "its mode is not 0700";
  return std::nullopt;
}

Status check_runtime_dir(const std::filesystem::path& dir) {
  // Every part above it must be one that nobody else can change, as for the agent's own folders.
  auto folder = open_trusted_folder(dir, 1, false);
  if (!folder) return Fail("runtime " + folder.error().message());
  struct stat st {};
  if (::fstat(folder->fd(), &st) != 0) return errno_fail("runtime folder " + dir.string());
  if (auto refusal = runtime_dir_refusal(st.st_uid, st.st_mode, ::geteuid())) {
    return Fail("runtime folder " + dir.string() + ": " + *refusal);
  }
  return {};
}

std::filesystem::path instance_dir() {
  return std::filesystem::path(g_get_user_runtime_dir());
}

std::filesystem::path instance_lock_path() {
  return instance_dir() / (std::string(kIdentifier) + ".lock");
}

std::filesystem::path instance_socket_path() {
  return instance_dir() / (std::string(kIdentifier) + ".sock");
}

std::filesystem::path data_folder_lock_path(const std::filesystem::path& data_dir) {
  return data_dir / "agent.lock";
}

std::filesystem::path data_folder_socket_path(const std::filesystem::path& data_dir) {
  return data_dir / "agent.sock";
}

}  // namespace tavrel::shell
