#pragma once

// Ids the service hands out (job ids, computer ids, printer names) are short: a UUID is 36
// bytes, a printer name at most a few dozen. Each is kept in memory (cancel marks, the active
// jobs), written to files (journal, accounts) and sent back in paths, so one of any length
// from outside would grow all of them. An id longer than the bound is refused where it arrives.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

// Seven UUIDs' worth: far above any id the service gives, far below what would cost memory.
inline constexpr std::size_t kMaxOutsideIdBytes = 256;

inline bool outside_id_fits(std::string_view id) {
  return id.size() <= kMaxOutsideIdBytes;
}

// The refusal of an over-long id, for a WARN line: its length only, never the id itself (it may
// be megabytes, or crafted to be read).
inline std::string outside_id_refused(std::string_view what, std::size_t bytes) {
  return std::string(what) + " of " + std::to_string(bytes) + " bytes refused (at most " +
         std::to_string(kMaxOutsideIdBytes) + ")";
}

}  // namespace tavrel
