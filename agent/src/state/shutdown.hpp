#pragma once

// The quit: every engine told to shut down, then the program's exit.

#include "async/runtime.hpp"
#include "state/shared.hpp"

namespace tavrel::agent {

// Tells every engine to shut down and ends the program with code 0 after the grace period,
// whatever the engines' channels do.
async::Task<void> shutdown_and_exit(AppPtr app, SharedPtr shared);

}  // namespace tavrel::agent
