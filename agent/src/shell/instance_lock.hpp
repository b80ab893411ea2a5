#pragma once

// The single-instance guard's stand-in when there is no session bus: a per-user lock file.

#include <filesystem>

#include "common/result.hpp"

namespace tavrel::shell {

class InstanceLock {
 public:
  // Takes the lock on `path`, created 0600; false when another process holds it.
  static Result<bool> acquire(const std::filesystem::path& path, InstanceLock& into);
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_ = -1;
};

// <runtime dir>/<identifier>.lock, with $XDG_RUNTIME_DIR (else GLib's fallback).
std::filesystem::path instance_lock_path();

}  // namespace tavrel::shell
