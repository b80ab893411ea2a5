#include "common/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::log {
namespace {

// Text from outside cannot break a log line or forge one: a job id "x\ny" stays on its line.
TEST(Log, ControlCharactersOfOutsideTextAreEscapedInEveryLine) {
  Capture capture;
  get(kEngine)->warn("job {}: download failed", "x\ny");
  get(kRealtime)->warn("realtime: {}", "a\r\nINFO tavrel_core::engine: forged");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "WARN tavrel_core::engine: job x\\ny: download failed",
                "WARN tavrel_core::realtime: realtime: a\\r\\nINFO tavrel_core::engine: forged"}));
}

TEST(Log, EscapeTable) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain text ~!", "plain text ~!"},
      {"bağlantı hatası: ü", "bağlantı hatası: ü"},  // well-formed UTF-8 stays
      {"a\tb", "a\\tb"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[31m", "esc\\x1B[31m"},
      {"del\x7f", "del\\x7F"},
      {"c1\xC2\x85", "c1\\u{0085}"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u{2028}ps\\u{2029}"},
      // Format characters that reorder or hide text, at each range's edges; their neighbours
      // are visible and stay.
      {"alm\xD8\x9C", "alm\\u{061C}"},
      {"sp\xE2\x80\x8A", "sp\xE2\x80\x8A"},  // U+200A hair space
      {"zw\xE2\x80\x8Bx", "zw\\u{200B}x"},
      {"rlm\xE2\x80\x8Fx", "rlm\\u{200F}x"},
      {"hy\xE2\x80\x90", "hy\xE2\x80\x90"},  // U+2010 hyphen
      {"lre\xE2\x80\xAAx", "lre\\u{202A}x"},
      {"rlo\xE2\x80\xAEx", "rlo\\u{202E}x"},
      {"nb\xE2\x80\xAF", "nb\xE2\x80\xAF"},  // U+202F narrow no-break space
      {"ms\xE2\x81\x9F", "ms\xE2\x81\x9F"},  // U+205F medium mathematical space
      {"wj\xE2\x81\xA0x", "wj\\u{2060}x"},
      {"lri\xE2\x81\xA6x", "lri\\u{2066}x"},
      {"pdi\xE2\x81\xA9x", "pdi\\u{2069}x"},
      {"bom\xEF\xBB\xBFx", "bom\\u{FEFF}x"},
      {"bad\xFF\xC3", "bad\\xFF\\xC3"},  // ill-formed bytes, each escaped
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace tavrel::log
