/*
 * Checks UTF-8 decoding, repair, trimming and ASCII case folding at their edges. decode_next is
 * the basis: it takes one step at a time and gives a code point, or none for ill-formed bytes,
 * with the length to move on by. The malformed table runs validation, repair and stepping over the
 * same inputs, so the three must agree. Most inputs are written as raw byte escapes, since many
 * are not valid text.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "turkish_locale.hpp"

namespace tavrel::utf8 {
namespace {

// "R" in an expected repair stands for one U+FFFD.
std::string with_replacements(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    // Rows cannot use a capital R as ordinary text, since each one is replaced.
    if (c == 'R') {
      out += kReplacementBytes;
    } else {
      out += c;
    }
  }
  return out;
}

struct Malformed {
  const char* what;
  std::string bytes;
  // A pattern for with_replacements, holding one R for each ill-formed step.
  const char* repaired;
};

// One replacement stands for the longest run of bytes that could still have begun a character. E2
// 82 is a good start that was cut short, so it gives one R. E0 must be followed by A0 to BF, so in
// E0 80 80 the lead stands alone and each 80 is a stray: three. Rows with a NUL byte or with a
// letter straight after an escape need care in how the literal is written.
const Malformed kMalformed[] = {
    {"overlong slash, two bytes", "\xC0\xAF", "RR"},
    {"overlong space, two bytes", "\xC1\xA0", "RR"},
    {"overlong NUL, three bytes", std::string("\xE0\x80\x80", 3), "RRR"},
    {"overlong U+07FF, three bytes", "\xE0\x9F\xBF", "RRR"},
    {"overlong U+FFFF, four bytes", "\xF0\x8F\xBF\xBF", "RRRR"},
    {"first surrogate", "\xED\xA0\x80", "RRR"},
    {"last surrogate", "\xED\xBF\xBF", "RRR"},
    {"surrogate pair written as two sequences", "\xED\xA0\xBD\xED\xB8\x80", "RRRRRR"},
    {"U+110000", "\xF4\x90\x80\x80", "RRRR"},
    {"F5 lead", "\xF5\x80\x80\x80", "RRRR"},
    {"five-byte form", "\xF8\x88\x80\x80\x80", "RRRRR"},
    {"FE and FF", "\xFE\xFF", "RR"},
    {"two-byte sequence cut short", "a\xC3", "aR"},
    {"three-byte sequence cut short", "\xE2\x82", "R"},
    {"four-byte sequence cut short", "\xF0\x9F\x98", "R"},
    {"cut short before a letter", "\xF0\x9F\x98x", "Rx"},
    {"cut short before a lead", "\xE2\x82\xC3\xA9", "R\xC3\xA9"},
    {"stray continuation", "a\x80z", "aRz"},
    {"run of continuations", "\x80\xBF\x80", "RRR"},
    {"continuation after a whole sequence", "\xC3\xA9\xA9", "\xC3\xA9R"},
    {"lead followed by ASCII", "\xC3(", "R("},
    // The example of the Unicode standard for U+FFFD substitution (its table 3-8).
    {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "aRRRbRcRRd"},
    {"mixed with well-formed text", "B\xC3\xBCro\xED\xA0\x80PC\xF0\x9F\x96\xA8\xFF",
     "B\xC3\xBCroRRRPC\xF0\x9F\x96\xA8R"},
};

TEST(Utf8, MalformedInputIsRefusedAndRepairedPerMaximalSubpart) {
  for (const Malformed& c : kMalformed) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(is_valid(c.bytes));
    const std::string repaired = repair(c.bytes);
    EXPECT_EQ(repaired, with_replacements(c.repaired));
    // Repaired text must itself pass, so repairing again has nothing left to do.
    EXPECT_TRUE(is_valid(repaired));

    // The steps cover the text exactly, and an ill-formed one never passes for a character.
    std::size_t covered = 0, bad = 0;
    // Walks the input the way a caller would, dropping each step's bytes from the front until none
    // are left.
    for (std::string_view rest = c.bytes; !rest.empty();) {
      const Step step = decode_next(rest);
      // Has to stop the test: a step of length 0 would leave the rest unchanged and the loop would
      // never end.
      ASSERT_GT(step.length, 0u);
      // An ill-formed step has no code point at all. That keeps it apart from a real U+FFFD in the
      // input, which decodes as an ordinary character.
      if (!step.code_point) ++bad;
      covered += step.length;
      rest.remove_prefix(step.length);
    }
    EXPECT_EQ(covered, c.bytes.size());
    EXPECT_GT(bad, 0u);
  }
}

TEST(Utf8, DecodeAtTheEdgesOfEachForm) {
  struct Case {
    std::string bytes;
    std::optional<char32_t> code_point;
    std::size_t length;
  };
  // The rows sit on both sides of each change in length: 7F and 80, 7FF and 800, FFFF and 10000,
  // and the last code point 10FFFF. D7FF and E000 enclose the surrogates, which are refused. Empty
  // input is the only one with length 0. F0 90 80 has length 3, because all three bytes are a
  // valid start that lacks its fourth.
  const Case cases[] = {
      {"", std::nullopt, 0},
      {std::string(1, '\0'), U'\0', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"ab", U'a', 1},  // one character at a time
      // Ill-formed: the length is the maximal subpart.
      {"\xC0\x80", std::nullopt, 1},
      {"\xC1\xBF", std::nullopt, 1},
      {"\xE0\x9F\xBF", std::nullopt, 1},
      {"\xED\xA0\x80", std::nullopt, 1},
      {"\xF0\x8F\xBF\xBF", std::nullopt, 1},
      {"\xF4\x90\x80\x80", std::nullopt, 1},
      {"\xF5\x80", std::nullopt, 1},
      {"\xFF", std::nullopt, 1},
      {"\x80", std::nullopt, 1},
      {"\xC3", std::nullopt, 1},
      {"\xE0\xA0", std::nullopt, 2},
      {"\xF0\x90\x80", std::nullopt, 3},
      {"\xF4\x8F\xBFx", std::nullopt, 3},
  };
  for (const Case& c : cases) {
    // Prints the bytes in readable form, since many rows are not valid text.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const Step step = decode_next(c.bytes);
    EXPECT_EQ(step.code_point, c.code_point);
    EXPECT_EQ(step.length, c.length);
  }
}

TEST(Utf8, WellFormedTextPassesUnchanged) {
  for (std::string_view text : {"", "plain ASCII", "B\xC3\xBCro \xE3\x80\x80 \xF0\x9F\x96\xA8",
                                "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(is_valid(text));
    EXPECT_EQ(repair(text), text);
  }
  // The explicit length keeps the NUL inside the view; a plain literal would end after "a".
  EXPECT_TRUE(is_valid(std::string_view("a\0b", 3)));
}

TEST(Utf8, AppendWritesWhatDecodeReads) {
  // The lowest and highest code point of each encoded length, and both neighbours of the surrogate
  // range.
  for (char32_t cp :
       {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string bytes;
    append(bytes, cp);
    const Step step = decode_next(bytes);
    EXPECT_EQ(step.code_point, cp);
    // Equal lengths show that append wrote one character and nothing after it.
    EXPECT_EQ(step.length, bytes.size());
  }
}

TEST(Utf8, WhiteSpace) {
  for (char32_t cp : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u,
                      0x2005u, 0x200Au, 0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
    EXPECT_TRUE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Neighbours, and characters often taken for spaces that are not White_Space.
  for (char32_t cp : {0x00u, 0x08u, 0x0Eu, 0x1Fu, 0x21u, 0x84u, 0xA1u, 0x180Eu, 0x200Bu, 0x2060u,
                      0xFEFFu, 0xFFFDu}) {
    EXPECT_FALSE(is_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Utf8, Trim) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Trimming has to go by whole characters at both ends. In E2 80 80 E2 80 20 the first three
  // bytes are U+2000 and go, the final space goes, and the cut-short E2 80 between them stays. A
  // lone A0 or 85 is ill-formed, although the code points with those numbers are white space.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\u3000\u00a0\u2029", ""},
      {"  B\u00fcro PC \n", "B\u00fcro PC"},
      {"\u2003in\u3000side\u205f", "in\u3000side"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is not white space
      // Ill-formed bytes are not white space, whatever they would decode to.
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong spaces
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},          // overlong space, three bytes
      {"\xA0x\x85", "\xA0x\x85"},                  // the low bytes of NBSP and NEL
      {" \xE2\x80", "\xE2\x80"},                   // U+2000 cut short
      {"\xE2\x80\x80\xE2\x80 ", "\xE2\x80"},       // a space, then one cut short
      {"\xFF \xFF", "\xFF \xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trim(c.in), c.out);
  }
}

TEST(Utf8, TrimAscii) {
  EXPECT_EQ(trim_ascii(" \t\r\nkey = value\v\f"), "key = value");
  EXPECT_EQ(trim_ascii(" \t "), "");
  EXPECT_EQ(trim_ascii("\u00a0x\u00a0"), "\u00a0x\u00a0");  // only ASCII bytes go
  // A second argument replaces the default set: with only the space in it, the tabs at both ends
  // stop the trimming at once.
  EXPECT_EQ(trim_ascii("\t x \t", " "), "\t x \t");
  EXPECT_EQ(trim_ascii_start(" \tx \t"), "x \t");
  // The set is applied repeatedly and in any order, so the carriage return, the tab and the space
  // all go from the end, while the start is left alone.
  EXPECT_EQ(trim_ascii_end(" \tx \t\r", " \t\r"), " \tx");
}

// Protocol text folds A–Z alone, also where the C library's tables do otherwise.
TEST(Utf8, AsciiCaseIgnoresTheLocale) {
  // Needs a name, because the guard has to live until the last check of this test.
  test::TurkishLocale turkish;
  // Without the locale the checks below could pass and prove nothing about it, so the test stops
  // here.
  ASSERT_TRUE(turkish.active()) << "localedef could not build tr_TR.UTF-8 (package locales)";
  EXPECT_EQ(to_lower_ascii("LOCATION: Ab-Z \xC4\xB0\xC3\x87"), "location: ab-z \xC4\xB0\xC3\x87");
  // Both the text and the prefix are folded, so either one may hold the capitals.
  EXPECT_TRUE(starts_with_ascii_ci("<title>", "<TITLE"));
  EXPECT_TRUE(starts_with_ascii_ci("<TiTlE>", "<title"));
  EXPECT_FALSE(starts_with_ascii_ci("<t\xC4\xB1tle>", "<TITLE"));  // dotless i
  // A text shorter than the prefix does not match, even if it agrees as far as it goes.
  EXPECT_FALSE(starts_with_ascii_ci("<ti", "<TITLE"));
}

}  // namespace
}  // namespace tavrel::utf8
