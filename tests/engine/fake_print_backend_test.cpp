// The scripted printer back end that the engine tests lean on behaves as a real one does where
// those tests depend on it: the file is taken during print (the engine deletes its spool file
// once the job is submitted), the calls block independently (one stuck print holds up no other
// call, as with a print server that stops answering), each print gets an id of its own in
// decimal, and a job's status stays at its final state while the engine keeps polling.
#include "fake_print_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "temp_dir.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using S = printing::OsJobStatus;
using test::FakePrintBackend;

printing::PrintSettings settings_for(const std::filesystem::path& file) {
  printing::PrintSettings s;
  s.file = file;
  s.printer = "P";
  return s;
}

bool is_decimal(const std::string& id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
}

TEST(FakePrintBackend, TakesTheFileDuringPrintAndGivesEachPrintItsOwnId) {
  test::TempDir dir{"tavrel-fake-backend"};
  const auto file = dir.write("job-J1.pdf", "%PDF-1.7 first");
  FakePrintBackend backend;
  auto first = backend.print(settings_for(file));
  // What the engine does once the job is submitted: the spool file goes.
  std::ofstream(file, std::ios::trunc) << "overwritten";
  std::filesystem::remove(file);
  auto second = backend.print(settings_for(file));

  ASSERT_TRUE(first && second);
  EXPECT_TRUE(is_decimal(*first)) << *first;
  EXPECT_TRUE(is_decimal(*second)) << *second;
  EXPECT_NE(*first, *second);
  const auto prints = backend.prints();
  ASSERT_EQ(prints.size(), 2u);
  EXPECT_EQ(prints[0].file_bytes, "%PDF-1.7 first");
  EXPECT_EQ(prints[1].file_bytes, std::nullopt);  // nothing there to send
}

TEST(FakePrintBackend, AHeldPrintHoldsUpNoOtherCall) {
  test::TempDir dir{"tavrel-fake-backend"};
  const auto file = dir.write("job-J1.pdf", "%PDF-");
  auto backend = std::make_shared<FakePrintBackend>();
  backend->set_printers({FakePrintBackend::printer("P", true)});
  backend->script_print(std::string("41"), FakePrintBackend::Hold::Yes);
  auto held = std::async(std::launch::async, [&] { return backend->print(settings_for(file)); });
  ASSERT_TRUE(backend->wait_for_prints(1, 5s));

  // Each on a thread of its own, as on the blocking pool; none may wait for the held print.
  auto others = std::async(std::launch::async, [&] {
    return backend->list_printers().ok() && backend->job_status("P", "7").ok() &&
           backend->cancel_job("P", "7").ok() && backend->refresh().ok() &&
           backend->print(settings_for(file)).ok();
  });
  ASSERT_EQ(others.wait_for(5s), std::future_status::ready) << "a held print blocked a call";
  EXPECT_TRUE(others.get());
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);

  backend->release_prints();
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(*held.get(), "41");
}

TEST(FakePrintBackend, AJobStaysAtItsFinalStateWhilePolled) {
  FakePrintBackend backend;
  backend.script_status("5", {S{S::Spooling{}}, Fail("OpenPrinter"), S{S::Deleted{}}});
  EXPECT_EQ(*backend.job_status("P", "5"), S{S::Spooling{}});
  EXPECT_FALSE(backend.job_status("P", "5"));  // one failed poll, then the spooler answers again
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*backend.job_status("P", "5"), S{S::Deleted{}});
}

}  // namespace
}  // namespace tavrel
