#pragma once

// File names built from backend ids, and the crash-safe whole-file write shared by the account
// store, the token files and the job journals.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavrel {

// Keeps only '-', ASCII digits and ASCII letters, in order; everything else is dropped (not
// replaced), so nothing an id carries (separators, dots, non-ASCII) can reach a path.
std::string sanitize_id(std::string_view id);

// <dir>/job-{sanitized job id}.pdf
std::filesystem::path spool_file_path(const std::filesystem::path& dir, std::string_view job_id);
// Deletes the job's spool file; a missing file or any other failure is ignored.
void remove_spool_file(const std::filesystem::path& dir, std::string_view job_id);
// <data_dir>/.device_token-{sanitized computer id}
std::filesystem::path device_token_path(const std::filesystem::path& data_dir,
                                        std::string_view computer_id);
// <data_dir>/journal-{sanitized computer id}.json
std::filesystem::path journal_path(const std::filesystem::path& data_dir,
                                   std::string_view computer_id);

// Replaces `target` with `bytes` so that a reader (or a crash) sees either the old content or
// the new, never a mix: a uniquely named sibling is created with mode 0600, written, flushed to
// disk and renamed over the target, then the folder is flushed. On failure the target keeps its
// old content, the temporary file is removed and the error is the file system's own text.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The name the user typed, trimmed of white space at both ends and cut to its first 40 Unicode
// scalar values; none when nothing is left.
std::optional<std::string> clip_computer_name(const std::optional<std::string>& name);

// The bytes of a regular file; none when it is missing, not a regular file or unreadable.
std::optional<std::string> read_whole(const std::filesystem::path& path);

// Creates the folder and any missing parents with mode 0700; an existing folder is left as it is.
Status ensure_private_dir(const std::filesystem::path& dir);

namespace test_hooks {

// The steps of write_atomic, in order.
enum class WriteStep { Create, Write, Flush, Rename };

// While one lives, every write_atomic in the process fails at `step` as the file system would
// (the disk full, a rename refused), so tests can prove that a failed save keeps the old file.
class WriteAtomicFault {
 public:
  explicit WriteAtomicFault(WriteStep step);
  ~WriteAtomicFault();
  WriteAtomicFault(const WriteAtomicFault&) = delete;
  WriteAtomicFault& operator=(const WriteAtomicFault&) = delete;
};

}  // namespace test_hooks

}  // namespace tavrel
