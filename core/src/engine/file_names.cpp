#include "engine/file_names.hpp"

#include <string>

#include "common/files.hpp"
#include "common/outside_id.hpp"

namespace tavrel::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSpoolPrefix = "job-";
constexpr std::string_view kSpoolExtension = ".pdf";
constexpr std::string_view kJournalPrefix = "journal-";
constexpr std::string_view kJournalExtension = ".json";

// A sanitized id is never longer than the id, so an id of the longest accepted length gives the
// longest names. A spool file may carry "_{n}" before its extension (pick_spool_name; n a
// 64-bit count); a journal has write_atomic's temporary sibling and, when unreadable,
// "<name>.bad-{unix seconds}" with "-{n}" up to "-100" (journal.cpp).
constexpr std::size_t kCountDigits = 20;
constexpr std::size_t kSecondsDigits = 19;
static_assert(id_name_fits(kSpoolPrefix.size() + 1 + kCountDigits + kSpoolExtension.size()));
static_assert(id_name_fits(kJournalPrefix.size() + kWriteAtomicTempSuffix.size()));
static_assert(id_name_fits(kJournalPrefix.size() + kJournalExtension.size() +
                           std::string_view(".bad-").size() + kSecondsDigits +
                           std::string_view("-100").size()));

}  // namespace

fs::path spool_file_path(const fs::path& dir, std::string_view job_id) {
  return dir / (std::string(kSpoolPrefix) + sanitize_id(job_id) + std::string(kSpoolExtension));
}

fs::path journal_path(const fs::path& data_dir, std::string_view computer_id) {
  return data_dir /
         (std::string(kJournalPrefix) + sanitize_id(computer_id) + std::string(kJournalExtension));
}

}  // namespace tavrel::engine
