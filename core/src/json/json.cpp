/*
 * Writes compact JSON and parses outside text with nlohmann::json, turning the parser's exceptions
 * into failed Results. The other readers go through parse_checking_keys, whose parser callback
 * limits the nesting and, given a rule, tracks the keys of each open object. Returning false from
 * that callback would merely drop a value, so private exception types are thrown to stop the parse
 * and are caught in the same function.
 */
#include "json/json.hpp"

#include <unordered_set>
#include <vector>

namespace tavrel::json {
namespace {

struct DuplicateKey {
  std::string key;
};

struct TooDeep {};

std::string strip_prefix(std::string what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the readable part
  if (auto p = what.find("] "); what.starts_with("[json.exception.") && p != std::string::npos) {
    what.erase(0, p + 2);
  }
  return what;
}

}  // namespace

std::string write(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string write(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<Json> parse(std::string_view text, const DuplicateRule& reject_duplicates) {
  if (!reject_duplicates) return parse_checking_keys(text, {});
  // The adapter holds the caller's rule by reference, which works because it is called only before
  // this function returns.
  return parse_checking_keys(
      text, [&reject_duplicates](std::span<const std::string> path, std::string_view) {
        return reject_duplicates(path);
      });
}

Result<Json> parse_checking_keys(std::string_view text, const DuplicateKeyRule& reject_duplicates) {
  try {
    if (!reject_duplicates) {
      auto depth_only = [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
          throw TooDeep{};
        }
        return true;
      };
      return Json::parse(text.begin(), text.end(), depth_only);
    }

    struct Frame {
      bool object;
      std::unordered_set<std::string> keys;  // a list would make a wide object quadratic
    };
    std::vector<Frame> frames;
    std::vector<std::string> path;  // path[i] leads from frames[i] to frames[i+1]
    std::string pending_key = "#";
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
          if (depth >= kMaxDepth) throw TooDeep{};
          // For {"a":[{"b":1}]} the root adds nothing, the array adds "a" and the inner object
          // adds "#", so the rule sees the path "a", "#" for key "b".
          if (!frames.empty()) path.push_back(frames.back().object ? pending_key : "#");
          frames.push_back({event == Json::parse_event_t::object_start, {}});
          break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
          frames.pop_back();
          // The path is one shorter than the frames, so it is already empty when the root closes.
          if (!path.empty()) path.pop_back();
          break;
        case Json::parse_event_t::key: {
          auto key = parsed.get<std::string>();
          auto& keys = frames.back().keys;
          bool seen = !keys.insert(key).second;
          // The rule is asked only about a repeated key; if it allows the repeat, parsing goes on
          // and the later value wins.
          if (seen && reject_duplicates(path, key)) throw DuplicateKey{key};
          pending_key = std::move(key);
          break;
        }
        case Json::parse_event_t::value:
          break;
      }
      return true;
    };
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateKey& d) {
    return Fail("duplicate field `" + d.key + "`");
  } catch (const TooDeep&) {
    return Fail("recursion limit exceeded");
  } catch (const Json::exception& e) {
    return Fail(strip_prefix(e.what()));
  }
}

// A body holding a literal null gives the same result as a failed parse, so callers cannot tell
// the two apart.
Json parse_or_null(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return nullptr;
  return std::move(parsed).value();
}

}  // namespace tavrel::json
