// The build step that packs the interface files into the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "asset_checks.hpp"
#include "temp_dir.hpp"

namespace tavrel::shell {
namespace {

namespace fs = std::filesystem;
using test::count;
using test::read_file;
using test::sha256_source;

// The build step packs the five interface files and nothing else of the folder: a stray file
// would be servable, a second script would get a policy hash.
TEST(PackUi, PacksExactlyTheFiveFiles) {
  const tavrel::test::TempDir temp("tavrel-pack");
  const fs::path& dir = temp.path();
  fs::create_directories(dir / "ui" / "sub");
  for (const char* name : {"index.html", "app.js", "style.css", "strings.json", "icon.png"}) {
    fs::copy_file(fs::path(TAVREL_UI_DIR) / name, dir / "ui" / name);
  }
  std::ofstream(dir / "ui" / "notes.txt") << "draft";
  std::ofstream(dir / "ui" / "old.js") << "alert(1)";
  std::ofstream(dir / "ui" / "sub" / "index.html") << "<p>x</p>";
  const std::string pack = std::string(TAVREL_PACK_UI) + " ";
  ASSERT_EQ(std::system((pack + (dir / "out.cpp").string() + " " + (dir / "ui").string()).c_str()),
            0);
  const std::string out = read_file(dir / "out.cpp");
  for (const char* key :
       {"\"/index.html\"", "\"/app.js\"", "\"/style.css\"", "\"/strings.json\"", "\"/icon.png\""}) {
    EXPECT_EQ(count(out, std::string(key) + ", {kFile"), 1u) << key;
  }
  EXPECT_EQ(count(out, "notes.txt"), 0u);
  EXPECT_EQ(count(out, "old.js"), 0u);
  EXPECT_EQ(count(out, "/sub/"), 0u);
  EXPECT_EQ(count(out, "'sha256-"), 1u);
  EXPECT_EQ(count(out, sha256_source(read_file(dir / "ui" / "app.js"))), 1u);
  EXPECT_NE(out.find("kFileCount = 5;"), std::string::npos);
  EXPECT_NE(out.find("kPages[] = {\"/index.html\", nullptr}"), std::string::npos);

  // A missing interface file fails the build instead of leaving the page without it.
  fs::remove(dir / "ui" / "style.css");
  EXPECT_NE(std::system(
                (pack + (dir / "out2.cpp").string() + " " + (dir / "ui").string() + " 2>/dev/null")
                    .c_str()),
            0);
}

}  // namespace
}  // namespace tavrel::shell
