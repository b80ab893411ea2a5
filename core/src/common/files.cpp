#include "common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "common/write_fault.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

bool id_char(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

Error os_error(int err) {
  return Error(std::generic_category().message(err));
}

// The temporary sibling's name keeps the target's stem with "tmp" in place of its extension
// (accounts.json -> accounts.tmp), followed by a unique part: two writers of one target, or two
// targets that share a stem, never share a temporary file.
std::string temp_stem(const std::string& target_name) {
  std::string name = target_name;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) name.erase(dot);
  return name + std::string(kWriteAtomicTempSuffix.substr(0, kWriteAtomicTempSuffix.find('X')));
}

// mkostemp's exclusive create, in the folder `dir` rather than by path: the new file is 0600
// before any byte is in it, and its name is the stem with six random letters or digits.
int create_temporary(int dir, const std::string& stem, std::string& name) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    name = stem;
    for (unsigned char r : random) name.push_back(kLetters[r % kLetters.size()]);
    const int fd =
        ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Deletes the entries directly in `dir` that `wanted` picks (judged without following links).
// An entry that cannot be judged or deleted is passed over; only a failure to read the folder
// itself ends the walk.
template <class Wanted>
std::size_t remove_entries(const fs::path& dir, Wanted wanted) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* folder = ::fdopendir(fd);
  if (folder == nullptr) {
    ::close(fd);
    return 0;
  }
  const int dfd = ::dirfd(folder);
  std::size_t removed = 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): it races only on one stream, and this one is ours
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!wanted(name, st)) continue;
    if (::unlinkat(dfd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(folder);
  return removed;
}

}  // namespace

std::string sanitize_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (id_char(c)) out.push_back(c);
  }
  return out;
}

Status write_atomic(const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.parent_path();
  const char* dir = parent.empty() ? "." : parent.c_str();
  // Read access only serves the folder's flush; a folder that only lets us in still takes the
  // write.
  FileHandle folder(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) folder = FileHandle(::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open()) return Fail(os_error(errno));
  return write_atomic_at(folder.fd(), target.filename().string(), bytes);
}

Status write_atomic_at(int dir, const std::string& name, std::string_view bytes) {
  using test_hooks::write_fails_at;
  using test_hooks::WriteStep;
  std::string tmp;
  int fd = write_fails_at(WriteStep::Create) ? (errno = EACCES, -1)
                                             : create_temporary(dir, temp_stem(name), tmp);
  if (fd < 0) return Fail(os_error(errno));
  auto abandon = [&](int err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(os_error(err));
  };

  if (write_fails_at(WriteStep::Write)) return abandon(ENOSPC);
  if (auto s = write_all(fd, bytes); !s) {
    ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return s;
  }
  if (write_fails_at(WriteStep::Flush)) return abandon(EIO);
  if (::fsync(fd) != 0) return abandon(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(errno);
  if (write_fails_at(WriteStep::Rename)) return abandon(EACCES);
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return abandon(errno);
  // Once the rename has happened the new content is in place; a failure to flush the folder
  // cannot undo that, so it is not reported as a failed write.
  (void)::fsync(dir);
  return {};
}

namespace {

ReadRefusal refused(std::string reason) {
  return {ReadFailure::Unreadable, std::move(reason)};
}

ReadRefusal refused_os(int err) {
  return refused(std::generic_category().message(err));
}

// What a file that is not a regular one is, in the words of a line that refuses it.
std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// The whole of an opened file that must be regular and at most `max_bytes` long.
Result<std::string, ReadRefusal> read_opened(int fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(refused_os(errno));
  if (!S_ISREG(st.st_mode)) return Fail(refused(kind_of(st.st_mode)));
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return Fail(refused(too_large));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(refused_os(errno));
    if (n == 0) break;
    // The file may grow while it is read; the cap holds for what is read, not for the size.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return Fail(refused(too_large));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// What the link at `path` leads to, opened as a place only (O_PATH opens nothing for reading,
// so a device is not touched and a FIFO not waited for), when it is a regular file of this
// user's: another user's file is not taken for the user's own settings.
Result<FileHandle, ReadRefusal> open_link_target(const fs::path& path) {
  FileHandle target(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!target.is_open()) {
    if (errno == ENOENT) return Fail(refused("a link to nothing"));
    if (errno == ELOOP) return Fail(refused("a loop of links"));
    return Fail(refused_os(errno));
  }
  struct stat st {};
  if (::fstat(target.fd(), &st) != 0) return Fail(refused_os(errno));
  if (!S_ISREG(st.st_mode)) return Fail(refused("a link to " + kind_of(st.st_mode)));
  if (st.st_uid != ::geteuid()) return Fail(refused("a link to a file of another user"));
  return target;
}

std::string fd_path(const FileHandle& file) {
  return "/proc/self/fd/" + std::to_string(file.fd());
}

}  // namespace

Result<std::string, ReadFailure> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  auto read = read_own_file(path, max_bytes);
  if (!read) return Fail(read.error().failure);
  return std::move(read).value();
}

Result<std::optional<unsigned>> make_owner_only(const fs::path& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.is_open()) return Fail(std::error_code(errno, std::generic_category()).message());
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    return Fail(std::error_code(errno, std::generic_category()).message());
  }
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  const unsigned mode = st.st_mode & 07777;
  if (mode == 0600) return std::optional<unsigned>();
  if (::fchmod(file.fd(), 0600) != 0) {
    return Fail(std::error_code(errno, std::generic_category()).message());
  }
  return std::optional<unsigned>(mode);
}

