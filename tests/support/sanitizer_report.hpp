#pragma once

// Finds a sanitizer's report in the output of a program built with AddressSanitizer,
// UndefinedBehaviorSanitizer or LeakSanitizer. Those reports do not always end the program
// (UndefinedBehaviorSanitizer goes on by default), so the suites that run the real program look
// for them in its output and fail on the first one.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::test {

// The report's first lines (at most `lines`), or none when the output holds no report.
inline std::optional<std::string> sanitizer_report(std::string_view output, int lines = 12) {
  // "runtime error:" opens every UndefinedBehaviorSanitizer finding; the "ERROR:" lines open
  // AddressSanitizer's and LeakSanitizer's reports.
  static constexpr std::string_view kMarks[] = {": runtime error: ", "ERROR: AddressSanitizer",
                                                "ERROR: LeakSanitizer",
                                                "SUMMARY: UndefinedBehaviorSanitizer"};
  std::size_t at = std::string_view::npos;
  for (auto mark : kMarks) at = std::min(at, output.find(mark));
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = output.rfind('\n', at);
  std::size_t end = start == std::string_view::npos ? 0 : start + 1;
  const std::size_t begin = end;
  for (int i = 0; i < lines && end < output.size(); ++i) {
    const std::size_t nl = output.find('\n', end);
    end = nl == std::string_view::npos ? output.size() : nl + 1;
  }
  return std::string(output.substr(begin, end - begin));
}

}  // namespace tavrel::test
