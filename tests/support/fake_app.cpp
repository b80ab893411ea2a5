/*
 * Keeps the agent's shell calls in vectors, counters and one flag, all guarded by mu_, and hands
 * tests copies of them, so a test can look while workers are still calling. Calls that can be made
 * to fail look at an optional text under the same mutex; while it is set they return it as the
 * error. The run time pointer is outside the mutex and changes only in shutdown(), after the
 * workers have been joined.
 */
#include "fake_app.hpp"

namespace tavrel::test {

FakeApp::FakeApp(std::size_t workers, std::size_t blocking_threads)
    : runtime_(std::make_unique<async::Runtime>(workers, blocking_threads)) {}

FakeApp::~FakeApp() {
  // Does nothing if the test has already called shutdown(), since the pointer is null by then.
  shutdown();
}

async::Runtime& FakeApp::runtime() {
  return *runtime_;
}

void FakeApp::shutdown() {
  // The run time stays reachable until its workers have stopped: a task still running may ask
  // for it (to spawn or to reach the blocking pool) while the workers wind down.
  if (!runtime_) return;
  runtime_->stop();
  runtime_->join();
  runtime_.reset();
}

Status FakeApp::emit_state(std::uint64_t sequence, const std::string& payload_json) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({"state", payload_json, sequence});
  }
  return {};
}

void FakeApp::show_main_window() {
  {
    std::lock_guard lock(mu_);
    ++shown_;
  }
}

Status FakeApp::notify(const std::string& title, const std::string& body) {
  {
    std::lock_guard lock(mu_);
    notices_.push_back({title, body});
  }
  return {};
}

Status FakeApp::open_external_url(const std::string& url) {
  {
    std::lock_guard lock(mu_);
    // Noted before the planted failure is looked at, so a test sees the attempt even when the call
    // fails.
    urls_.push_back(url);
    if (open_url_failure_) return Fail(*open_url_failure_);
  }
  return {};
}

Result<bool> FakeApp::autostart_enabled() {
  std::lock_guard lock(mu_);
  if (autostart_read_failure_) return Fail(*autostart_read_failure_);
  return autostart_;
}

Status FakeApp::set_autostart(bool enabled) {
  const bool on_pool = runtime_->blocking_pool().get_executor().running_in_this_thread();
  std::lock_guard lock(mu_);
  if (!on_pool) ++autostart_sets_off_pool_;
  // A planted failure leaves autostart_ at its old value, though a call off the pool has already
  // been counted.
  if (autostart_write_failure_) return Fail(*autostart_write_failure_);
  autostart_ = enabled;
  return {};
}

int FakeApp::autostart_sets_off_pool() const {
  std::lock_guard lock(mu_);
  return autostart_sets_off_pool_;
}

// The text stays in force for every later call, not just the next one, until std::nullopt clears
// it.
void FakeApp::fail_autostart_read(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  autostart_read_failure_ = std::move(text);
}

void FakeApp::fail_autostart_write(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  autostart_write_failure_ = std::move(text);
}

void FakeApp::fail_open_url(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  open_url_failure_ = std::move(text);
}

void FakeApp::exit(int code) {
  {
    std::lock_guard lock(mu_);
    exits_.push_back(code);
  }
}

std::vector<FakeApp::Event> FakeApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::size_t FakeApp::event_count(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : events_) n += e.name == name ? 1 : 0;
  return n;
}

std::vector<FakeApp::Notice> FakeApp::notices() const {
  std::lock_guard lock(mu_);
  return notices_;
}

std::vector<std::string> FakeApp::opened_urls() const {
  std::lock_guard lock(mu_);
  return urls_;
}

int FakeApp::windows_shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

std::vector<int> FakeApp::exit_codes() const {
  std::lock_guard lock(mu_);
  return exits_;
}

}  // namespace tavrel::test
