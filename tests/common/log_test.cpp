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
      {"bad\xFF\xC3", "bad\\xFF\\xC3"},  // ill-formed bytes, each escaped
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace tavrel::log
