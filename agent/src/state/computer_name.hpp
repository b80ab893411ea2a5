#pragma once

#include <optional>
#include <string>

namespace tavrel::agent {

// The name the user typed, trimmed of white space at both ends and cut to its first 40 Unicode
// scalar values; none when nothing is left.
std::optional<std::string> clip_computer_name(const std::optional<std::string>& name);

}  // namespace tavrel::agent
