/*
 * Answers no for every step, so no failure is injected.
 */
#include "common/write_fault.hpp"

namespace tavrel::test_hooks {

bool write_fails_at(WriteStep) {
  return false;
}

}  // namespace tavrel::test_hooks
