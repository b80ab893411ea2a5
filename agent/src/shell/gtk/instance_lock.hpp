#pragma once

// The single-instance guard's stand-in when there is no session bus: a per-user lock file, and
// beside it a Unix socket on which the running instance hears a second start. The same pair in
// the data folder keeps one agent per data folder whatever the desktop session.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace tavrel::shell {

// How long a start waits for another to let go of the lock file's folder. Another start holds
// it only for a few calls; a holder that keeps it this long is stuck, and waiting on would only
// hang this start.
inline constexpr std::chrono::milliseconds kLockTurnLimit = std::chrono::seconds(2);

class InstanceLock {
 public:
  // Takes the lock on `path`, created 0600, opened without following a link and without waiting;
  // false when another process holds it. An existing file that is not this user's with mode 0600
  // is first replaced by a fresh one (made exclusively beside it and renamed over it): whoever
  // opened the old one while others could keeps a descriptor of a file nobody locks. The user's
  // starts take turns from the look at the file to its lock, each holding an exclusive lock on
  // the file's folder (waited for at most `turn_limit`), so that a start never replaces a fresh
  // file that another has just locked. An error when the path holds anything but a regular file
  // (a folder, a link), or the lock cannot be taken: never a reason to go on as the first
  // instance.
  static Result<bool> acquire(const std::filesystem::path& path, InstanceLock& into,
                              std::chrono::milliseconds turn_limit = kLockTurnLimit);
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_ = -1;
};

// The running instance's ear: a socket at `path`, owner-only, watched on the main loop. Every
// connection from a process of the same user is one second start: `on_second_start` runs on the
// main thread and the caller gets a one-byte answer. Only the holder of the lock may listen, so
// whatever a dead instance left at `path` is replaced.
class InstanceSignal {
 public:
  static Result<std::unique_ptr<InstanceSignal>> listen(const std::filesystem::path& path,
                                                        std::function<void()> on_second_start);
  ~InstanceSignal();
  InstanceSignal(const InstanceSignal&) = delete;
  InstanceSignal& operator=(const InstanceSignal&) = delete;

 private:
  InstanceSignal() = default;
  static int on_readable(int fd, unsigned condition, void* self);

  std::filesystem::path path_;
  std::function<void()> on_second_start_;
  int fd_ = -1;
  unsigned source_ = 0;
};

// The second start's side: asks the instance listening at `path` to show itself and waits for
// its answer, all within `limit` (the first instance may hold the lock a moment before it
// listens). Fails when no instance of this user answered.
Status signal_running_instance(const std::filesystem::path& path, std::chrono::milliseconds limit);

// Why a folder may not hold the runtime lock and socket: none when it is this user's own with
// mode 0700, so that no other user can hold the lock or stand in for the socket.
std::optional<std::string> runtime_dir_refusal(unsigned owner, unsigned mode, unsigned user);
// runtime_dir_refusal of `dir`, reached as open_trusted_folder reaches the agent's own folder
// (nothing made): a part above it that others can change refuses it too.
Status check_runtime_dir(const std::filesystem::path& dir);

// <runtime dir>/<identifier>.lock and .sock, with $XDG_RUNTIME_DIR (else GLib's fallback).
std::filesystem::path instance_dir();
std::filesystem::path instance_lock_path();
std::filesystem::path instance_socket_path();

// <data folder>/agent.lock and agent.sock.
std::filesystem::path data_folder_lock_path(const std::filesystem::path& data_dir);
std::filesystem::path data_folder_socket_path(const std::filesystem::path& data_dir);

}  // namespace tavrel::shell
