#pragma once

// The compiled-in application settings: identity, the one window and the page's policy.
// Nothing here is read at run time.

#include <string_view>

namespace tavrel::shell {

inline constexpr std::string_view kProductName = "Tavrel";
inline constexpr std::string_view kAppVersion = TAVREL_VERSION;
inline constexpr std::string_view kIdentifier = "com.morvandel.tavrel.agent";
inline constexpr std::string_view kSummary =
    "Tavrel Agent \u2013 prints from your phone to this computer's printers";
inline constexpr std::string_view kPackageName = "tavrel-agent";

// The origin that the page is served under: a scheme of the program's own, never the network.
inline constexpr std::string_view kScheme = "tavrel";
inline constexpr std::string_view kOrigin = "tavrel://app";

inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src "
    "'self'";

struct WindowSettings {
  std::string_view window_name = "main";
  std::string_view start_page = "index.html";
  std::string_view caption = "Tavrel";
  double initial_width = 440;
  double initial_height = 680;
  double minimum_width = 400;
  double minimum_height = 560;
  bool centred = true;
  bool created_at_start = true;
  bool shown_at_start = false;
};
inline constexpr WindowSettings kMainWindow{};

// The tray icon's id.
inline constexpr std::string_view kTrayId = "tavrel";

}  // namespace tavrel::shell
