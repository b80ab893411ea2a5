/*
 * Decides whether a version text names a newer release than another one, by default the running
 * agent's. Both texts go through parse_version, which cuts off the build metadata, then the
 * pre-release part, and reads three numbers from what is left; compare_versions then ranks the two
 * results field by field. A text that does not parse gives none, which is_newer_version turns into
 * false, so malformed input never counts as newer.
 */
#include "host/versions.hpp"

#include <charconv>

#include "api/platform.hpp"
#include "common/utf8.hpp"

namespace tavrel::agent {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "0" passes but "01" does not. A value too large for 64 bits makes from_chars report an error and
// so gives none, rather than wrapping round.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// callers rely on this to refuse stray dots. The parts are views into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool identifier_char(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Dot-separated identifiers, none empty; numeric pre-release identifiers have no leading zero.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  for (auto part : split(s, '.')) {
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!identifier_char(c)) return std::nullopt;
    }
    if (pre_release && is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

// A numeric identifier ranks below one with letters, and a list that is the start of the other
// ranks below it: alpha < alpha.1 < alpha.beta.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = is_digits(a[i]);
    bool bn = is_digits(b[i]);
    if (an && bn) {
      // Without leading zeros, the longer number is the greater one.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    }
    // Digit strings of equal length sort as text just as they do by value, so no conversion is
    // needed and long numbers cannot overflow.
    if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::string_view s = utf8::trim(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);

  Version v;
  // The plus must be looked for before the dash, because build metadata may hold hyphens: in
  // "1.2.3+a-b" the dash starts no pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(s.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(s.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]);
  auto minor = number(core[1]);
  auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // Settled before compare_identifiers, which would rank the empty list lower and so put 1.0.0
  // below 1.0.0-rc.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

bool is_newer_version(std::string_view text, std::string_view running) {
  auto given = parse_version(text);
  auto own = parse_version(running);
  return given && own && compare_versions(*given, *own) > 0;
}

bool is_newer_version(std::string_view text) {
  return is_newer_version(text, api::kAgentVersion);
}

}  // namespace tavrel::agent
