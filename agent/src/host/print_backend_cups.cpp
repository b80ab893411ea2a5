/*
 * Binds the platform-neutral factory to CUPS, so callers see only the PrintBackend interface.
 */
#include "host/print_backend.hpp"
#include "printing/cups/cups_print_backend.hpp"

namespace tavrel::agent {

std::shared_ptr<printing::PrintBackend> make_platform_print_backend() {
  return std::make_shared<printing::cups::CupsPrintBackend>();
}

}  // namespace tavrel::agent
