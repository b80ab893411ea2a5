#include "common/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/utf8.hpp"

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

// The invisible code points of the Unicode data, each range at its edges: the soft hyphen,
// the combining grapheme joiner, the Arabic number signs, the Hangul fillers, the Khmer
// inherent vowels, the Mongolian selectors and vowel separator, the deprecated format
// controls, the variation selectors, the interlinear annotation marks, the Egyptian, shorthand
// and musical format controls, the tag characters. The visible characters beside them stay.
TEST(Log, InvisibleCodePointsAreEscapedTheirNeighboursShown) {
  const char32_t escaped[] = {
      0x00AD,  0x034F,  0x0600,  0x0605,  0x115F,  0x1160,  0x17B4,  0x17B5,
      0x180B,  0x180E,  0x180F,  0x2065,  0x206A,  0x206F,  0x3164,  0xFE00,
      0xFE0F,  0xFFA0,  0xFFF9,  0xFFFB,  0x110BD, 0x13430, 0x1343F, 0x1BCA0,
      0x1D173, 0x1D17A, 0xE0001, 0xE0020, 0xE007F, 0xE0100, 0xE01EF,
  };
  const char32_t shown[] = {
      0x00AC, 0x00AE, 0x034E, 0x0350, 0x0606,  0x115E,  0x1161,  0x17B3,
      0x17B6, 0x180A, 0x1810, 0x2070, 0x3163,  0x3165,  0xFDFF,  0xFE10,
      0xFF9F, 0xFFA1, 0xFFFC, 0xFFFD, 0x1D172, 0x1D17B, 0x1F600, 0xE1000,
  };
  for (char32_t c : escaped) {
    std::string text = "a";
    utf8::append(text, c);
    text += "b";
    char escape[16];
    std::snprintf(escape, sizeof escape, "a\\u{%04X}b", static_cast<unsigned>(c));
    EXPECT_EQ(escape_log_text(text), escape);
  }
  for (char32_t c : shown) {
    std::string text = "a";
    utf8::append(text, c);
    EXPECT_EQ(escape_log_text(text), text) << std::hex << static_cast<unsigned>(c);
  }
}

// An outside text of any length gives a line of a few hundred bytes that says its full length;
// the cut never splits a character, and ill-formed bytes count one each.
TEST(Log, ClipForLog) {
  const std::string a199(199, 'a');
  struct Case {
    std::string text;
    std::string clipped;
  };
  const Case cases[] = {
      {"", ""},
      {"job_reassigned", "job_reassigned"},
      {std::string(200, 'e'), std::string(200, 'e')},
      {std::string(201, 'e'), std::string(200, 'e') + "… (201 bytes)"},
      {std::string(3'000'000, 'e'), std::string(200, 'e') + "… (3000000 bytes)"},
      {a199 + "ü", a199 + "… (201 bytes)"},              // 2 bytes, one over
      {a199 + "\xE2\x82\xAC!", a199 + "… (203 bytes)"},  // the euro sign whole or not at all
      {a199 + "\xFFxy", a199 + "\xFF… (202 bytes)"},     // an ill-formed byte is one
  };
  for (const Case& c : cases) EXPECT_EQ(clip_for_log(c.text), c.clipped) << c.text.size();
  EXPECT_EQ(clip_for_log("abcdef", 3), "abc… (6 bytes)");
}

}  // namespace
}  // namespace tavrel::log
