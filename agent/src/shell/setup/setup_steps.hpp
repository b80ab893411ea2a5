#pragma once

// The setup step's one piece of work of the shell's own that needs no desktop: start at login on
// the first run. The rest of what it needs no desktop for is the agent core's
// (state/shared_parts.hpp).

#include <filesystem>

#include "shell/autostart.hpp"

namespace tavrel::shell {

// The marker "autostart_initialised" absent: start at login is turned on and the marker written
// (the start goes on after either fails; a failure to turn it on gives one WARN). Present: the
// entry is rewritten only while start at login is on; a failure to read or rewrite it gives one
// WARN.
void start_at_login_on_first_run(const std::filesystem::path& data_dir, const Autostart& autostart);

}  // namespace tavrel::shell
