/*
 * A one-shot gate kept in process-wide state. Construction arms it, the first write to arrive
 * turns Armed into Holding and sleeps, and release sets Off and wakes it.
 */
#include "engine/journal/write_hold.hpp"

#include <condition_variable>
#include <mutex>

namespace tavrel::test_hooks {
namespace {

// Off, waiting for a write, or holding one.
enum class HoldState { Off, Armed, Holding };
std::mutex g_hold_mu;
std::condition_variable g_hold_cv;
HoldState g_hold = HoldState::Off;

}  // namespace

JournalWriteHold::JournalWriteHold() {
  std::lock_guard lock(g_hold_mu);
  g_hold = HoldState::Armed;
}

JournalWriteHold::~JournalWriteHold() {
  release();
}

bool JournalWriteHold::wait_until_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_hold_mu);
  return g_hold_cv.wait_for(lock, limit, [] { return g_hold == HoldState::Holding; });
}

void JournalWriteHold::release() {
  std::lock_guard lock(g_hold_mu);
  g_hold = HoldState::Off;
  // The test and the held write wait on the same variable with different conditions, so all are
  // woken.
  g_hold_cv.notify_all();
}

void pass_journal_write_hold() {
  std::unique_lock lock(g_hold_mu);
  // Only Armed stops a write, so one arriving during Holding passes.
  if (g_hold != HoldState::Armed) return;
  g_hold = HoldState::Holding;
  g_hold_cv.notify_all();
  g_hold_cv.wait(lock, [] { return g_hold != HoldState::Holding; });
}

}  // namespace tavrel::test_hooks
