// The scripted printer back end the engine tests lean on.
#include "fake_print_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tavrel {
namespace {

// Holds, status scripts and recorded calls.
TEST(FakePrintBackend, HoldsStatusScriptsAndCalls) {
  using namespace std::chrono_literals;
  auto backend = std::make_shared<test::FakePrintBackend>();
  backend->script_print(std::string("5"), test::FakePrintBackend::Hold::Yes);
  std::thread printing([&] { EXPECT_EQ(*backend->print(printing::PrintSettings{}), "5"); });
  ASSERT_TRUE(backend->wait_for_prints(1, 2s));
  EXPECT_EQ(backend->held_prints(), 1u);
  backend->release_prints();
  printing.join();
  EXPECT_EQ(backend->held_prints(), 0u);
  EXPECT_EQ(*backend->print(printing::PrintSettings{}), "1001");  // unscripted: counter ids
  EXPECT_FALSE(backend->prints()[1].file_bytes);                  // no file to copy

  using S = printing::OsJobStatus;
  backend->script_status("5", {S{S::Spooling{}}, Fail("OpenPrinter"), S{S::Deleted{}}});
  EXPECT_EQ(*backend->job_status("P", "5"), S{S::Spooling{}});
  EXPECT_FALSE(backend->job_status("P", "5"));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*backend->job_status("P", "5"), S{S::Deleted{}});
  EXPECT_EQ(*backend->job_status("P", "other"), S{S::Completed{}});
  EXPECT_EQ(backend->status_calls().size(), 5u);

  backend->script_cancel(Fail("SetJob(delete) failed"));
  EXPECT_FALSE(backend->cancel_job("P", "5"));
  EXPECT_EQ(backend->cancels(), (std::vector<test::FakePrintBackend::JobCall>{{"P", "5"}}));

  backend->set_printers({test::FakePrintBackend::printer("P", true)});
  EXPECT_EQ(backend->list_printers()->at(0).system_name, "P");
  backend->fail_listing("no spooler");
  EXPECT_FALSE(backend->list_printers());
  EXPECT_TRUE(backend->refresh());
  EXPECT_EQ(backend->refresh_count(), 1u);
}

}  // namespace
}  // namespace tavrel
