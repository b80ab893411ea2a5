#include "engine/file_names.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace tavrel::engine {
namespace {

namespace fs = std::filesystem;

TEST(FileNames, SpoolAndJournalNamesKeepOnlyLettersDigitsAndDash) {
  const fs::path d = "/data";
  EXPECT_EQ(spool_file_path(d, "J-1/../x"), fs::path("/data/job-J-1x.pdf"));
  EXPECT_EQ(journal_path(d, "Ab-9_z.x/ü"), fs::path("/data/journal-Ab-9zx.json"));
  EXPECT_EQ(spool_file_path(d, "ü"), fs::path("/data/job-.pdf"));
}

TEST(FileNames, RemoveSpoolFileDeletesAndIgnoresMissing) {
  tavrel::test::TempDir temp{"tavrel-files"};
  const fs::path dir = temp.path();
  std::ofstream(spool_file_path(dir, "J1"), std::ios::binary) << "%PDF-";
  ASSERT_TRUE(fs::exists(spool_file_path(dir, "J1")));
  remove_spool_file(dir, "J1");
  EXPECT_FALSE(fs::exists(spool_file_path(dir, "J1")));
  remove_spool_file(dir, "J1");  // missing: nothing happens
  remove_spool_file(dir / "no-such-folder", "J1");
}

}  // namespace
}  // namespace tavrel::engine
