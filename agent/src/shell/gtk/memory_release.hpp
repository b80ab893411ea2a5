#pragma once

// Hands memory the hidden program no longer uses back to the system: the heap's free pages, and
// the pages of program and library files that the window's web view brought in (its libraries
// stay loaded; their pages come back from the files when a window needs them again).

namespace tavrel::shell {

void release_unused_memory();

}  // namespace tavrel::shell
