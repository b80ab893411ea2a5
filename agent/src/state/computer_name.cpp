#include "state/computer_name.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"

namespace tavrel::agent {

std::optional<std::string> clip_computer_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string_view s = *name;
  // Scalar values as (offset, length, white space?).
  struct Char {
    std::size_t at, len;
    bool space;
  };
  std::vector<Char> chars;
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Step step = utf8::decode_next(s.substr(i));
    // An ill-formed byte counts as one character of its own, and never as white space.
    const std::size_t len = step.code_point ? step.length : 1;
    chars.push_back({i, len, step.code_point && utf8::is_space(*step.code_point)});
    i += len;
  }
  std::size_t first = 0, last = chars.size();
  while (first < last && chars[first].space) ++first;
  while (last > first && chars[last - 1].space) --last;
  if (first == last) return std::nullopt;
  last = std::min(last, first + 40);
  std::size_t begin = chars[first].at;
  std::size_t end = chars[last - 1].at + chars[last - 1].len;
  return std::string(s.substr(begin, end - begin));
}

}  // namespace tavrel::agent
