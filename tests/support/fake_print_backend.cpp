/*
 * Plays back scripted printer results and records the calls made to it, with one mutex over all of
 * its state. Test-side methods fill the scripts and read the records, while the PrintBackend
 * overrides consume the scripts from the engine's threads. Recording a print, a status query or a
 * cancel signals the one condition variable, which serves both the waiting tests and the held
 * prints. Holds work by ticket number, so a release covers the holds scripted up to that moment
 * and no later ones.
 */
#include "fake_print_backend.hpp"

#include <fstream>
#include <iterator>

namespace tavrel::test {

printing::PrinterInfo FakePrintBackend::printer(std::string system_name, bool is_default) {
  printing::PrinterInfo p;
  p.system_name = std::move(system_name);
  p.is_default = is_default;
  p.state = printing::PrinterState::Idle;
  return p;
}

void FakePrintBackend::set_printers(std::vector<printing::PrinterInfo> printers) {
  std::lock_guard lock(mu_);
  printers_ = std::move(printers);
  // Setting a list also ends a failure set by fail_listing, which otherwise applies to every
  // listing.
  listing_error_.reset();
}

void FakePrintBackend::fail_listing(std::string message) {
  std::lock_guard lock(mu_);
  listing_error_ = std::move(message);
}

std::size_t FakePrintBackend::list_calls() const {
  std::lock_guard lock(mu_);
  return list_calls_;
}

void FakePrintBackend::script_print(Result<std::string> result, Hold hold) {
  std::lock_guard lock(mu_);
  // Held prints are numbered from 1, and 0 marks one that does not wait. Scripting held, free,
  // held gives tickets 1, 0 and 2.
  std::uint64_t ticket = hold == Hold::Yes ? ++holds_scripted_ : 0;
  print_script_.push_back({std::move(result), ticket});
}

void FakePrintBackend::release_prints() {
  {
    std::lock_guard lock(mu_);
    // Raises the released mark to the newest ticket. With tickets 1 and 2 scripted both pass, even
    // if their print calls come later, while a hold scripted afterwards gets 3 and waits.
    holds_released_ = holds_scripted_;
  }
  cv_.notify_all();
}

std::vector<FakePrintBackend::PrintCall> FakePrintBackend::prints() const {
  std::lock_guard lock(mu_);
  return prints_;
}

bool FakePrintBackend::wait_for_prints(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is checked before waiting, so calls recorded earlier count and the wait may
  // return at once.
  return cv_.wait_for(lock, timeout, [&] { return prints_.size() >= count; });
}

std::size_t FakePrintBackend::held_prints() const {
  std::lock_guard lock(mu_);
  return held_;
}

void FakePrintBackend::script_status(std::string job_id,
                                     std::vector<Result<printing::OsJobStatus>> answers) {
  std::lock_guard lock(mu_);
  // Replaces an earlier script for the same id and starts again at its first answer.
  status_scripts_[std::move(job_id)] = StatusScript{std::move(answers), 0};
}

std::vector<FakePrintBackend::JobCall> FakePrintBackend::status_calls() const {
  std::lock_guard lock(mu_);
  return status_calls_;
}

bool FakePrintBackend::wait_for_status_calls(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return status_calls_.size() >= count; });
}

void FakePrintBackend::script_cancel(Status result) {
  std::lock_guard lock(mu_);
  cancel_result_ = std::move(result);
}

std::vector<FakePrintBackend::JobCall> FakePrintBackend::cancels() const {
  std::lock_guard lock(mu_);
  return cancels_;
}

void FakePrintBackend::script_refresh(Status result) {
  std::lock_guard lock(mu_);
  refresh_result_ = std::move(result);
}

std::size_t FakePrintBackend::refresh_count() const {
  std::lock_guard lock(mu_);
  return refresh_count_;
}

Result<std::vector<printing::PrinterInfo>> FakePrintBackend::list_printers() {
  std::lock_guard lock(mu_);
  // Counted before the error check, so failed listings are included.
  ++list_calls_;
  if (listing_error_) return Fail(*listing_error_);
  return printers_;
}

Result<std::string> FakePrintBackend::print(const printing::PrintSettings& settings) {
  // Read outside the lock: the file may be large and other calls must not wait for it.
  std::optional<std::string> bytes;
  // An empty file gives an empty string, whereas a file that cannot be opened leaves `bytes`
  // without a value.
  if (std::ifstream in(settings.file, std::ios::binary); in) {
    bytes.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::unique_lock lock(mu_);
  std::optional<ScriptedPrint> scripted;
  if (!print_script_.empty()) {
    // The entry leaves the queue before any hold, so a second print running meanwhile takes the
    // next one.
    scripted.emplace(std::move(print_script_.front()));
    print_script_.pop_front();
  }
  prints_.push_back({settings, std::move(bytes)});
  // Signalled before the hold below, which lets wait_for_prints see a print that is still in
  // progress.
  cv_.notify_all();
  // The counter moves only here, so scripted results do not use up ids.
  if (!scripted) return std::to_string(next_job_id_++);
  if (std::uint64_t ticket = scripted->hold_ticket; ticket != 0) {
    ++held_;
    // Waiting gives up mu_, so release_prints and the other calls can proceed. The ticket test
    // also ignores wake-ups meant for other waiters.
    cv_.wait(lock, [&] { return holds_released_ >= ticket; });
    --held_;
  }
  return std::move(scripted->result);
}

Result<printing::OsJobStatus> FakePrintBackend::job_status(const std::string& printer,
                                                           const std::string& job_id) {
  std::lock_guard lock(mu_);
  status_calls_.push_back({printer, job_id});
  cv_.notify_all();
  auto it = status_scripts_.find(job_id);
  // A script with no answers counts as unscripted, which also keeps the indexing below in range.
  if (it == status_scripts_.end() || it->second.answers.empty()) {
    return printing::OsJobStatus{printing::OsJobStatus::Completed{}};
  }
  StatusScript& script = it->second;
  const auto& answer = script.answers[script.next];
  // Stops at the last index: with three answers, successive calls use 0, 1, 2, 2.
  if (script.next + 1 < script.answers.size()) ++script.next;
  return answer;
}

Status FakePrintBackend::cancel_job(const std::string& printer, const std::string& job_id) {
  std::lock_guard lock(mu_);
  // Recorded whatever the scripted result is, so failed cancels show up too.
  cancels_.push_back({printer, job_id});
  cv_.notify_all();
  return cancel_result_;
}

Status FakePrintBackend::refresh() {
  std::lock_guard lock(mu_);
  ++refresh_count_;
  return refresh_result_;
}

}  // namespace tavrel::test
