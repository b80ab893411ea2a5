#pragma once

// The names of an engine's files: its spool files and its account's journal. Ids are sanitized
// (sanitize_id), so nothing a backend id carries can reach a path.

#include <filesystem>
#include <string_view>

namespace tavrel::engine {

// <dir>/job-{sanitized job id}.pdf
std::filesystem::path spool_file_path(const std::filesystem::path& dir, std::string_view job_id);
// <data_dir>/journal-{sanitized computer id}.json
std::filesystem::path journal_path(const std::filesystem::path& data_dir,
                                   std::string_view computer_id);

}  // namespace tavrel::engine
