/*
 * Checks the value-or-error types: a Result holds a value or an Error, and a Status holds success
 * or an Error.
 */
#include "common/result.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Fail("not positive");
  return v;
}

TEST(Result, CarriesValueOrError) {
  auto ok = parse_positive(3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  auto bad = parse_positive(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "not positive");
}

TEST(Error, ShowsMessageAloneOrWithCauses) {
  // Each context goes in front of what was there: message() shows the one added last, and chain()
  // runs from it back to the first cause.
  Error e = Error("EOF while parsing").context("decode").context("invalid config.json");
  EXPECT_EQ(e.message(), "invalid config.json");
  EXPECT_EQ(e.chain(), "invalid config.json: decode: EOF while parsing");
}

TEST(Status, DefaultsToSuccess) {
  Status s;
  EXPECT_TRUE(s);
  Status f = Fail("no");
  EXPECT_FALSE(f);
  EXPECT_EQ(f.error().message(), "no");
}

}  // namespace
}  // namespace tavrel
