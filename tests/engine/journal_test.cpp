#include "engine/journal/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/write_fault.hpp"
#include "engine/file_names.hpp"
#include "temp_dir.hpp"

namespace tavrel::engine {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::int64_t kNow = 1'700'000'000;

class JournalTest : public ::testing::Test {
 protected:
  Journal load() {
    return Journal::load(path_, [this] { return now_; });
  }
  std::string file() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void put(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }
  // Loads `text`, saves it again and returns what was written.
  std::string round_trip(const std::string& text) {
    put(text);
    Journal j = load();
    EXPECT_TRUE(j.save());
    return file();
  }

  test::TempDir temp_{"tavrel-journal"};
  const fs::path dir_ = temp_.path();
  const fs::path path_ = journal_path(dir_, "comp-1");
  std::int64_t now_ = kNow;
};

TEST_F(JournalTest, FileIsByteExactAndReadsBack) {
  Journal j = load();
  EXPECT_TRUE(j.entries().empty());
  EXPECT_FALSE(fs::exists(path_));  // a missing file is not created by loading

  ASSERT_TRUE(j.upsert("a1", "t-a", "", Phase::claimed(), Json::object()));
  ASSERT_TRUE(j.upsert("J9", "t-9", "Office", Phase::submitting(), Json::object()));
  ASSERT_TRUE(j.upsert("Z1", "t-z", "Office", Phase::submitted("42"), Json::object()));
  Json detail = {{"z", 1},
                 {"error_message",
                  "a\x1f"
                  "b\tcü"},
                 {"pages", {{"total", 2}}}};
  ASSERT_TRUE(j.upsert("J10", "t-10", "Büro \"1\"", Phase::done("failed"), detail));

  const std::string golden =
      R"({"J10":{"job_id":"J10","claim_token":"t-10","printer":"Büro \"1\"",)"
      R"("phase":{"phase":"done","status":"failed","reported":false},"updated_at":1700000000,)"
      R"("detail":{"error_message":"a\u001fb\tcü","pages":{"total":2},"z":1}},)"
      R"("J9":{"job_id":"J9","claim_token":"t-9","printer":"Office",)"
      R"("phase":{"phase":"submitting"},"updated_at":1700000000,"detail":{}},)"
      R"("Z1":{"job_id":"Z1","claim_token":"t-z","printer":"Office",)"
      R"("phase":{"phase":"submitted","os_job_id":"42"},"updated_at":1700000000,"detail":{}},)"
      R"("a1":{"job_id":"a1","claim_token":"t-a","printer":"",)"
      R"("phase":{"phase":"claimed"},"updated_at":1700000000,"detail":{}}})";
  EXPECT_EQ(file(), golden);

  Journal again = load();
  EXPECT_EQ(again.entries(), j.entries());
  ASSERT_NE(again.find("J10"), nullptr);
  EXPECT_EQ(again.find("J10")->detail, detail);
  EXPECT_EQ(again.phase("Z1"), Phase::submitted("42"));
  EXPECT_EQ(again.phase("nope"), std::nullopt);

  // Emptied, the file is the two characters "{}".
  for (const char* id : {"J10", "J9", "Z1", "a1"}) ASSERT_TRUE(again.remove(id));
  EXPECT_EQ(file(), "{}");
}

TEST_F(JournalTest, InvalidFileLoadsEmptyAndIsKeptAside) {
  const std::string ok_entry =
      R"("job_id":"J1","claim_token":"t","printer":"P","updated_at":5,"detail":{})";
  const std::string cases[] = {
      R"({"J1":{)" + ok_entry + R"(,"phase":{"phase":"printing"}}})",
      R"({"J1":{)" + ok_entry + R"(,"phase":{"phase":"done","status":"completed"}}})",
      R"({"J1":{"job_id":"J1","claim_token":"t","printer":"P","updated_at":-1,)"
      R"("phase":{"phase":"claimed"}}})",
      R"({"J1":{"job_id":"J1","claim_token":"t","printer":"P","updated_at":1.5,)"
      R"("phase":{"phase":"claimed"}}})",
      R"({"J1":{)" + ok_entry + R"(,"phase":{"phase":"claimed"}}} x)",
      R"({"J1":{)" + ok_entry + R"(,"printer":"Q","phase":{"phase":"claimed"}}})",
      R"({"J1":{)" + ok_entry +
          R"(,"phase":{"phase":"submitted","os_job_id":"1","os_job_id":"2"}}})",
      R"({"J1":{)" + ok_entry + R"(,"phase":{"phase":"claimed","phase":"claimed"}}})",
      R"(["J1"])",
      R"("{}")",
      "",
      // One good entry does not save a file whose other entry is bad.
      R"({"A":{)" + ok_entry + R"(,"phase":{"phase":"claimed"}},"B":{"job_id":"B"}})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    put(text);
    log::Capture capture;
    Journal j = load();
    EXPECT_TRUE(j.entries().empty());

    const fs::path aside = path_.string() + ".bad-" + std::to_string(now_);
    EXPECT_FALSE(fs::exists(path_));
    ASSERT_TRUE(fs::exists(aside));
    std::ifstream in(aside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    auto warns = capture.lines("WARN", log::kEngine);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find(aside.string()), std::string::npos) << warns[0];
    EXPECT_EQ(capture.lines().size(), 1u);
    ++now_;  // the next case's bad file gets a name of its own
  }
}

