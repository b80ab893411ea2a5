/*
 * Holds the step that is to fail in one process-wide atomic, which a living WriteAtomicFault sets
 * and `write_fails_at` compares with.
 */
#include "common/write_fault.hpp"

#include <atomic>

namespace tavrel::test_hooks {
namespace {

// -1: no fault injected.
std::atomic<int> g_fault_step{-1};

}  // namespace

WriteAtomicFault::WriteAtomicFault(WriteStep step) {
  g_fault_step = static_cast<int>(step);
}
WriteAtomicFault::~WriteAtomicFault() {
  g_fault_step = -1;
}

bool write_fails_at(WriteStep step) {
  return g_fault_step.load() == static_cast<int>(step);
}

}  // namespace tavrel::test_hooks
