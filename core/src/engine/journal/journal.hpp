#pragma once

// An engine's durable memory of the jobs it holds: per job id the last phase reached on this
// computer, so that after a crash no job is printed twice, a spooled job is watched again and
// every final report still owed reaches the backend. The whole file is rewritten atomically on
// every change; the map in memory is the working copy.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/mutex.hpp"
#include "common/result.hpp"
#include "json/json.hpp"

namespace tavrel::engine {

// The last phase a job reached. Phases only move forward: claimed -> submitting -> submitted ->
// done (not reported) -> done (reported).
struct Phase {
  struct Claimed {
    friend bool operator==(const Claimed&, const Claimed&) = default;
  };
  struct Submitting {
    friend bool operator==(const Submitting&, const Submitting&) = default;
  };
  struct Submitted {
    std::string os_job_id;  // the spooler's job id as the printer back end returned it
    friend bool operator==(const Submitted&, const Submitted&) = default;
  };
  struct Done {
    std::string status;     // "completed", "failed", "cancelled", "uncertain"
    bool reported = false;  // the backend accepted, or definitively rejected, the final report
    friend bool operator==(const Done&, const Done&) = default;
  };
  using Value = std::variant<Claimed, Submitting, Submitted, Done>;

  Value value;

  static Phase claimed() { return {Claimed{}}; }
  static Phase submitting() { return {Submitting{}}; }
  static Phase submitted(std::string os_job_id) { return {Submitted{std::move(os_job_id)}}; }
  static Phase done(std::string status, bool reported = false) {
    return {Done{std::move(status), reported}};
  }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  // "claimed", "submitting", "submitted" or "done".
  const char* tag() const;

  friend bool operator==(const Phase&, const Phase&) = default;
};

struct Entry {
  std::string job_id;
  std::string claim_token;
  std::string printer;  // empty when the job names none
  Phase phase;
  std::uint64_t updated_at = 0;  // wall-clock seconds since 1970
  json::Json detail;             // {} before the final report, then that report's detail
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Ordered by the bytes of the job id (std::string compares its chars as unsigned).
using JournalEntries = std::map<std::string, Entry, std::less<>>;

// Wall-clock seconds since 1970, negative before it (a clock set wrong); injectable for tests.
using WallClock = std::function<std::int64_t()>;
std::int64_t system_wall_seconds();

// Done and reported entries older than this are dropped at load.
inline constexpr std::int64_t kJournalRetentionSeconds = 604'800;

// A state of the journal as its file must hold it, numbered in the order of the changes: a
// later number holds every change of the earlier ones.
struct JournalText {
  std::uint64_t sequence = 0;
  std::string text;
};

// The journal's file, shared by the journal and every write still in flight. Writes are made
// one at a time under a lock that only writers take, so the journal's own lock is never held
// across the disk.
class JournalFile {
 public:
  explicit JournalFile(std::filesystem::path path) : path_(std::move(path)) {}
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  // Blocks. Writes the state unless a later one is on disk already, which holds this change
  // too (then success); a write that fails leaves the file as it was.
  Status write(const JournalText& state);
  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  // The number of the last state written; held across each write.
  Mutex<std::uint64_t> written_;
};

class Journal {
 public:
  // Never fails. A missing file gives an empty journal. An unreadable or invalid one gives an
  // empty journal too, but is first moved aside to "<name>.bad-<unix seconds>" (one WARN line),
  // so that the next save cannot destroy what it held. Blocks on the disk.
  static Journal load(std::filesystem::path path, WallClock now = system_wall_seconds);

  // The changes in memory only. Each stands at once; `text()` then gives the state to write.
  // Replaces any entry of the id whole.
  void apply_upsert(std::string_view job_id, std::string_view claim_token, std::string_view printer,
                    Phase phase, json::Json detail);
  // Only a done entry changes (reported = true, a new updated_at); the file is rewritten anyway.
  void apply_mark_reported(std::string_view job_id);
  void apply_remove(std::string_view job_id);
  // The state in memory as the file must hold it, with the number of the last change.
  JournalText text() const;
  // Where `text()` is written, off this journal's lock (on the blocking pool for an engine).
  const std::shared_ptr<JournalFile>& file() const { return file_; }

  // A change and its save at once, blocking on the disk, for callers that may block.
  // Each change stands in memory whatever the save returns; the result is the save's.
  Status upsert(std::string_view job_id, std::string_view claim_token, std::string_view printer,
                Phase phase, json::Json detail);
  Status mark_reported(std::string_view job_id);
  Status remove(std::string_view job_id);
  Status save() const;

  const Entry* find(std::string_view job_id) const;
  std::optional<Phase> phase(std::string_view job_id) const;
  // In ascending byte order of the job id.
  const JournalEntries& entries() const { return entries_; }
  const std::filesystem::path& path() const { return file_->path(); }

 private:
  Journal(std::filesystem::path path, WallClock now)
      : file_(std::make_shared<JournalFile>(std::move(path))), now_(std::move(now)) {}
  std::uint64_t now_seconds() const;

  std::shared_ptr<JournalFile> file_;
  WallClock now_;
  JournalEntries entries_;
  std::uint64_t sequence_ = 0;
};

// The file form: compact, entries in key order, entry keys in their fixed order, "{}" when empty.
std::string write_journal(const JournalEntries& entries);
// Reads a journal file's text; any fault in any entry fails the whole.
Result<JournalEntries> parse_journal(std::string_view text);
// Drops the done and reported entries last changed before now minus the retention period.
void purge_reported(JournalEntries& entries, std::int64_t now);

}  // namespace tavrel::engine