TEST_F(JournalTest, BadFileNameIsNeverReused) {
  put("garbage");
  (void)load();
  put("more garbage");
  (void)load();  // same second
  EXPECT_TRUE(fs::exists(path_.string() + ".bad-" + std::to_string(now_)));
  EXPECT_TRUE(fs::exists(path_.string() + ".bad-" + std::to_string(now_) + "-2"));
}

TEST_F(JournalTest, MissingFileLogsNothingAndFirstChangeCreatesIt) {
  log::Capture capture;
  Journal j = load();
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(fs::is_empty(dir_));
  ASSERT_TRUE(j.remove("unknown"));  // a change of nothing still writes
  EXPECT_EQ(file(), "{}");
}

TEST_F(JournalTest, UnreadableFileIsMovedAsideToo) {
  fs::create_directory(path_);  // opens, but cannot be read as a file
  log::Capture capture;
  Journal j = load();
  EXPECT_TRUE(j.entries().empty());
  EXPECT_TRUE(fs::is_directory(path_.string() + ".bad-" + std::to_string(now_)));
  EXPECT_EQ(capture.lines("WARN", log::kEngine).size(), 1u);
  EXPECT_TRUE(j.save());
}

// Loads on another thread so that a load that blocks or spins fails the test instead of
// hanging it; a FIFO left waiting is opened for writing to let the reader go.
std::optional<Journal> load_within(const fs::path& path, std::int64_t now,
                                   std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto loading = std::async(std::launch::async,
                            [path, now] { return Journal::load(path, [now] { return now; }); });
  if (loading.wait_for(limit) != std::future_status::ready) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "Journal::load did not return";
    if (loading.wait_for(limit) != std::future_status::ready) std::abort();  // spins for good
    return std::nullopt;
  }
  return loading.get();
}

// Whatever is planted at the journal's path that is not a plain file of ours reads as an
// unreadable journal: it is moved aside as it is (the link, not its target) and the engine
// starts empty, without blocking or reading without end.
TEST_F(JournalTest, PlantedFilesAreMovedAsideUnread) {
  const std::string good =
      R"({"J1":{"job_id":"J1","claim_token":"t","printer":"P","phase":{"phase":"claimed"},)"
      R"("updated_at":5,"detail":{}}})";
  const fs::path outside = dir_ / "outside.json";
  struct Case {
    const char* name;
    std::function<void()> plant;
    fs::file_type kept_as;
  };
  const Case cases[] = {
      {"link to a good journal", [&] { fs::create_symlink(outside, path_); },
       fs::file_type::symlink},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path_); },
       fs::file_type::symlink},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"larger than any journal",
       [&] {
         put(good);
         fs::resize_file(path_, std::uintmax_t{65} << 20);  // sparse: costs no disk
       },
       fs::file_type::regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(outside, std::ios::binary) << good;
    c.plant();
    log::Capture capture;
    auto j = load_within(path_, now_);
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->entries().empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
    const fs::path aside = path_.string() + ".bad-" + std::to_string(now_);
    EXPECT_EQ(fs::symlink_status(aside).type(), c.kept_as);
    EXPECT_EQ(capture.lines("WARN", log::kEngine).size(), 1u);
    std::ifstream in(outside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), good);
    ++now_;
  }
}

