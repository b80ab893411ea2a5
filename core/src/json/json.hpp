#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavrel::json {

// Objects keep their members in ascending byte order of the keys, whatever order the code
// adds them in: the order every JSON text the agent writes must have.
using Json = nlohmann::json;
// Objects keep insertion order: for files whose key order is fixed (journal, accounts.json,
// the state snapshot).
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that the reader of outside JSON takes. Copying,
// writing and comparing a value recurse once per level, so a reply nested a few thousand levels
// deep would overflow the stack; no record of ours comes near this depth.
inline constexpr int kMaxDepth = 128;

// Compact text (no spaces, no line breaks), UTF-8 unchanged, control characters escaped as
// \b \t \n \f \r or \u00xx (lower-case hex). Invalid UTF-8 in a string becomes U+FFFD.
std::string write(const Json& value);
std::string write(const OrderedJson& value);

// Where a key given twice in one object is an error rather than "the later one wins".
// `path` names the object: the keys that lead to it from the root, "#" standing for an array
// element (the root object's path is empty).
using DuplicateRule = std::function<bool(std::span<const std::string> path)>;
// The same, told the key too: for records where only some members may not repeat.
using DuplicateKeyRule =
    std::function<bool(std::span<const std::string> path, std::string_view key)>;

// One JSON document; surrounding whitespace is allowed, anything else after it is an error.
// With a rule, a duplicate key where the rule says so fails with "duplicate field `key`".
// Arrays and objects nested more than kMaxDepth deep fail with "recursion limit exceeded".
Result<Json> parse(std::string_view text, const DuplicateRule& reject_duplicates = {});
Result<Json> parse_checking_keys(std::string_view text, const DuplicateKeyRule& reject_duplicates);

// A reply body that is not JSON (or nested too deep) counts as null.
Json parse_or_null(std::string_view text);

}  // namespace tavrel::json
