/*
 * Words the failures of reading JSON and decides how each member of a record is found. The helpers
 * turn a value or an unmatched name into an Error text. RecordReader settles on the object or the
 * array form once, in its constructor, and lookup then goes by key or by position. A failure is
 * stored rather than returned, so finish has to be called after the last member call, when the
 * member count is complete.
 */
#include "json/record.hpp"

namespace tavrel::json {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + write(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return Error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Error invalid_value(const Json& v, std::string_view expected) {
  return Error("invalid value: " + describe(v) + ", expected " + std::string(expected));
}

Error unknown_variant(std::string_view value, std::initializer_list<std::string_view> variants) {
  // Built by appending: g++ 12 raises a false -Wrestrict on chains of operator+ here.
  std::string text = "unknown variant `";
  text.append(value).append("`, ");
  auto quoted = [&text](std::string_view s) { text.append("`").append(s).append("`"); };
  const auto* v = variants.begin();
  switch (variants.size()) {
    case 0:
      text.append("there are no variants");
      break;
    case 1:
      text.append("expected ");
      quoted(v[0]);
      break;
    case 2:
      text.append("expected ");
      quoted(v[0]);
      text.append(" or ");
      quoted(v[1]);
      break;
    default:
      text.append("expected one of ");
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) text.append(", ");
        quoted(v[i]);
      }
  }
  return Error(text);
}

RecordReader::RecordReader(const Json& value, std::string_view record_name)
    : value_(value), name_(record_name) {
  // Any value that is neither array nor object stores its failure here; later member calls then
  // only count, and finish returns this text.
  if (value.is_array()) {
    array_form_ = true;
  } else if (!value.is_object()) {
    failure_ = invalid_type(value, "struct " + name_);
  }
}

const Json* RecordReader::lookup(std::string_view key, std::size_t index) const {
  // The array form ignores the key: the third member call reads index 2, and an index past the end
  // gives null just as a missing key does.
  if (array_form_) return index < value_.size() ? &value_[index] : nullptr;
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

Status RecordReader::finish() const {
  if (failure_) return Fail(*failure_);
  if (array_form_) {
    // Reported only now because the text needs the full count: two values for three required
    // members give "invalid length 2" and "with 3 elements".
    if (short_at_) {
      return Fail("invalid length " + std::to_string(value_.size()) + ", expected struct " + name_ +
                  " with " + std::to_string(members_) + (members_ == 1 ? " element" : " elements"));
    }
    if (value_.size() > members_) {
      return Fail("invalid length " + std::to_string(value_.size()) +
                  ", expected fewer elements in array");
    }
  }
  return {};
}

}  // namespace tavrel::json
