#include "state/qr_svg.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "temp_dir.hpp"

namespace tavrel::agent {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string attr(const std::string& svg, const std::string& name) {
  std::smatch m;
  std::regex re("<svg[^>]* " + name + "=\"([^\"]*)\"");
  return std::regex_search(svg, m, re) ? m[1].str() : "";
}

// The dark modules drawn by the path, as (column, row) in the symbol (quiet zone removed).
std::set<std::pair<int, int>> dark_modules(const std::string& svg, int u) {
  std::set<std::pair<int, int>> out;
  std::regex sub(R"(M(\d+) (\d+)h(\d+)v(\d+)H(\d+)V(\d+))");
  for (std::sregex_iterator it(svg.begin(), svg.end(), sub), end; it != end; ++it) {
    int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
    EXPECT_EQ(std::stoi((*it)[3]), u);
    EXPECT_EQ(std::stoi((*it)[4]), u);
    EXPECT_EQ(std::stoi((*it)[5]), x);
    EXPECT_EQ(std::stoi((*it)[6]), y);
    out.insert({x / u - 4, y / u - 4});
  }
  return out;
}

TEST(QrSvg, ModuleAndImageSizesFollowTheCeilingRule) {
  struct Case {
    int version, u, s;
  };
  for (auto c : {Case{1, 8, 232}, Case{3, 6, 222}, Case{40, 2, 370}}) {
    EXPECT_EQ(qr_module_pixels(c.version), c.u) << c.version;
    EXPECT_EQ(qr_image_pixels(c.version), c.s) << c.version;
  }
}

TEST(QrSvg, SmallestVersionAtLevelMWithoutBoost) {
  struct Case {
    std::string text;
    std::string size;  // width and height
  };
  // Byte mode at level M holds 14 bytes in version 1 and 42 in version 3 (level L would hold
  // 17 and 53); 2331 bytes is the most version 40 holds.
  const Case cases[] = {{std::string(14, 'a'), "232"},
                        {std::string(15, 'a'), "231"},
                        {std::string(42, 'a'), "222"},
                        {std::string(2331, 'a'), "370"}};
  for (const auto& c : cases) {
    auto svg = render_qr_svg(c.text);
    ASSERT_TRUE(svg) << c.text.size();
    EXPECT_EQ(attr(*svg, "width"), c.size) << c.text.size();
    EXPECT_EQ(attr(*svg, "height"), c.size);
    EXPECT_EQ(attr(*svg, "viewBox"), "0 0 " + c.size + " " + c.size);
  }
  // A one-letter text fits level H in version 1 too; the level stays M. The format bits next
  // to the top-left finder give the level: M (00 masked with 10) draws (0,8) dark, (1,8) light.
  auto svg = render_qr_svg("A");
  ASSERT_TRUE(svg);
  auto dark = dark_modules(*svg, 8);
  EXPECT_TRUE(dark.count({0, 8}));
  EXPECT_FALSE(dark.count({1, 8}));
}

TEST(QrSvg, TooLongDataFails) {
  auto svg = render_qr_svg(std::string(2332, 'a'));
  ASSERT_FALSE(svg);
  EXPECT_EQ(svg.error().message(), "data too long");
}

TEST(QrSvg, MatchesTheGoldenDocument) {
  auto svg = render_qr_svg("tavrel://pair?c=42");
  ASSERT_TRUE(svg);
  EXPECT_EQ(*svg, read_file(std::filesystem::path(TAVREL_AGENT_TEST_DATA) / "qr_golden.svg"));
}

// The picture must scan back to exactly the service's text, non-ASCII included. rsvg-convert
// draws it as PNG first: ImageMagick, which zbarimg reads through, has no SVG coder of its own
// unless an optional package is there.
TEST(QrSvg, ScansBackToTheServiceText) {
  const std::string texts[] = {"https://tavrel.example/pair?code=12345678&k=Zx_9",
                               "TAVREL-PAIR 1234 5678", "kod: çğış — 配对"};
  const test::TempDir temp("tavrel-qr");
  const std::filesystem::path& dir = temp.path();
  int i = 0;
  for (const auto& text : texts) {
    auto svg = render_qr_svg(text);
    ASSERT_TRUE(svg);
    auto file = dir / ("qr" + std::to_string(i++) + ".svg");
    auto png = std::filesystem::path(file).replace_extension(".png");
    std::ofstream(file, std::ios::binary) << *svg;
    std::string draw = "rsvg-convert -f png -o '" + png.string() + "' '" + file.string() + "'";
    ASSERT_EQ(std::system(draw.c_str()), 0) << draw;
    std::string cmd =
        "zbarimg -q --raw -Sdisable -Sqrcode.enable '" + png.string() + "' 2>/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    std::array<char, 4096> buf{};
    while (auto n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    EXPECT_EQ(pclose(pipe), 0) << text;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace tavrel::agent