std::optional<std::string> read_whole(const fs::path& path, std::size_t max_bytes) {
  auto read = read_regular_file(path, max_bytes);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileHandle> create_fresh_file(const fs::path& path) {
  // unlink removes a link or a FIFO itself and never a folder; what it cannot remove makes the
  // exclusive create below fail.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
    return Fail(os_error(errno));
  }
  FileHandle file(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file.is_open()) return Fail(os_error(errno));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return Fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  return file;
}

std::size_t remove_folder_files(const fs::path& dir) {
  return remove_entries(
      dir, [](std::string_view, const struct stat& st) { return !S_ISDIR(st.st_mode); });
}

bool is_write_atomic_temporary(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kUnique = 6;  // mkostemp's XXXXXX
  if (name.size() < 1 + kMark.size() + kUnique) return false;
  const std::size_t at = name.size() - kUnique - kMark.size();
  if (name.substr(at, kMark.size()) != kMark) return false;
  for (char c : name.substr(at + kMark.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
      return false;
    }
  }
  return true;
}

std::size_t remove_stale_temporaries(const fs::path& dir) {
  return remove_entries(dir, [](std::string_view name, const struct stat& st) {
    return S_ISREG(st.st_mode) && is_write_atomic_temporary(name);
  });
}

Result<std::string, ReadRefusal> read_own_file(const fs::path& path, std::size_t max_bytes) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.is_open()) {
    const int err = errno;
    if (err == ENOENT) return Fail(ReadRefusal{ReadFailure::Missing, "missing"});
    // A socket cannot be opened at all; say what it is rather than the system's text.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return Fail(refused(kind_of(st.st_mode)));
    }
    return Fail(refused_os(err));
  }
  return read_opened(file.fd(), max_bytes);
}

Result<std::string, ReadRefusal> read_user_file(const fs::path& path, std::size_t max_bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(ReadRefusal{ReadFailure::Missing, "missing"});
    return Fail(refused_os(errno));
  }
  // Made a link after this look, it is refused by read_own_file as a link.
  if (!S_ISLNK(st.st_mode)) return read_own_file(path, max_bytes);
  auto target = open_link_target(path);
  if (!target) return Fail(std::move(target).error());
  // The file judged above, opened for reading through its descriptor: a link changed meanwhile
  // cannot put another file in its place.
  FileHandle file(::open(fd_path(*target).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.is_open()) return Fail(refused_os(errno));
  return read_opened(file.fd(), max_bytes);
}

Result<fs::path, ReadRefusal> user_file_write_target(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    return Fail(refused_os(errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail(refused(kind_of(st.st_mode)));
  if (!S_ISLNK(st.st_mode)) return path;
  auto target = open_link_target(path);
  if (!target) return Fail(std::move(target).error());
  std::error_code ec;
  fs::path real = fs::read_symlink(fd_path(*target), ec);
  if (ec) return Fail(refused(ec.message()));
  return real;
}

}  // namespace tavrel
