// Both back ends take calls from several blocking threads at once: their job memory and their
// server connections must not be shared unsafely.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cups_fixture.hpp"
#include "printing/cups/cups_print_backend.hpp"
#include "printing/windows/windows_print_backend.hpp"

namespace tavrel::test {
namespace {

// A spooler whose queue holds job 1 printing and whose other jobs have gone; safe to share.
struct SharedSpooler : printing::win::SpoolerPort {
  // Atomic because all the polling threads go through this one fake; plain counters would be a
  // data race of the test's own.
  std::atomic<int> opened{0}, closed{0};
  std::uint32_t enum_printers_needed() override { return 0; }
  Result<std::vector<printing::win::PrinterEntry>> enum_printers(std::uint32_t) override {
    return std::vector<printing::win::PrinterEntry>{};
  }
  std::uint32_t default_printer_size() override { return 0; }
  std::optional<std::u16string> default_printer(std::uint32_t) override { return {}; }
  std::int32_t device_capabilities(const std::string&, const std::string&, std::uint16_t) override {
    return -1;
  }
  Result<printing::win::Handle> open_printer(const std::string&) override {
    ++opened;
    // No method here reads the handle back, so the fake's own address is enough to stand for an
    // open printer.
    return printing::win::Handle{this};
  }
  bool close_printer(printing::win::Handle) override { return ++closed, true; }
  std::uint32_t get_job_needed(printing::win::Handle, std::uint32_t id) override {
    // Only job 1 has a size to fetch. For any other id the fake answers 0, its way of saying that
    // the job has gone, which the test expects to see as NotFound.
    return id == 1 ? 8 : 0;
  }
  std::optional<printing::win::JobInfo> get_job(printing::win::Handle, std::uint32_t,
                                                std::uint32_t) override {
    return printing::win::JobInfo{printing::win::kJobStatusPrinting, 0, 0};
  }
  bool delete_job(printing::win::Handle, std::uint32_t) override { return true; }
  std::int32_t devmode_size(printing::win::Handle, const std::string&) override { return 0; }
  std::int32_t devmode_get(printing::win::Handle, const std::string&,
                           printing::win::DevModeBuffer&) override {
    return -1;
  }
  std::int32_t devmode_merge(printing::win::Handle, const std::string&,
                             printing::win::DevModeBuffer&) override {
    return -1;
  }
};

template <class F>
void on_threads(int n, F body) {
  std::vector<std::thread> threads;
  // Each thread gets its own copy of the body, but the bodies capture by reference and so work on
  // the same backend and counters. Joining before the return keeps those locals alive for as long
  // as a thread uses them.
  for (int t = 0; t < n; ++t) threads.emplace_back(body, t);
  for (auto& t : threads) t.join();
}

TEST(PrintBackendConcurrency, WindowsJobMemoryUnderParallelPolls) {
  auto spooler = std::make_shared<SharedSpooler>();
  // One backend serves all four threads, since its job memory is what is under test. The other
  // three ports are null: status polls and cancels have to manage with the spooler alone.
  printing::win::WindowsPrintBackend backend(std::nullopt, {spooler, nullptr, nullptr, nullptr});
  std::atomic<int> wrong{0};
  on_threads(4, [&](int t) {
    for (int i = 0; i < 200; ++i) {
      // Each thread's own id has gone after being seen printing: Completed, then NotFound.
      std::string gone = std::to_string(100 + t * 1000 + i);
      auto s = backend.job_status("P", "1");
      if (!s || !s->is<printing::OsJobStatus::Printing>()) ++wrong;
      if (!backend.job_status("P", gone)->is<printing::OsJobStatus::NotFound>()) ++wrong;
      if (!backend.cancel_job("P", "1")) ++wrong;
    }
  });
  EXPECT_EQ(wrong, 0);
  // Read after the join, so the counts are final: a handle left open on some path would make them
  // differ.
  EXPECT_EQ(spooler->opened, spooler->closed);
}

TEST(PrintBackendConcurrency, CupsCallsFromSeveralThreads) {
  auto cups = PrivateCups::start();
  ASSERT_TRUE(cups) << cups.error().chain();
  printing::cups::CupsPrintBackend backend((*cups)->server());
  std::atomic<int> failures{0};
  on_threads(4, [&](int t) {
    for (int i = 0; i < 10; ++i) {
      auto printers = backend.list_printers();
      if (!printers || printers->size() != 2) ++failures;
      // Thread 0 asks for jobs 5000 to 5009 and thread 3 for 5300 to 5309, numbers the freshly
      // started private server is expected not to know.
      auto s = backend.job_status(PrivateCups::kIppQueue, std::to_string(5000 + t * 100 + i));
      if (!s || !s->is<printing::OsJobStatus::NotFound>()) ++failures;
    }
  });
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tavrel::test
