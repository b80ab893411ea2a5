/*
 * Holds a file lock for as long as the InstanceLock lives; the kernel drops it when the process
 * ends, so a leftover file blocks nobody.
 */
#include "shell/instance_lock.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "shell/app_settings.hpp"

namespace tavrel::shell {

Result<bool> InstanceLock::acquire(const std::filesystem::path& path, InstanceLock& into) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(std::string(std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may change errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return Fail(std::string(std::strerror(err)));
  }
  // Reached only on success, so a failed attempt leaves the lock `into` already holds untouched.
  if (into.fd_ >= 0) ::close(into.fd_);
  into.fd_ = fd;
  return true;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path instance_lock_path() {
  return std::filesystem::path(g_get_user_runtime_dir()) / (std::string(kIdentifier) + ".lock");
}

}  // namespace tavrel::shell
