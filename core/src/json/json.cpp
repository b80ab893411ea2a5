#include "json/json.hpp"

#include <vector>

namespace tavrel::json {
namespace {

struct DuplicateKey {
  std::string key;
};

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
  try {
    if (!reject_duplicates) return Json::parse(text.begin(), text.end());

    struct Frame {
      bool object;
      std::vector<std::string> keys;
    };
    std::vector<Frame> frames;
    std::vector<std::string> path;  // path[i] leads from frames[i] to frames[i+1]
    std::string pending_key = "#";
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
          if (!frames.empty()) path.push_back(frames.back().object ? pending_key : "#");
          frames.push_back({event == Json::parse_event_t::object_start, {}});
          break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
          frames.pop_back();
          if (!path.empty()) path.pop_back();
          break;
        case Json::parse_event_t::key: {
          auto key = parsed.get<std::string>();
          auto& keys = frames.back().keys;
          bool seen = std::find(keys.begin(), keys.end(), key) != keys.end();
          if (seen && reject_duplicates(path)) throw DuplicateKey{key};
          if (!seen) keys.push_back(key);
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
  } catch (const Json::exception& e) {
    return Fail(strip_prefix(e.what()));
  }
}

Json parse_or_null(std::string_view text) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? Json(nullptr) : v;
}

}  // namespace tavrel::json
