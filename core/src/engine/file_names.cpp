#include "engine/file_names.hpp"

#include <string>

#include "common/files.hpp"

namespace tavrel::engine {

namespace fs = std::filesystem;

fs::path spool_file_path(const fs::path& dir, std::string_view job_id) {
  return dir / ("job-" + sanitize_id(job_id) + ".pdf");
}

fs::path journal_path(const fs::path& data_dir, std::string_view computer_id) {
  return data_dir / ("journal-" + sanitize_id(computer_id) + ".json");
}

}  // namespace tavrel::engine
