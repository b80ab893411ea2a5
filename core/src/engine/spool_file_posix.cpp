/*
 * Opens a job file and reads it through its descriptor, so that later renames cannot swap the
 * contents. open goes through adopt, which checks the type and size on the descriptor itself, not
 * on the path. The reader then owns the descriptor and closes it once.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "engine/spool_file.hpp"

namespace tavrel::engine {
namespace {

Error errno_error(const char* what) {
  return Error(std::string(what) + ": " + std::generic_category().message(errno));
}

}  // namespace

Result<SpoolFileReader> SpoolFileReader::open(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; adopt then refuses it by type.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.is_open()) return Fail(errno_error("cannot open the job file"));
  return adopt(std::move(file));
}

Result<SpoolFileReader> SpoolFileReader::adopt(FileHandle file) {
  // From here the raw descriptor has no owner, so each failure path must close it.
  const int fd = file.release();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is built before close, which may overwrite errno.
    Error e = errno_error("cannot read the job file's size");
    ::close(fd);
    return Fail(std::move(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("the job file is not a regular file");
  }
  return SpoolFileReader(fd, static_cast<std::uint64_t>(st.st_size));
}

// The source is left with -1, which its destructor skips, so the descriptor is not closed twice.
SpoolFileReader::SpoolFileReader(SpoolFileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

SpoolFileReader& SpoolFileReader::operator=(SpoolFileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

SpoolFileReader::~SpoolFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path SpoolFileReader::print_path() const {
  // The descriptor's own entry: opening it opens the inode behind the descriptor, not a name.
  return "/proc/self/fd/" + std::to_string(fd_);
}

Result<std::size_t> SpoolFileReader::read_at(std::uint64_t offset, char* buffer,
                                             std::size_t n) const {
  for (;;) {
    // pread takes its own offset and leaves the descriptor's position alone; it may return fewer
    // than n bytes.
    const ssize_t got = ::pread(fd_, buffer, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Fail(errno_error("cannot read the job file"));
  }
}

}  // namespace tavrel::engine
