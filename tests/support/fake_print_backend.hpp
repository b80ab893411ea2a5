#pragma once

// A printer back end with scripted answers for engine tests. Every call is recorded; all
// members are safe to call from the engine's blocking threads and the test thread at once.
//
//   auto printers = std::make_shared<FakePrintBackend>();
//   printers->set_printers({FakePrintBackend::printer("Office")});
//   printers->script_print("41", FakePrintBackend::Hold::Yes);  // waits until released
//   ...engine prints...
//   ASSERT_TRUE(printers->wait_for_prints(1, 2s));               // the engine is mid-print
//   printers->release_prints();
//   printers->script_status("41", {OsJobStatus{OsJobStatus::Printing{1, 2}},
//                                  OsJobStatus{OsJobStatus::Completed{}}});

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "printing/printer.hpp"

namespace tavrel::test {

class FakePrintBackend : public printing::PrintBackend {
 public:
  enum class Hold { No, Yes };

  struct PrintCall {
    printing::PrintSettings settings;
    // The spool file's bytes when print was called; none when it could not be read.
    std::optional<std::string> file_bytes;
  };
  struct JobCall {
    std::string printer;
    std::string job_id;
    friend bool operator==(const JobCall&, const JobCall&) = default;
  };

  // A printer with a name and otherwise default members (idle, no capabilities).
  static printing::PrinterInfo printer(std::string system_name, bool is_default = false);

  // --- list_printers: the list set last, or the listing error.
  void set_printers(std::vector<printing::PrinterInfo> printers);
  void fail_listing(std::string message);
  std::size_t list_calls() const;

  // --- print: each call takes the next scripted result; with none left, it succeeds with the
  // next id of a counter starting at "1001". A held print records its call, then waits until
  // release_prints().
  void script_print(Result<std::string> result, Hold hold = Hold::No);
  // Releases every held print scripted so far, whether it waits already or has not begun.
  void release_prints();
  std::vector<PrintCall> prints() const;
  // True once at least `count` print calls have begun (held ones included).
  bool wait_for_prints(std::size_t count, std::chrono::milliseconds timeout) const;
  // The number of print calls waiting in a hold right now.
  std::size_t held_prints() const;

  // --- job_status: per job id a sequence of answers, one per call, the last one repeating.
  // An unscripted id answers Completed.
  void script_status(std::string job_id, std::vector<Result<printing::OsJobStatus>> answers);
  std::vector<JobCall> status_calls() const;
  bool wait_for_status_calls(std::size_t count, std::chrono::milliseconds timeout) const;

  // --- cancel_job: the result of every call from now on (success until set).
  void script_cancel(Status result);
  std::vector<JobCall> cancels() const;

  // --- refresh: the result of every call from now on (success until set).
  void script_refresh(Status result);
  std::size_t refresh_count() const;

  // PrintBackend
  Result<std::vector<printing::PrinterInfo>> list_printers() override;
  Result<std::string> print(const printing::PrintSettings& settings) override;
  Result<printing::OsJobStatus> job_status(const std::string& printer,
                                           const std::string& job_id) override;
  Status cancel_job(const std::string& printer, const std::string& job_id) override;
  Status refresh() override;

 private:
  struct ScriptedPrint {
    Result<std::string> result;
    std::uint64_t hold_ticket;  // 0: not held
  };
  struct StatusScript {
    std::vector<Result<printing::OsJobStatus>> answers;
    std::size_t next = 0;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;

  std::vector<printing::PrinterInfo> printers_;
  std::optional<std::string> listing_error_;
  std::size_t list_calls_ = 0;

  std::deque<ScriptedPrint> print_script_;
  std::vector<PrintCall> prints_;
  std::uint64_t next_job_id_ = 1001;
  std::uint64_t holds_scripted_ = 0;
  std::uint64_t holds_released_ = 0;
  std::size_t held_ = 0;

  std::map<std::string, StatusScript> status_scripts_;
  std::vector<JobCall> status_calls_;

  Status cancel_result_;
  std::vector<JobCall> cancels_;

  Status refresh_result_;
  std::size_t refresh_count_ = 0;
};

}  // namespace tavrel::test
