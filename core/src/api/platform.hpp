#pragma once

#include <string>
#include <string_view>

namespace tavrel::api {

inline constexpr std::string_view kAgentVersion = TAVREL_VERSION;

// The platform this program was built for, "linux" (`platform_linux.cpp`, the one platform whose
// build has this library). The backend may offer releases per platform, so an agent must never
// claim another platform.
std::string_view platform_word();

// "TavrelAgent/0.2.3 (linux)".
std::string user_agent();

}  // namespace tavrel::api
