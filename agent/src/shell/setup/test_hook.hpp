#pragma once

// Test builds only: the end-to-end tests drive the running program through a Unix socket
// instead of the page. When the environment names one (TAVREL_TEST_HOOK=/path/to/socket), the
// program listens there; each line it reads is one JSON call {"cmd": name, "args": {...}},
// dispatched exactly as the page's call would be, and each answer is one line: {"ok": value},
// {"err": "text"} or {"unhandled": name}. Builds without the hook compile a version that does
// nothing.

#include <chrono>
#include <optional>

#include "state/shared.hpp"

namespace tavrel::shell {

void start_test_hook(agent::SharedPtr shared, agent::AppPtr app);

// Test builds: TAVREL_TEST_RELEASE_DELAY_MS, how long the hidden window keeps its web view.
// Other builds always keep the production delay.
std::optional<std::chrono::milliseconds> test_release_delay();

}  // namespace tavrel::shell
