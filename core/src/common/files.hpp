#pragma once

// General file work: ids made safe for file names, the crash-safe whole-file write shared by the
// account store, the token files and the job journals, bounded reads, the sweeps of a folder.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavrel {

// Keeps only '-', ASCII digits and ASCII letters, in order; everything else is dropped (not
// replaced), so nothing an id carries (separators, dots, non-ASCII) can reach a path.
std::string sanitize_id(std::string_view id);

// Replaces `target` with `bytes` so that a reader (or a crash) sees either the old content or
// the new, never a mix: a uniquely named sibling is created with mode 0600, written, flushed to
// disk and renamed over the target, then the folder is flushed. On failure the target keeps its
// old content, the temporary file is removed and the error is the file system's own text.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);
// What write_atomic puts after the target's stem for its temporary sibling's name (six random
// letters or digits fill the X's): the name's builders count it against the file system's name
// length.
inline constexpr std::string_view kWriteAtomicTempSuffix = ".tmp-XXXXXX";
// write_atomic of the file `name` in the open folder `dir`: the folder is not looked up by path
// again, so nothing renamed after it was opened can lead the write elsewhere.
Status write_atomic_at(int dir, const std::string& name, std::string_view bytes);

// The largest file of ours (accounts, configuration, token, journal) that is read whole.
inline constexpr std::size_t kSmallFileMaxBytes = 16u << 20;

enum class ReadFailure {
  Missing,     // nothing at the path
  Unreadable,  // a link, a FIFO, a folder or any other non-regular file, too large, a read error
};

// The bytes of one of our files. It is opened without following a link and without waiting (a
// FIFO planted at the path can neither block nor feed the reader), must be a regular file and
// at most `max_bytes` long.
Result<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes = kSmallFileMaxBytes);
// read_regular_file with every failure as none.
std::optional<std::string> read_whole(const std::filesystem::path& path,
                                      std::size_t max_bytes = kSmallFileMaxBytes);

// Why a file was not read, for the line that says so: what is at the path ("a folder", "a
// FIFO", "a link", "a link to a file of another user", "larger than N bytes") or the system's
// text of a failed read.
struct ReadRefusal {
  ReadFailure failure = ReadFailure::Unreadable;
  std::string reason;
};

// read_regular_file, saying why it refused.
Result<std::string, ReadRefusal> read_own_file(const std::filesystem::path& path,
                                               std::size_t max_bytes = kSmallFileMaxBytes);

// A file the user edits and may keep as a link (a dotfile manager's): read as read_own_file
// does, except that a link is followed when what it leads to is a regular file of this user's.
// Nothing a link leads to is opened for reading before it is judged (no device is touched, no
// FIFO waited for).
Result<std::string, ReadRefusal> read_user_file(const std::filesystem::path& path,
                                                std::size_t max_bytes = kSmallFileMaxBytes);

// Where a new version of a file the user edits goes, so that write_atomic keeps the user's
// link: the file a link leads to when read_user_file would follow it, else the path itself
// (nothing there, or a file write_atomic replaces). A folder at the path, or a link to anything
// else, is refused with what it is, in read_user_file's words.
Result<std::filesystem::path, ReadRefusal> user_file_write_target(
    const std::filesystem::path& path);

// Sets a regular file of ours to mode 0600 when it has another, through the opened file (no
// link followed, no wait): the mode it had, none when it was 0600 already.
Result<std::optional<unsigned>> make_owner_only(const std::filesystem::path& path);

// An open file descriptor, closed with the object.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Makes `path` a new empty file of ours, opened for reading and writing: whatever is there (a
// file, a link, a FIFO; never a folder) is removed first, then the file is created exclusively
// with mode 0600, without following a link and without waiting, and checked to be regular.
Result<FileHandle> create_fresh_file(const std::filesystem::path& path);

// Deletes every entry directly in `dir` that is not a folder: files, links of every kind (the
// link, never what it leads to), FIFOs. The folder is opened without following a link and its
// entries are judged and deleted through it, so a link put in its place is never listed. An entry
// that cannot be judged or deleted is passed over. The count of the deletions that succeeded; 0
// when the folder cannot be listed.
std::size_t remove_folder_files(const std::filesystem::path& dir);

// Whether a file name is one of write_atomic's temporary siblings ("<stem>.tmp-XXXXXX").
bool is_write_atomic_temporary(std::string_view name);
// Deletes the regular files directly in `dir` that write_atomic left behind when it was killed
// between creating its temporary sibling and renaming it. Only for a folder whose writers are
// all stopped. The count of the files deleted.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir);

}  // namespace tavrel
