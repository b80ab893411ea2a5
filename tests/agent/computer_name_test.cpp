#include "state/computer_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tavrel::agent {
namespace {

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

// A name is typed text, but a caller may hand over any bytes: an ill-formed byte is one
// character of its own and never white space, not even an overlong form of a space.
TEST(ClipComputerName, IllFormedBytesAreCharactersNotWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xC0\xA0Ofis\xC0\xA0", "\xC0\xA0Ofis\xC0\xA0"},
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},
      {" \xFF\x80 ", "\xFF\x80"},
      {std::string(39, 'a') + "\xED\xA0\x80", std::string(39, 'a') + "\xED"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(clip_computer_name(in), out);
  }
}

}  // namespace
}  // namespace tavrel::agent