// The search for a free ".bad-" name ends: when no name can be had (all taken, or each too
// long for the file system), one WARN says so, the file stays and the journal starts empty.
TEST_F(JournalTest, NoFreeNameToSetAsideLeavesTheFileWithOneWarning) {
  struct Case {
    const char* name;
    fs::path journal;
    bool fill_names;
  };
  const Case cases[] = {
      {"computer id of 235 characters", journal_path(dir_, std::string(235, 'c')), false},
      {"every name taken", journal_path(dir_, "comp-2"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(c.journal, std::ios::binary) << "garbage";
    const std::string base = c.journal.string() + ".bad-" + std::to_string(now_);
    if (c.fill_names) {
      std::ofstream(base) << "x";
      for (int n = 2; n <= 100; ++n) std::ofstream(base + "-" + std::to_string(n)) << "x";
    }
    log::Capture capture;
    auto j = load_within(c.journal, now_);
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->entries().empty());
    auto warns = capture.lines("WARN", log::kEngine);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find("no free name"), std::string::npos) << warns[0];
    std::ifstream in(c.journal, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "garbage");
  }
}

TEST_F(JournalTest, LenientReading) {
  const std::string claimed_j1 =
      R"({"J1":{"job_id":"J1","claim_token":"t","printer":"P","phase":{"phase":"claimed"},)"
      R"("updated_at":5,"detail":{}}})";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {" \n\t{} \r\n", "{}"},
      // Any key order, the tag anywhere in the phase object, unknown keys dropped at the save.
      {R"({"J1":{"x":[1],"detail":{},"updated_at":5,"phase":{"y":0,"phase":"claimed"},)"
       R"("printer":"P","claim_token":"t","job_id":"J1"}})",
       claimed_j1},
      // Without detail: null, and written back so.
      {R"({"J1":{"job_id":"J1","claim_token":"t","printer":"P","phase":{"phase":"claimed"},)"
       R"("updated_at":5}})",
       R"({"J1":{"job_id":"J1","claim_token":"t","printer":"P","phase":{"phase":"claimed"},)"
       R"("updated_at":5,"detail":null}})"},
      // The array form, detail optional; the phase in array form too.
      {R"({"J1":["J1","t","P",{"phase":"claimed"},5,{}]})", claimed_j1},
      {R"({"J1":["J1","t","P",["submitted","7"],5]})",
       R"({"J1":{"job_id":"J1","claim_token":"t","printer":"P",)"
       R"("phase":{"phase":"submitted","os_job_id":"7"},"updated_at":5,"detail":null}})"},
      // The same job id twice: the later member wins.
      {R"({"J1":{"job_id":"J1","claim_token":"old","printer":"P","phase":{"phase":"claimed"},)"
       R"("updated_at":1},"J1":["J1","t","P",{"phase":"claimed"},5,{}]})",
       claimed_j1},
      // A detail is any JSON value, written compact and sorted.
      {R"({"J1":{"job_id":"J1","claim_token":"t","printer":"P","updated_at":18446744073709551615,)"
       R"("phase":{"reported":true,"status":"completed","phase":"done"},"detail":{ "b" : [1, 2.5], "a" : "\u00fc" }}})",
       R"({"J1":{"job_id":"J1","claim_token":"t","printer":"P",)"
       R"("phase":{"phase":"done","status":"completed","reported":true},)"
       R"("updated_at":18446744073709551615,"detail":{"a":"ü","b":[1,2.5]}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    log::Capture capture;
    EXPECT_EQ(round_trip(c.in), c.out);
    EXPECT_TRUE(capture.lines().empty());
  }
}

TEST_F(JournalTest, PurgeDropsOnlyOldReportedEntries) {
  auto entry = [](const std::string& id, const std::string& phase, std::int64_t at) {
    return "\"" + id + R"(":{"job_id":")" + id + R"(","claim_token":"t","printer":"P","phase":)" +
           phase + R"(,"updated_at":)" + std::to_string(at) + R"(,"detail":{}})";
  };
  const std::string reported = R"({"phase":"done","status":"completed","reported":true})";
  const std::string unreported = R"({"phase":"done","status":"failed","reported":false})";
  const std::int64_t cutoff = kNow - kJournalRetentionSeconds;
  put("{" + entry("at-cutoff", reported, cutoff) + "," +
      entry("before-cutoff", reported, cutoff - 1) + "," + entry("unreported", unreported, 0) +
      "," + entry("claimed", R"({"phase":"claimed"})", 0) + "," +
      entry("submitted", R"({"phase":"submitted","os_job_id":"1"})", 0) + "}");
  const std::string before = file();
  Journal j = load();
  std::vector<std::string> ids;
  for (const auto& [id, e] : j.entries()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"at-cutoff", "claimed", "submitted", "unreported"}));
  EXPECT_EQ(file(), before);  // the purge reaches the file with the next save only
}

