#pragma once

#include <string>

namespace tavrel::api {

// Where the backend lives: from config.json or compiled in.
struct BackendConfig {
  std::string supabase_url;  // nothing is trimmed from it
  std::string anon_key;
  friend bool operator==(const BackendConfig&, const BackendConfig&) = default;
};

}  // namespace tavrel::api
