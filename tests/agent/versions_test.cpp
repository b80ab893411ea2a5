/*
 * Checks version parsing and ordering by table. is_newer_version with one argument compares with
 * the running agent, with two arguments with a given version; text that does not parse is not
 * newer than anything, so a malformed release is not offered.
 */
#include "host/versions.hpp"

#include <gtest/gtest.h>

namespace tavrel::agent {
namespace {

TEST(Versions, NewerThanTheRunningAgent) {
  struct Case {
    const char* text;
    bool newer;
  };
  // The table holds for a running version of 0.2.3. Surrounding spaces and leading v or V letters
  // are accepted; two-part versions, leading zeros, inner spaces and empty suffixes are not.
  const Case cases[] = {
      {"0.2.4", true},         {"v0.3.0", true},      {" V1.0.0 ", true},
      {"0.10.0", true},        {"0.2.3+1", true},     {"0.3.0-beta", true},
      {"vV0.2.4", true},       {"0.2.3", false},      {"0.2.2", false},
      {"v0.2.3", false},       {"0.2.3-rc.1", false}, {"0.3", false},
      {"latest", false},       {"", false},           {"0.02.5", false},
      {"0.2.4.", false},       {"0.2. 4", false},     {"0.2.4-", false},
      {"0.2.4+", false},       {"0.2.4-01", false},   {"1.0.0-rc..1", false},
      {"0.2.3+build.7", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.text), c.newer) << '"' << c.text << '"';
}

// Neighbours are compared in both directions. Numeric parts compare as numbers (beta.2 before
// beta.11), and build metadata ranks above none, where SemVer itself would ignore it.
TEST(Versions, PrecedenceFollowsSemVer) {
  // Each is smaller than the next.
  const char* order[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.0+1",      "1.0.1",         "1.10.0",           "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = parse_version(order[i]);
    auto b = parse_version(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i] << " / " << order[i + 1];
    EXPECT_LT(compare_versions(*a, *b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(compare_versions(*b, *a), 0);
  }
  // The largest 64-bit unsigned number still parses; one more makes the whole version invalid
  // instead of wrapping to 0.
  EXPECT_TRUE(is_newer_version("18446744073709551615.0.0", "0.2.3"));
  EXPECT_FALSE(is_newer_version("18446744073709551616.0.0", "0.2.3"));  // does not fit
}

}  // namespace
}  // namespace tavrel::agent
