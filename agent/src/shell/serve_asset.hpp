#pragma once

// Answers one request of the web view from the asset table: the request's path becomes a key,
// a path that names no file gets the page, the content type comes from the bytes (else the
// extension), and a page carries the policy header with the hash sources of its scripts.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "shell/asset_table.hpp"

namespace tavrel::shell {

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string served_key;  // empty for the failure answer

  // The value of a header, or empty.
  std::string header(std::string_view name) const;
};

// The key of a request URL under `origin` ("/index.html" for the bare origin).
std::string request_key(std::string_view url, std::string_view origin);

// The MIME type that the bytes' own signature names; empty when none is recognised.
std::string sniff_content_type(std::string_view bytes);
// The bytes' signature, else the requested path's last extension, else "text/html".
std::string content_type_for(std::string_view bytes, std::string_view requested_path);

// `policy` with the page's hash sources added to script-src / style-src.
std::string page_policy(std::string_view policy, const std::vector<PolicyHash>& hashes);

// How a page's bytes and a request's path are read: as UTF-8, every ill-formed stretch
// replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) {
  return utf8::repair(bytes);
}

AssetResponse serve_asset(std::string_view url, const AssetTable& table, std::string_view origin,
                          std::string_view policy);

}  // namespace tavrel::shell
