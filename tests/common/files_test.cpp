#include "common/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "common/write_fault.hpp"
#include "temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test_hooks::WriteAtomicFault;
using test_hooks::WriteStep;

class FilesTest : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  std::size_t file_count() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  test::TempDir temp_{"tavrel-files"};
  const fs::path dir_ = temp_.path();
};

TEST(FileNames, IdsKeepOnlyLettersDigitsAndDash) {
  EXPECT_EQ(sanitize_id("Ab-9_z.x/ü"), "Ab-9zx");
  EXPECT_EQ(sanitize_id("../../etc/passwd"), "etcpasswd");
  EXPECT_EQ(sanitize_id("_./ "), "");
}

TEST_F(FilesTest, WriteAtomicCreatesPrivateFileAndReplacesOld) {
  const fs::path target = dir_ / "accounts.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  EXPECT_EQ(read(target), "first");
  EXPECT_EQ(mode(target), 0600u);

  // An existing world-readable file is replaced by a private one with the new bytes.
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_atomic(target, std::string("second\0bytes", 12)));
  EXPECT_EQ(read(target), std::string("second\0bytes", 12));
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_EQ(file_count(), 1u);  // no temporary file left behind

  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(read(target), "");
}

TEST_F(FilesTest, FailedWriteKeepsOldContentAndLeavesNoTemporary) {
  const fs::path target = dir_ / "journal-x.json";
  put(target, "old");
  for (WriteStep step :
       {WriteStep::Create, WriteStep::Write, WriteStep::Flush, WriteStep::Rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    {
      WriteAtomicFault fault(step);
      auto s = write_atomic(target, "new");
      ASSERT_FALSE(s);
      EXPECT_FALSE(s.error().message().empty());
    }
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(file_count(), 1u);
  }
  // A real failure of the file system, not an injected one: the folder does not exist.
  auto missing = write_atomic(dir_ / "gone" / "x.json", "new");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  // The fault is gone with its guard.
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(read(target), "new");
}

// Our files are read only as regular files of their own: a link (to a good file or to an
// endless device), a FIFO (which must not block the reader), a folder or a file past the cap
// read as unreadable; only nothing at the path is missing.
TEST_F(FilesTest, ReadRegularFileRefusesAnythingButAPlainFile) {
  put(dir_ / "good", "bytes");
  put(dir_ / "big", std::string(101, 'x'));
  fs::create_symlink((dir_ / "good"), (dir_ / "link"));
  fs::create_symlink("/dev/zero", dir_ / "zero");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  struct Case {
    const char* name;
    std::optional<ReadFailure> failure;
  };
  const Case cases[] = {
      {"good", std::nullopt},
      {"missing", ReadFailure::Missing},
      {"link", ReadFailure::Unreadable},
      {"zero", ReadFailure::Unreadable},
      {"fifo", ReadFailure::Unreadable},
      {"folder", ReadFailure::Unreadable},
      {"big", ReadFailure::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_regular_file(dir_ / c.name, 100);
    if (!c.failure) {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, "bytes");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.failure);
      EXPECT_FALSE(read_whole(dir_ / c.name, 100));
    }
  }
  EXPECT_EQ(read_whole(dir_ / "big", 101), std::string(101, 'x'));  // the cap itself is fine
}

// A fresh file replaces whatever was planted at its path (never writing through it) and is a
// new private regular file; a folder there cannot be replaced.
TEST_F(FilesTest, CreateFreshFileNeverWritesThroughWhatWasThere) {
  put(dir_ / "victim", "keep me");
  ::chmod((dir_ / "victim").c_str(), 0644);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}},
      {"old file", [](const fs::path& p) { put(p, "old attempt"); }},
      {"link to another file",
       [&](const fs::path& p) { fs::create_symlink((dir_ / "victim"), p); }},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink((dir_ / "nowhere"), p); }},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "job-J1.pdf";
    c.plant(path);
    auto file = create_fresh_file(path);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_EQ(::write(file->fd(), "%PDF-", 5), 5);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(read(path), "%PDF-");
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_EQ(read(dir_ / "victim"), "keep me");
    EXPECT_EQ(mode(dir_ / "victim"), 0644u);
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    fs::remove(path);
  }
  fs::create_directory(dir_ / "folder.pdf");
  EXPECT_FALSE(create_fresh_file(dir_ / "folder.pdf"));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.pdf"));
}

TEST_F(FilesTest, RemoveStaleTemporariesTakesOnlyWriteAtomicsOwn) {
  const fs::path target = dir_ / "accounts.json";
  put(target, "[]");
  // What a kill between write_atomic's create and its rename leaves: a real temporary.
  {
    std::string tmpl = (dir_ / "accounts.tmp-XXXXXX").string();
    ::close(::mkstemp(tmpl.data()));
  }
  const char* stale[] = {"journal-C1.tmp-a1B2c3", ".device_token-C1.tmp-ZZZZZZ"};
  const char* kept[] = {"accounts.json", "notes.tmp-abc", "x.tmp-abcdefg",
                        "x.tmp-abc.de",  ".tmp-abcdef",   "journal.json.bad-1"};
  for (const char* name : stale) put(dir_ / name, "copy");
  for (const char* name : kept) {
    if (!fs::exists(dir_ / name)) put(dir_ / name, "keep");
  }
  fs::create_directory(dir_ / "folder.tmp-abcdef");
  fs::create_symlink((dir_ / "accounts.json"), (dir_ / "link.tmp-abcdef"));

  EXPECT_EQ(remove_stale_temporaries(dir_), 3u);
  for (const char* name : stale) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.tmp-abcdef"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.tmp-abcdef"));
  EXPECT_EQ(file_count(), std::size(kept) + 2);
  EXPECT_EQ(remove_stale_temporaries(dir_ / "missing"), 0u);
}

}  // namespace
}  // namespace tavrel
