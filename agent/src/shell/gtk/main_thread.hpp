#pragma once

// Carries a call over to the GTK main thread: run at once when the caller is that thread,
// queued on its loop otherwise.

#include <functional>

namespace tavrel::shell {

void run_on_main(std::function<void()> call);

}  // namespace tavrel::shell
