#include "engine/journal/journal.hpp"

#include <span>
#include <system_error>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/outside_id.hpp"
#include "engine/journal/write_hold.hpp"
#include "json/record.hpp"

namespace tavrel::engine {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Every variant's record starts with its tag member, so the array form reads [tag, fields...].
template <class V, class F>
Result<Phase> read_variant(const Json& v, std::string_view name, F&& fields) {
  auto r = json::read_record<V>(v, name, [&](json::RecordReader& rr, V& out) {
    std::string tag;
    rr.required("phase", tag);
    fields(rr, out);
  });
  if (!r) return Fail(std::move(r).error());
  return Phase{std::move(r).value()};
}

Result<Phase> read_phase(const Json& v) {
  const Json* tag = nullptr;
  if (v.is_object()) {
    auto it = v.find("phase");
    if (it == v.end()) return Fail("missing field `phase`");
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty()) return Fail("invalid length 0, expected tag `phase`");
    tag = &v[0];
  } else {
    return Fail(json::invalid_type(v, "internally tagged enum Phase"));
  }
  if (!tag->is_string()) return Fail(json::invalid_type(*tag, "a string"));
  const auto& t = tag->get_ref<const std::string&>();
  if (t == "claimed") return read_variant<Phase::Claimed>(v, "Claimed", [](auto&, auto&) {});
  if (t == "submitting") {
    return read_variant<Phase::Submitting>(v, "Submitting", [](auto&, auto&) {});
  }
  if (t == "submitted") {
    return read_variant<Phase::Submitted>(v, "Submitted", [](json::RecordReader& r, auto& s) {
      r.required("os_job_id", s.os_job_id);
    });
  }
  if (t == "done") {
    return read_variant<Phase::Done>(v, "Done", [](json::RecordReader& r, auto& d) {
      r.required("status", d.status);
      r.required("reported", d.reported);
    });
  }
  return Fail(json::unknown_variant(t, {"claimed", "submitting", "submitted", "done"}));
}

Result<Entry> read_entry(const Json& v) {
  return json::read_record<Entry>(v, "Entry", [](json::RecordReader& r, Entry& e) {
    r.required("job_id", e.job_id);
    r.required("claim_token", e.claim_token);
    r.required("printer", e.printer);
    r.required_with("phase", e.phase, read_phase);
    r.required("updated_at", e.updated_at);
    r.defaulted("detail", e.detail);  // missing: null
  });
}

// A key twice inside an entry or a phase object spoils the file; twice at the top level the
// later member wins. Path: [job id] is an entry, [job id, "phase"] its phase object, and
// [job id, "#"] an object inside an array-form entry (its phase, or in that form its detail).
bool duplicate_is_error(std::span<const std::string> path) {
  if (path.size() == 1) return true;
  return path.size() == 2 && (path[1] == "phase" || path[1] == "#");
}

std::string quoted(const std::string& s) {
  return json::write(Json(s));
}

std::string write_phase(const Phase& p) {
  std::string out = "{\"phase\":\"";
  out += p.tag();
  out += '"';
  if (const auto* s = p.get_if<Phase::Submitted>()) {
    out += ",\"os_job_id\":" + quoted(s->os_job_id);
  } else if (const auto* d = p.get_if<Phase::Done>()) {
    out += ",\"status\":" + quoted(d->status);
    out += d->reported ? ",\"reported\":true" : ",\"reported\":false";
  }
  out += '}';
  return out;
}

// A journal is one entry per job of the last days; far past this it is not ours.
constexpr std::size_t kJournalMaxBytes = 64u << 20;
// What one entry takes at most: its outside texts (the job id twice, as key and member, the
// printer name and the claim token, each refused past its bound where it arrives), escaped at
// worst to six bytes a byte (\u00XX), and 2 KiB of our own (keys, phase, time, detail).
constexpr std::size_t kEntryMaxBytes =
    6 * (3 * kMaxOutsideIdBytes + kMaxClaimTokenBytes) + (std::size_t{2} << 10);
// An entry stays until the first start more than seven days after its job ended: the file must
// read back with this many entries of that worst size, some six hundred jobs a day.
constexpr std::size_t kJobsInSevenDays = 4096;
static_assert(kJobsInSevenDays * kEntryMaxBytes <= kJournalMaxBytes);
// Names tried for a bad journal before giving up on keeping it.
constexpr int kAsideNames = 100;

// The first name of "<journal>.bad-<now>", "-2", "-3" ... that nothing holds; none when every
// name tried is taken or cannot be looked at (a name too long for the file system, say).
std::optional<std::string> free_aside_name(const fs::path& path, std::int64_t now) {
  const std::string base = path.string() + ".bad-" + std::to_string(now < 0 ? 0 : now);
  for (int n = 1; n <= kAsideNames; ++n) {
    std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    std::error_code ec;
    const auto status = fs::symlink_status(aside, ec);
    if (status.type() == fs::file_type::not_found) return aside;
    if (ec) return std::nullopt;
  }
  return std::nullopt;
}

// Keeps a bad journal for a person to look at instead of letting the next save erase it.
void set_aside(const fs::path& path, std::int64_t now) {
  auto logger = log::get(log::kEngine);
  const auto aside = free_aside_name(path, now);
  std::error_code ec;
  if (aside) fs::rename(path, *aside, ec);
  if (!aside) {
    logger->warn(
        "journal {} could not be read and no free name was found to move it aside; "
        "starting with an empty journal",
        path.string());
  } else if (ec) {
    logger->warn(
        "journal {} could not be read and could not be moved aside to {} ({}); "
        "starting with an empty journal",
        path.string(), *aside, ec.message());
  } else {
    logger->warn("journal {} could not be read; moved it aside to {} and started empty",
                 path.string(), *aside);
  }
}

}  // namespace

