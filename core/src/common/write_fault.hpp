#pragma once

// A fault injected into write_atomic, so that tests can prove that a failed save keeps the old
// file. Only test programs link it (write_fault.cpp); in the others every write goes through
// as it comes (write_fault_off.cpp) and WriteAtomicFault has no definition.

namespace tavrel::test_hooks {

// The steps of write_atomic, in order.
enum class WriteStep { Create, Write, Flush, Rename };

// While one lives, every write_atomic in the process fails at `step` as the file system would
// (the disk full, a rename refused).
class WriteAtomicFault {
 public:
  explicit WriteAtomicFault(WriteStep step);
  ~WriteAtomicFault();
  WriteAtomicFault(const WriteAtomicFault&) = delete;
  WriteAtomicFault& operator=(const WriteAtomicFault&) = delete;
};

// Whether write_atomic is to fail at `step` now; always false outside the test programs.
bool write_fails_at(WriteStep step);

}  // namespace tavrel::test_hooks
