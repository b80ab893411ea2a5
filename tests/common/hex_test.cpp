/*
 * Checks that bytes turn into lower-case hex digits and that no bytes give an empty text.
 */
#include "common/hex.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tavrel {
namespace {

TEST(Hex, TwoLowerCaseDigitsPerByteHighFirst) {
  EXPECT_EQ(to_hex({}), "");
  // 0x0f needs its leading zero, and 0xa5 beside 0x5a would expose swapped digits.
  const std::array<unsigned char, 6> bytes{0x00, 0x0f, 0xf0, 0xff, 0xa5, 0x5a};
  EXPECT_EQ(to_hex(bytes), "000ff0ffa55a");
}

}  // namespace
}  // namespace tavrel
