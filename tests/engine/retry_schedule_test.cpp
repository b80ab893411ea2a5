// The planned waits between attempts, exactly: the timed engine tests check only that each wait
// happened (a timer never fires early) and was not of the wrong scale, since a loaded machine
// wakes a worker late by no fixed bound.

#include <gtest/gtest.h>

#include "engine/retry_rules.hpp"

namespace tavrel::engine {
namespace {

using namespace std::chrono_literals;

TEST(RetrySchedule, WaitsBetweenAttempts) {
  using Rule = Clock::duration (*)(Clock::duration, unsigned);
  struct Case {
    const char* name;
    Rule rule;
    std::vector<unsigned> n;
    std::vector<Clock::duration> waits;  // in units of 100 ms
  };
  const Case cases[] = {
      {"download", download_retry_wait, {1, 2, 3}, {200ms, 400ms, 800ms}},
      {"confirmation", confirm_retry_wait, {1, 2, 3, 4}, {100ms, 200ms, 300ms, 400ms}},
      {"final report",
       final_report_retry_wait,
       {1, 2, 3, 4, 5},
       {100ms, 200ms, 300ms, 400ms, 500ms}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.n.size(); ++i) {
      EXPECT_EQ(c.rule(100ms, c.n[i]), c.waits[i]) << c.name << " " << c.n[i];
    }
  }
}

}  // namespace
}  // namespace tavrel::engine
