#pragma once

// Read access to a downloaded job file that never follows a symbolic link and refuses anything
// but a regular file: the spool folder is writable by the user, so whatever sits at the job's
// path must not lead the checks (and the print) to another file.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/files.hpp"
#include "common/result.hpp"

namespace tavrel::engine {

class SpoolFileReader {
 public:
  // Fails when the path is missing, is a symbolic link or is not a regular file.
  static Result<SpoolFileReader> open(const std::filesystem::path& path);
  // Reads a file that is already open (the download's own); fails when it is not regular.
  static Result<SpoolFileReader> adopt(FileHandle file);

  SpoolFileReader(SpoolFileReader&& other) noexcept;
  SpoolFileReader& operator=(SpoolFileReader&& other) noexcept;
  SpoolFileReader(const SpoolFileReader&) = delete;
  SpoolFileReader& operator=(const SpoolFileReader&) = delete;
  ~SpoolFileReader();

  // The size of the opened file, taken when it was opened.
  std::uint64_t size() const { return size_; }
  // Reads up to `n` bytes at `offset`; 0 means the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t n) const;
  // A name under which a printer back end opens this very file, whatever has happened to its
  // name in the spool folder since; valid while the reader lives.
  std::filesystem::path print_path() const;

 private:
  SpoolFileReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace tavrel::engine
