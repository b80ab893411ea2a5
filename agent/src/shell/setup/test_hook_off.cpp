#include "shell/setup/test_hook.hpp"

namespace tavrel::shell {

// Release builds take commands from the page alone.
void start_test_hook(agent::SharedPtr, agent::AppPtr) {}

std::optional<std::chrono::milliseconds> test_release_delay() {
  return std::nullopt;
}

}  // namespace tavrel::shell
