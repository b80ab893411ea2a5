#pragma once

// Ids the service hands out (job ids, computer ids, printer names) are short: a UUID is 36
// bytes, a printer name at most a few dozen. Each is kept in memory (cancel marks, the active
// jobs), written to files (journal, accounts) and sent back in paths, so one of any length
// from outside would grow all of them. An id longer than the bound is refused where it arrives.
//
// The other outside texts that reach a file of ours (a claim's token in the journal, an
// account's names and realtime settings in accounts.json) have bounds of their own below, so
// that those files always stay under the size their readers accept.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

// The longest file name the file systems we write to hold (NAME_MAX of ext4, btrfs, xfs and
// tmpfs; NTFS counts 255 UTF-16 units, which an ASCII name fills byte for byte).
inline constexpr std::size_t kFileNameMaxBytes = 255;

// Ids name files: spool files, journals, token files and their temporary and set-aside siblings.
// The longest fixed part around an id is the set-aside journal's, "journal-" + ".json.bad-"
// + a 19-digit time + "-100" (41 bytes), so any bound up to 214 keeps every such name within
// kFileNameMaxBytes; each name's builder checks its own at compile time (`id_name_fits`). 200
// is still more than five UUIDs, far above any id the service gives.
inline constexpr std::size_t kMaxOutsideIdBytes = 200;

// Whether a file name made of an id of the longest accepted length and `fixed_bytes` of our
// own fits the file system.
constexpr bool id_name_fits(std::size_t fixed_bytes) {
  return kMaxOutsideIdBytes + fixed_bytes <= kFileNameMaxBytes;
}

inline bool outside_id_fits(std::string_view id) {
  return id.size() <= kMaxOutsideIdBytes;
}

// The service's claim tokens are short random texts; even a signed token of several hundred
// bytes fits. Each claim's token stays in the journal for up to seven days after its job ends,
// which is what the journal's size arithmetic counts on (engine/journal/journal.cpp).
inline constexpr std::size_t kMaxClaimTokenBytes = 1024;

// An account's texts from outside that accounts.json keeps: its computer name (a typed one is
// cut to 40 characters, at most 160 bytes), its e-mail (at most 254 bytes by the mail
// standards) and its realtime settings (an address, a signed key of a few hundred bytes, a
// topic). accounts.json's size arithmetic counts on it (host/account_store.cpp).
inline constexpr std::size_t kMaxAccountTextBytes = 1024;

// The refusal of an over-long outside text, for a WARN line: its length only, never the text
// itself (it may be megabytes, or crafted to be read).
inline std::string outside_text_refused(std::string_view what, std::size_t bytes,
                                        std::size_t bound) {
  return std::string(what) + " of " + std::to_string(bytes) + " bytes refused (at most " +
         std::to_string(bound) + ")";
}

// The same for an over-long id.
inline std::string outside_id_refused(std::string_view what, std::size_t bytes) {
  return outside_text_refused(what, bytes, kMaxOutsideIdBytes);
}

// The refusal of many over-long ids (of one reply, of one connection), for one WARN line in
// place of one each: their count only.
inline std::string outside_ids_refused(std::string_view what, std::size_t count) {
  return std::to_string(count) + " " + std::string(what) + " refused (longer than " +
         std::to_string(kMaxOutsideIdBytes) + " bytes)";
}

}  // namespace tavrel
