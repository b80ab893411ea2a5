#pragma once

// A hold on journal writes, so that tests can stop a write before it takes the file and see what
// the engine does meanwhile. Only test programs link it (write_hold.cpp); in the others every
// write goes through as it comes (write_hold_off.cpp) and JournalWriteHold has no definition.

#include <chrono>

namespace tavrel::test_hooks {

// While one lives, the first journal write that comes after it was made waits, before it takes
// the file, until `release` or the end of the hold; every other write goes on.
class JournalWriteHold {
 public:
  JournalWriteHold();
  ~JournalWriteHold();
  JournalWriteHold(const JournalWriteHold&) = delete;
  JournalWriteHold& operator=(const JournalWriteHold&) = delete;
  // True once a write waits at the hold, false if none came within `limit`.
  bool wait_until_held(std::chrono::milliseconds limit);
  void release();
};

// Called by every journal write before it takes the file; waits while a hold holds it. Does
// nothing outside the test programs.
void pass_journal_write_hold();

}  // namespace tavrel::test_hooks
