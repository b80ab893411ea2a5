/*
 * Checks that slashes, dots and the like are dropped from ids, which keeps the file inside the
 * given directory.
 */
#include "engine/file_names.hpp"

#include <gtest/gtest.h>

namespace tavrel::engine {
namespace {

namespace fs = std::filesystem;

TEST(FileNames, SpoolAndJournalNamesKeepOnlyLettersDigitsAndDash) {
  const fs::path d = "/data";
  EXPECT_EQ(spool_file_path(d, "J-1/../x"), fs::path("/data/job-J-1x.pdf"));
  EXPECT_EQ(journal_path(d, "Ab-9_z.x/ü"), fs::path("/data/journal-Ab-9zx.json"));
  // No character survives here, and the fixed parts alone form the name.
  EXPECT_EQ(spool_file_path(d, "ü"), fs::path("/data/job-.pdf"));
}

}  // namespace
}  // namespace tavrel::engine
