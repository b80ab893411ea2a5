#include "shell/test_hook.hpp"

namespace tavrel::shell {

// Release builds take commands from the page alone.
void start_test_hook(agent::SharedPtr, agent::AppPtr) {}

}  // namespace tavrel::shell
