#pragma once

// The check a release's download link must pass before the tray opens it.

#include <string_view>

namespace tavrel::release {

struct LinkRules {
  std::string_view release_host;  // the code-hosting service
  std::string_view owner;
  std::string_view repository;
  std::string_view web_app_host;  // the companion web app: any path
};

// The program's own rules (its release folder and web app).
LinkRules default_link_rules();

// True only for an https URL without a port other than 443, without user name or password,
// without a double-dot segment, on the release folder of the code-hosting host or anywhere on
// the web app's host.
bool is_allowed_download_link(std::string_view text, const LinkRules& rules);

}  // namespace tavrel::release
