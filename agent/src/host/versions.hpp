#pragma once

// Semantic versions of released agents, compared with the running one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::agent {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers
  friend bool operator==(const Version&, const Version&) = default;
};

// Trims white space, drops every leading "v"/"V", then reads Semantic Versioning 2.0.0 syntax.
std::optional<Version> parse_version(std::string_view text);

// Negative, zero or positive. Pre-release ranks below its release; with equal numbers and
// pre-release, build metadata ranks above none (then identifier by identifier, as pre-release).
int compare_versions(const Version& a, const Version& b);

// True only when `text` parses and is greater than `running` (the agent's own version).
bool is_newer_version(std::string_view text);
bool is_newer_version(std::string_view text, std::string_view running);

}  // namespace tavrel::agent
