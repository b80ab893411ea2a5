#pragma once

// The checks a downloaded job file must pass before it may be printed: its size, the "%PDF-"
// signature and its SHA-256 digest.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavrel::engine {

enum class FileVerdict {
  Ok,
  Invalid,  // size, opening, length or signature: reported "file_invalid"
  Corrupt,  // digest differs: reported "file_corrupt"
};

// An absent or zero expected size means the backend did not give one.
bool size_matches(std::optional<std::uint64_t> expected, std::uint64_t actual);
// `head` is what could be read of the first five bytes.
bool has_pdf_signature(std::string_view head);
// Hex digests compare without regard to ASCII letter case; texts of other lengths never match.
bool digest_matches(std::string_view computed_hex, std::string_view expected_hex);

class SpoolFileReader;

// Runs the checks in order on the open file. An error means the file could not be read for its
// digest (the run then ends without a report); every other problem is a verdict.
Result<FileVerdict> check_spool_file(const SpoolFileReader& file,
                                     std::optional<std::uint64_t> expected_size,
                                     const std::optional<std::string>& expected_sha256);
// The same for the file at `path`, opened without following a link.
Result<FileVerdict> check_spool_file(const std::filesystem::path& path,
                                     std::optional<std::uint64_t> expected_size,
                                     const std::optional<std::string>& expected_sha256);

}  // namespace tavrel::engine
