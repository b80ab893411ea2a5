/*
 * Clears the given folder through remove_folder_files and logs only a non-zero count; a job file
 * already waiting there would go too.
 */
#include "engine/stale_spool.hpp"

#include "common/files.hpp"
#include "common/log.hpp"

namespace tavrel::engine {

std::size_t remove_stale_spool_files(const std::filesystem::path& dir) {
  const std::size_t removed = remove_folder_files(dir);
  if (removed > 0) {
    log::get(log::kEngine)->info("removed {} stale temporary print files", removed);
  }
  return removed;
}

}  // namespace tavrel::engine
