#pragma once

// A Windows error code with its system message, as the cause of a back-end error.

#include <windows.h>

#include "common/error.hpp"

namespace tavrel::printing::win {

Error windows_error(DWORD code);

}  // namespace tavrel::printing::win