TEST_F(JournalTest, ClockBefore1970) {
  now_ = -86'400;
  Journal j = load();
  ASSERT_TRUE(j.upsert("J1", "t", "P", Phase::done("completed", true), Json::object()));
  EXPECT_EQ(j.find("J1")->updated_at, 0u);
  // Cutoff 0: nothing is purged, not even a reported entry stamped 0.
  EXPECT_EQ(load().entries().size(), 1u);
  now_ = kJournalRetentionSeconds;  // exactly one retention period after 1970: cutoff 0 too
  EXPECT_EQ(load().entries().size(), 1u);
  now_ = kJournalRetentionSeconds + 1;
  EXPECT_TRUE(load().entries().empty());
}

TEST_F(JournalTest, UpsertReplacesTheWholeEntry) {
  Journal j = load();
  ASSERT_TRUE(j.upsert("J1", "t1", "Old", Phase::done("failed"), Json{{"error_code", "x"}}));
  now_ += 60;
  ASSERT_TRUE(j.upsert("J1", "t2", "New", Phase::claimed(), Json::object()));
  const Entry expected{"J1", "t2", "New", Phase::claimed(), kNow + 60, Json::object()};
  EXPECT_EQ(*j.find("J1"), expected);
  EXPECT_EQ(load().entries(), j.entries());
}

TEST_F(JournalTest, MarkReported) {
  Journal j = load();
  const Json detail = {{"pages", 3}};
  ASSERT_TRUE(j.upsert("D", "t", "P", Phase::done("completed"), detail));
  ASSERT_TRUE(j.upsert("S", "t", "P", Phase::submitted("9"), Json::object()));
  now_ += 10;
  ASSERT_TRUE(j.mark_reported("D"));
  const Entry done{"D", "t", "P", Phase::done("completed", true), kNow + 10, detail};
  EXPECT_EQ(*j.find("D"), done);

  // A submitted entry does not change, yet the file is rewritten (here: written anew).
  const std::string before = file();
  fs::remove(path_);
  ASSERT_TRUE(j.mark_reported("S"));
  EXPECT_EQ(file(), before);
  EXPECT_EQ(j.find("S")->updated_at, static_cast<std::uint64_t>(kNow));
  fs::remove(path_);
  ASSERT_TRUE(j.mark_reported("unknown"));
  EXPECT_EQ(file(), before);
}

TEST_F(JournalTest, FailedSaveKeepsOldFileAndTheChangeInMemory) {
  Journal j = load();
  ASSERT_TRUE(j.upsert("J1", "t", "P", Phase::claimed(), Json::object()));
  const std::string before = file();
  {
    test_hooks::WriteAtomicFault fault(test_hooks::WriteStep::Rename);
    EXPECT_FALSE(j.upsert("J1", "t", "P", Phase::submitted("5"), Json::object()));
    EXPECT_FALSE(j.upsert("J2", "u", "P", Phase::claimed(), Json::object()));
  }
  EXPECT_EQ(file(), before);
  EXPECT_EQ(j.phase("J1"), Phase::submitted("5"));
  EXPECT_EQ(j.entries().size(), 2u);
  // The next successful save writes the full state.
  ASSERT_TRUE(j.save());
  EXPECT_EQ(load().entries(), j.entries());
}

// Writes that come out of order: a state older than the one on disk is not written over it (the
// newer one holds its change), and a failed write leaves room for any state after the last one
// written.
TEST_F(JournalTest, AnOlderStateNeverReplacesANewerOneOnDisk) {
  Journal j = load();
  j.apply_upsert("J1", "t", "P", Phase::claimed(), Json::object());
  const JournalText older = j.text();
  j.apply_upsert("J1", "t", "P", Phase::submitting(), Json::object());
  const JournalText newer = j.text();
  j.apply_upsert("J1", "t", "P", Phase::submitted("8"), Json::object());
  const JournalText newest = j.text();
  ASSERT_LT(older.sequence, newer.sequence);

  ASSERT_TRUE(j.file()->write(newer));
  EXPECT_TRUE(j.file()->write(older));
  EXPECT_EQ(file(), newer.text);
  {
    test_hooks::WriteAtomicFault fault(test_hooks::WriteStep::Rename);
    EXPECT_FALSE(j.file()->write(newest));
  }
  EXPECT_EQ(file(), newer.text);
  EXPECT_TRUE(j.file()->write(older));
  EXPECT_EQ(file(), newer.text);
  ASSERT_TRUE(j.file()->write(newest));
  EXPECT_EQ(load().phase("J1"), Phase::submitted("8"));
}

}  // namespace
}  // namespace tavrel::engine