const char* Phase::tag() const {
  switch (value.index()) {
    case 0:
      return "claimed";
    case 1:
      return "submitting";
    case 2:
      return "submitted";
    default:
      return "done";
  }
}

std::int64_t system_wall_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Written by hand rather than with `json::write`, which sorts keys as every other file of ours
// has them: the journal's own key order (an entry's "job_id" to "detail", a phase object's
// "phase" first) is this file's format and stays as it is. Only "detail" goes through
// `json::write`, keys sorted.
std::string write_journal(const JournalEntries& entries) {
  std::string out = "{";
  bool first = true;
  for (const auto& [id, e] : entries) {
    if (!first) out += ',';
    first = false;
    out += quoted(id);
    out += ":{\"job_id\":" + quoted(e.job_id);
    out += ",\"claim_token\":" + quoted(e.claim_token);
    out += ",\"printer\":" + quoted(e.printer);
    out += ",\"phase\":" + write_phase(e.phase);
    out += ",\"updated_at\":" + std::to_string(e.updated_at);
    out += ",\"detail\":" + json::write(e.detail);
    out += '}';
  }
  out += '}';
  return out;
}

Result<JournalEntries> parse_journal(std::string_view text) {
  auto doc = json::parse(text, duplicate_is_error);
  if (!doc) return Fail(std::move(doc).error());
  if (!doc->is_object()) return Fail(json::invalid_type(*doc, "a map"));
  JournalEntries entries;
  for (const auto& [id, value] : doc->items()) {
    auto e = read_entry(value);
    if (!e) return Fail(std::move(e).error().context("entry " + id));
    entries.insert_or_assign(id, std::move(e).value());
  }
  return entries;
}

void purge_reported(JournalEntries& entries, std::int64_t now) {
  const std::int64_t cutoff = now > kJournalRetentionSeconds ? now - kJournalRetentionSeconds : 0;
  std::erase_if(entries, [&](const auto& item) {
    const auto* done = item.second.phase.template get_if<Phase::Done>();
    return done != nullptr && done->reported &&
           item.second.updated_at < static_cast<std::uint64_t>(cutoff);
  });
}

Journal Journal::load(fs::path path, WallClock now) {
  Journal j(std::move(path), std::move(now));
  // A link, a FIFO or anything else that is not a plain file of ours counts as unreadable.
  auto text = read_regular_file(j.path(), kJournalMaxBytes);
  if (!text) {
    if (text.error() == ReadFailure::Unreadable) set_aside(j.path(), j.now_());
    return j;
  }
  auto entries = parse_journal(*text);
  if (!entries) {
    set_aside(j.path(), j.now_());
    return j;
  }
  j.entries_ = std::move(entries).value();
  purge_reported(j.entries_, j.now_());
  return j;
}

std::uint64_t Journal::now_seconds() const {
  std::int64_t n = now_();
  return n <= 0 ? 0 : static_cast<std::uint64_t>(n);
}

void Journal::apply_upsert(std::string_view job_id, std::string_view claim_token,
                           std::string_view printer, Phase phase, json::Json detail) {
  Entry e{std::string(job_id), std::string(claim_token), std::string(printer), std::move(phase),
          now_seconds(),       std::move(detail)};
  entries_.insert_or_assign(std::string(job_id), std::move(e));
  ++sequence_;
}

void Journal::apply_mark_reported(std::string_view job_id) {
  if (auto it = entries_.find(job_id); it != entries_.end()) {
    if (auto* done = std::get_if<Phase::Done>(&it->second.phase.value)) {
      done->reported = true;
      it->second.updated_at = now_seconds();
    }
  }
  ++sequence_;
}

void Journal::apply_remove(std::string_view job_id) {
  if (auto it = entries_.find(job_id); it != entries_.end()) entries_.erase(it);
  ++sequence_;
}

JournalText Journal::text() const {
  return JournalText{sequence_, write_journal(entries_)};
}

Status Journal::upsert(std::string_view job_id, std::string_view claim_token,
                       std::string_view printer, Phase phase, json::Json detail) {
  apply_upsert(job_id, claim_token, printer, std::move(phase), std::move(detail));
  return save();
}

Status Journal::mark_reported(std::string_view job_id) {
  apply_mark_reported(job_id);
  return save();
}

Status Journal::remove(std::string_view job_id) {
  apply_remove(job_id);
  return save();
}

Status Journal::save() const {
  return file_->write(text());
}

Status JournalFile::write(const JournalText& state) {
  test_hooks::pass_journal_write_hold();
  auto written = written_.lock();
  // Equal numbers are written again: a save without a change rewrites the file.
  if (*written > state.sequence) return Status{};
  auto st = write_atomic(path_, state.text);
  if (st) *written = state.sequence;
  return st;
}

const Entry* Journal::find(std::string_view job_id) const {
  auto it = entries_.find(job_id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<Phase> Journal::phase(std::string_view job_id) const {
  if (const Entry* e = find(job_id)) return e->phase;
  return std::nullopt;
}

}  // namespace tavrel::engine
