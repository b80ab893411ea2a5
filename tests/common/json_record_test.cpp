/*
 * Checks how JSON is written and parsed, and how a record is filled from it. The record tests all
 * go through read_sample, which binds the fields of one small struct, so each input either yields
 * a Sample or one exact error text. The wording is compared in full, so a change to a message in
 * the reader has to be made here too.
 */
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "json/record.hpp"

namespace tavrel::json {
namespace {

// Has two required fields, an optional one and two that keep their initial value when the input
// leaves them out.
struct Sample {
  std::string id;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  bool flag = false;
  std::vector<std::string> tags;
};

Result<Sample> read_sample(const Json& v) {
  // The order of these calls is also the order of elements when a record comes as an array:
  // ["x",3,"n",true,["t"]] fills id, count, note, flag and tags. Moving a line changes what such
  // input means. The name "Sample" ends up in the error texts.
  return read_record<Sample>(v, "Sample", [](RecordReader& r, Sample& s) {
    r.required("id", s.id);
    r.required("count", s.count);
    r.optional("note", s.note);
    r.defaulted("flag", s.flag);
    r.defaulted("tags", s.tags);
  });
}

TEST(JsonWrite, CompactSortedUtf8) {
  Json v = {{"b", 1}, {"a", "\x1f\tü"}, {"Z", nullptr}};
  // Keys are sorted by byte value, so "Z" comes before "a". The control character is escaped,
  // while "ü" stays as UTF-8.
  EXPECT_EQ(write(v), "{\"Z\":null,\"a\":\"\\u001f\\tü\",\"b\":1}");
}

TEST(JsonParse, TrailingTextAndDuplicates) {
  EXPECT_TRUE(parse("  {} \n"));
  EXPECT_FALSE(parse("{} x"));
  auto everywhere = [](std::span<const std::string>) { return true; };
  // The predicate gets the path of the object that holds the field and says whether repeats are an
  // error there; for the outermost object the path is empty.
  auto dup = parse(R"({"a":1,"a":2})", everywhere);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field `a`");
  // only below the root: the root may repeat, an entry may not
  auto below_root = [](std::span<const std::string> path) { return !path.empty(); };
  auto root = parse(R"({"a":{"x":1},"a":{"x":2}})", below_root);
  ASSERT_TRUE(root);
  // Where a repeat is allowed, the later value wins.
  EXPECT_EQ((*root)["a"]["x"], 2);
  auto inner = parse(R"({"a":{"x":1,"x":2}})", below_root);
  ASSERT_FALSE(inner);
  EXPECT_EQ(parse_or_null("<html>"), Json(nullptr));
}

TEST(RecordReader, Rules) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: reads
  };
  // ["x",3,null] reads because the fields after it have defaults, but ["x"] stops short of the
  // required count. Null suits the optional note, yet not flag, which may be absent but not null.
  // 4294967296 is 2^32, one more than a u32 holds, and 1.0 is refused for being written as
  // floating point, although its value is whole.
  const Case cases[] = {
      {R"({"id":"x","count":3})", nullptr},
      {R"({"id":"x","count":3,"note":null,"extra":[1]})", nullptr},
      {R"(["x",3,null])", nullptr},
      {R"(["x",3,"n",true,["t"]])", nullptr},
      {R"({"count":3})", "missing field `id`"},
      {R"({"id":null,"count":3})", "invalid type: null, expected a string"},
      {R"({"id":"x","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"x","count":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"x","count":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"id":"x","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"x","count":"3"})", "invalid type: string \"3\", expected u32"},
      {R"({"id":"x","count":3,"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"x","count":3,"tags":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"(["x"])", "invalid length 1, expected struct Sample with 5 elements"},
      {R"(["x",3,null,true,[],7])", "invalid length 6, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {"null", "invalid type: null, expected struct Sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = read_sample(Json::parse(c.input));
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(RecordReader, TakesNonNegativeSignedNumbersBuiltInCode) {
  // The count comes from a C++ int here and not from parsed text. Its value decides, not its
  // signed type: 7 reads, and -7 gives the same error as in the table.
  auto r = read_sample(Json{{"id", "x"}, {"count", int{7}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->count, 7u);
  auto neg = read_sample(Json{{"id", "x"}, {"count", int{-7}}});
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "invalid value: integer `-7`, expected u32");
}

TEST(RecordReader, UnknownVariantTexts) {
  EXPECT_EQ(unknown_variant("x", {"a", "b", "c"}).message(),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", {"a", "b"}).message(), "unknown variant `x`, expected `a` or `b`");
}

}  // namespace
}  // namespace tavrel::json
