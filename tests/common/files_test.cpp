#include "common/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test_hooks::WriteAtomicFault;
using test_hooks::WriteStep;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavrel-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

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

  fs::path dir_;
};

TEST(FileNames, IdsKeepOnlyLettersDigitsAndDash) {
  EXPECT_EQ(sanitize_id("Ab-9_z.x/ü"), "Ab-9zx");
  EXPECT_EQ(sanitize_id("../../etc/passwd"), "etcpasswd");
  EXPECT_EQ(sanitize_id("_./ "), "");
  const fs::path d = "/data";
  EXPECT_EQ(spool_file_path(d, "J-1/../x"), fs::path("/data/job-J-1x.pdf"));
  EXPECT_EQ(device_token_path(d, "a/b:c_d"), fs::path("/data/.device_token-abcd"));
  EXPECT_EQ(journal_path(d, "Ab-9_z.x/ü"), fs::path("/data/journal-Ab-9zx.json"));
  EXPECT_EQ(spool_file_path(d, "ü"), fs::path("/data/job-.pdf"));
}

TEST_F(FilesTest, RemoveSpoolFileDeletesAndIgnoresMissing) {
  put(spool_file_path(dir_, "J1"), "%PDF-");
  remove_spool_file(dir_, "J1");
  EXPECT_FALSE(fs::exists(spool_file_path(dir_, "J1")));
  remove_spool_file(dir_, "J1");  // missing: nothing happens
  remove_spool_file(dir_ / "no-such-folder", "J1");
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

TEST(ClipComputerName, TrimsAndCutsByScalarValues) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const std::string forty_five_u = [] {
    std::string s;
    for (int i = 0; i < 45; ++i) s += "ü";
    return s;
  }();
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\r\n ", std::nullopt},
      {"\u3000\u00a0", std::nullopt},  // Unicode white space, not only ASCII
      {"  Büro PC \n", "Büro PC"},
      {"\u2003Ofis\u3000", "Ofis"},
      {"in side", "in side"},
      {forty_five_u, forty_five_u.substr(0, 80)},  // 40 letters of two bytes each
      // The cut is not trimmed again: it may end in white space.
      {std::string(39, 'a') + " bcd", std::string(39, 'a') + " "},
      {"  " + std::string(40, 'x') + "yz", std::string(40, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    EXPECT_EQ(clip_computer_name(c.in), c.out);
  }
}

TEST_F(FilesTest, EnsurePrivateDir) {
  const fs::path nested = dir_ / "a" / "b";
  ASSERT_TRUE(ensure_private_dir(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(mode(dir_ / "a"), 0700u);
  EXPECT_EQ(mode(nested), 0700u);

  ::chmod(nested.c_str(), 0755);  // an existing folder is left as it is
  ASSERT_TRUE(ensure_private_dir(nested));
  EXPECT_EQ(mode(nested), 0755u);

  put(dir_ / "file", "x");
  EXPECT_FALSE(ensure_private_dir(dir_ / "file"));
  EXPECT_FALSE(ensure_private_dir(dir_ / "file" / "sub"));
}

}  // namespace
}  // namespace tavrel
