// The job journal as an engine loads it after a crash: any file text gives entries or an
// empty journal, what loads writes back to the same entries, and the purge at load drops
// only done and reported entries older than the retention period.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "engine/journal/journal.hpp"
#include "fuzz_check.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace engine = tavrel::engine;
using tavrel::test::fuzz_require;

namespace {

constexpr std::int64_t kNow = 1'700'000'000;

fs::path g_dir;

bool purged(const engine::Entry& entry, std::int64_t now) {
  const auto* done = entry.phase.get_if<engine::Phase::Done>();
  const std::int64_t cutoff =
      now > engine::kJournalRetentionSeconds ? now - engine::kJournalRetentionSeconds : 0;
  return done != nullptr && done->reported && entry.updated_at < static_cast<std::uint64_t>(cutoff);
}

void check_purge(const engine::JournalEntries& loaded, std::int64_t now) {
  engine::JournalEntries kept = loaded;
  engine::purge_reported(kept, now);
  for (const auto& [id, entry] : loaded) {
    fuzz_require(kept.contains(id) != purged(entry, now),
                 "the purge drops exactly the old done and reported entries");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Removed at exit, with the other statics.
  static const tavrel::test::TempDir dir("tavrel-fuzz-journal", "/tmp");
  g_dir = dir.path();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavrel::test::fuzz_text(data, size);
  auto parsed = engine::parse_journal(text);

  if (parsed) {
    const std::string written = engine::write_journal(*parsed);
    auto reread = engine::parse_journal(written);
    fuzz_require(reread.ok(), "a written journal reads back");
    fuzz_require(*reread == *parsed, "a written journal reads back to the same entries");
    fuzz_require(engine::write_journal(*reread) == written, "writing is stable");

    for (std::int64_t now :
         {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
          engine::kJournalRetentionSeconds, kNow, std::numeric_limits<std::int64_t>::max()}) {
      check_purge(*parsed, now);
    }
  }

  // The load itself, from a file, with its purge and its setting aside of a bad file.
  const fs::path path = g_dir / "journal-fuzz.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto journal = engine::Journal::load(path, [] { return kNow; });
  if (parsed) {
    engine::JournalEntries expected = *parsed;
    engine::purge_reported(expected, kNow);
    fuzz_require(journal.entries() == expected, "the load gives the parsed entries, purged");
  } else {
    fuzz_require(journal.entries().empty(), "a bad file loads as an empty journal");
  }
  // The same text behind a link at the journal's name is never read: the link is moved aside
  // as it is and the journal starts empty, whatever the text would have given.
  const fs::path linked = g_dir / "journal-linked.json";
  std::error_code link_ec;
  fs::create_symlink(path, linked, link_ec);
  fuzz_require(!link_ec, "the link can be planted");
  auto through_link = engine::Journal::load(linked, [] { return kNow; });
  fuzz_require(through_link.entries().empty(), "a journal behind a link loads empty");
  fuzz_require(!fs::exists(fs::symlink_status(linked)), "the link is moved aside");
  fuzz_require(fs::is_regular_file(fs::symlink_status(path)) || !parsed,
               "the linked file is left where it is");

  // A bad file is kept under a new name each time; left there, they would pile up and slow
  // every later load's search for a free name.
  std::error_code ignored;
  for (const auto& file : fs::directory_iterator(g_dir, ignored)) fs::remove(file.path(), ignored);
  return 0;
}
