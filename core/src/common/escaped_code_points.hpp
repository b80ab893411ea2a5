#pragma once

// The code points a log line shows only as an escape: controls, format characters and every
// default ignorable code point, as the Unicode data of the build machine lists them. The
// table is generated at build time (cmake/escaped_code_points.cmake), never kept by hand, so
// that a character the next Unicode version adds to those lists is escaped without an edit
// here.

#include <span>

namespace tavrel::log {

struct CodePointRange {
  char32_t first;
  char32_t last;  // inclusive
};

// Sorted by `first`, apart from each other (neither overlapping nor touching).
std::span<const CodePointRange> escaped_code_points();

}  // namespace tavrel::log
