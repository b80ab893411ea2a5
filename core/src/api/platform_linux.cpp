/*
 * Supplies the Linux build's platform word and composes the user agent text from it.
 */
#include "api/platform.hpp"

namespace tavrel::api {

std::string_view platform_word() {
  return "linux";
}

std::string user_agent() {
  return "TavrelAgent/" + std::string(kAgentVersion) + " (" + std::string(platform_word()) + ")";
}

}  // namespace tavrel::api
