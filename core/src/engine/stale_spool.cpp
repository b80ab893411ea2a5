#include "engine/stale_spool.hpp"

#include <system_error>

#include "common/log.hpp"

namespace tavrel::engine {

std::size_t remove_stale_spool_files(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (const fs::directory_iterator end; it != end;) {
    // symlink_status: a link is judged as itself, so its target is never reached.
    std::error_code type_ec;
    const auto type = it->symlink_status(type_ec);
    if (!type_ec && fs::is_regular_file(type)) {
      std::error_code remove_ec;
      if (fs::remove(it->path(), remove_ec) && !remove_ec) ++removed;
    }
    it.increment(ec);
    if (ec) break;
  }
  if (removed > 0) {
    log::get(log::kEngine)->info("removed {} stale temporary print files", removed);
  }
  return removed;
}

}  // namespace tavrel::engine
