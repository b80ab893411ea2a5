/*
 * The empty variant of the hook: a write passes without waiting.
 */
#include "engine/journal/write_hold.hpp"

namespace tavrel::test_hooks {

void pass_journal_write_hold() {}

}  // namespace tavrel::test_hooks
