#include "release/link_check.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <string>

#include "common/utf8.hpp"

namespace tavrel::release {

namespace {

// A path segment that the URL standard reads as "..": "..", ".%2e", "%2e." or "%2e%2e".
bool is_double_dot(std::string_view encoded_segment) {
  std::string s = utf8::to_lower_ascii(encoded_segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

}  // namespace

LinkRules default_link_rules() {
  // The release folder of the program's repository on the code-hosting service, and the
  // companion web app.
  return {"github.com", "morvandel", "tavrel-agent", "app.tavrel.com"};
}

bool is_allowed_download_link(std::string_view text, const LinkRules& rules) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return false;
  const auto& u = *parsed;
  if (utf8::to_lower_ascii(u.scheme()) != "https") return false;
  // The URL standard drops a port equal to the scheme's default, and an empty one.
  if (u.has_port() && !u.port().empty() && u.port() != "443") return false;
  if (u.has_userinfo() && !u.encoded_userinfo().empty()) return false;
  if (!u.has_authority()) return false;

  std::string_view path = u.encoded_path();
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    if (is_double_dot(path.substr(start, end - start))) return false;
    start = end + 1;
  }

  // Backslashes count as slashes in the URL standard; refuse them rather than guess.
  if (path.find('\\') != std::string_view::npos) return false;

  std::string host = utf8::to_lower_ascii(u.encoded_host());
  if (host.empty()) return false;
  if (host == rules.web_app_host) return true;
  if (host == rules.release_host) {
    std::string folder =
        "/" + std::string(rules.owner) + "/" + std::string(rules.repository) + "/releases/";
    return path.substr(0, folder.size()) == folder;
  }
  return false;
}

}  // namespace tavrel::release
