#pragma once

// Desktop notices through the session's notification service (libnotify).

#include <string>

#include "common/result.hpp"

namespace tavrel::shell {

// Initialises libnotify with the application's identifier; false when there is no service.
bool init_notices();
// Shows one notice now, its body as plain text (escaped for a service that reads markup);
// the service's error text on failure. Main thread only.
Status show_notice(const std::string& title, const std::string& body);

}  // namespace tavrel::shell
