// The files the build compiles in as they are: each is its source file, byte for byte.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/asset_table.hpp"

namespace tavrel::shell {
namespace {

namespace fs = std::filesystem;

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedFiles, EachIsItsSourceFileByteForByte) {
  const fs::path shell = TAVREL_SHELL_DIR;
  for (const auto& [name, file] : {std::pair{"tray-normal.png", shell / "icons/tray-normal.png"},
                                   std::pair{"tray-alert.png", shell / "icons/tray-alert.png"},
                                   std::pair{"bridge.js", shell / "bridge.js"}}) {
    SCOPED_TRACE(name);
    const std::string bytes = read_whole(file);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(packed_raw(name), bytes);
  }
  EXPECT_TRUE(packed_raw("tray.png").empty());
  EXPECT_TRUE(packed_raw("").empty());
}

}  // namespace
}  // namespace tavrel::shell
