#pragma once

#include <memory>

#include "printing/printer.hpp"

namespace tavrel::agent {

// This platform's printer back end (CUPS here).
std::shared_ptr<printing::PrintBackend> make_platform_print_backend();

}  // namespace tavrel::agent
