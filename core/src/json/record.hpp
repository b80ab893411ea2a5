#pragma once

// The one reader of JSON records. Its rules, shared by every record the backend or a file
// sends us:
// - members that a record does not name are ignored;
// - an optional member may be missing or null (both give none);
// - a defaulted member may be missing (its default) but not null;
// - a required member may be neither;
// - integers are JSON numbers without fraction or exponent, not negative, within the width;
// - every record is also accepted as an array of its members' values in member order (the
//   order of the reader's calls); there, only defaulted members may be left off the end.
// Failure texts follow the usual form: "missing field `jobs`",
// "invalid type: null, expected a string", "unknown variant `x`, expected one of `a`, `b`".

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.hpp"
#include "json/json.hpp"

namespace tavrel::json {

// How the failure texts name a value: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Json& v);
Error invalid_type(const Json& v, std::string_view expected);
Error invalid_value(const Json& v, std::string_view expected);
Error unknown_variant(std::string_view value, std::initializer_list<std::string_view> variants);

// Reader<T>::read(const Json&) -> Result<T>. Provided for texts, booleans, unsigned integers,
// f64, any JSON value, optional values and lists; specialise it for a record to make the record
// usable as a member or list element of another.
template <class T, class = void>
struct Reader;

template <>
struct Reader<std::string> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return Fail(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct Reader<bool> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return Fail(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct Reader<double> {
  static Result<double> read(const Json& v) {
    if (!v.is_number()) return Fail(invalid_type(v, "f64"));
    return v.get<double>();
  }
};

template <>
struct Reader<Json> {
  static Result<Json> read(const Json& v) { return v; }
};

template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                  !std::is_same_v<T, bool>>> {
  static constexpr std::string_view name() {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    return "u64";
  }
  static Result<T> read(const Json& v) {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > std::numeric_limits<T>::max()) return Fail(invalid_value(v, name()));
      return static_cast<T>(n);
    }
    // A signed number that is not negative (as a value built in code holds it) counts too.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      auto n = static_cast<std::uint64_t>(v.get<std::int64_t>());
      if (n > std::numeric_limits<T>::max()) return Fail(invalid_value(v, name()));
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) return Fail(invalid_value(v, name()));  // negative
    return Fail(invalid_type(v, name()));
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>();
    auto r = Reader<T>::read(v);
    if (!r) return Fail(std::move(r).error());
    return std::optional<T>(std::move(r).value());
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return Fail(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = Reader<T>::read(e);
      if (!r) return Fail(std::move(r).error());
      out.push_back(std::move(r).value());
    }
    return out;
  }
};

// Reads the members of one record, in member order. Each call names one member; the first
// failure is kept and later calls do nothing.
class RecordReader {
 public:
  RecordReader(const Json& value, std::string_view record_name);

  template <class T>
  void required(std::string_view key, T& out) {
    member(key, Kind::kRequired, [&](const Json& v) { return assign<T>(v, out); });
  }
  // Missing or null: none.
  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    member(key, Kind::kOptional, [&](const Json& v) { return assign<std::optional<T>>(v, out); });
  }
  // Missing: `out` keeps the default it holds. Null is read as T (an error unless T takes null).
  template <class T>
  void defaulted(std::string_view key, T& out) {
    member(key, Kind::kDefaulted, [&](const Json& v) { return assign<T>(v, out); });
  }
  // The first two with a reader of one's own: `read(const Json&) -> Result<T>`.
  template <class T, class F>
  void required_with(std::string_view key, T& out, F read) {
    member(key, Kind::kRequired, [&](const Json& v) { return assign_with(read(v), out); });
  }
  template <class T, class F>
  void optional_with(std::string_view key, std::optional<T>& out, F read) {
    member(key, Kind::kOptional, [&](const Json& v) -> Status {
      if (v.is_null()) return {};
      auto r = read(v);
      if (!r) return Fail(std::move(r).error());
      out = std::move(r).value();
      return {};
    });
  }

  // The first failure, or for the array form a length that does not fit the members.
  Status finish() const;
  bool failed() const { return failure_.has_value(); }

 private:
  enum class Kind { kRequired, kOptional, kDefaulted };

  template <class T>
  static Status assign(const Json& v, T& out) {
    return assign_with(Reader<T>::read(v), out);
  }
  template <class R, class T>
  static Status assign_with(R&& r, T& out) {
    if (!r) return Fail(std::forward<R>(r).error());
    out = std::forward<R>(r).value();
    return {};
  }

  template <class F>
  void member(std::string_view key, Kind kind, F&& read) {
    std::size_t index = members_++;
    if (failure_) return;
    const Json* v = lookup(key, index);
    if (v == nullptr) {
      if (kind == Kind::kDefaulted) return;
      if (array_form_) {
        short_at_ = short_at_ ? short_at_ : std::optional<std::size_t>(index);
        return;
      }
      if (kind == Kind::kOptional) return;
      failure_ = Error("missing field `" + std::string(key) + "`");
      return;
    }
    if (auto s = read(*v); !s) failure_ = std::move(s).error();
  }

  const Json* lookup(std::string_view key, std::size_t index) const;

  const Json& value_;
  std::string name_;
  bool array_form_ = false;
  std::size_t members_ = 0;
  std::optional<std::size_t> short_at_;
  std::optional<Error> failure_;
};

// Reads one record: `fields(RecordReader&, T&)` names its members in order.
template <class T, class F>
Result<T> read_record(const Json& value, std::string_view record_name, F&& fields) {
  T out{};
  RecordReader r(value, record_name);
  fields(r, out);
  if (auto s = r.finish(); !s) return Fail(std::move(s).error());
  return out;
}

}  // namespace tavrel::json
