#pragma once

// A recording stand-in for the desktop shell: the agent's state and tasks call it as they would
// the GTK shell, and tests read back what was asked of it. It owns the run time; shutdown()
// destroys the run time (and the tasks suspended on it), which tests call before checking what
// is left or ending.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "state/app_handle.hpp"

namespace tavrel::test {

class FakeApp final : public agent::AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
    std::uint64_t sequence = 0;  // a state event's snapshot number
  };
  struct Notice {
    std::string title;
    std::string body;
  };

  explicit FakeApp(std::size_t workers = 2, std::size_t blocking_threads = 4);
  ~FakeApp() override;

  async::Runtime& runtime() override;
  // Recorded as a "state" event, whatever its number (the window's ordering is the shell's).
  Status emit_state(std::uint64_t sequence, const std::string& payload_json) override;
  void show_main_window() override;
  Status notify(const std::string& title, const std::string& body) override;
  Status open_external_url(const std::string& url) override;
  Result<bool> autostart_enabled() override;
  Status set_autostart(bool enabled) override;
  void exit(int code) override;

  // Stops and destroys the run time; later calls of runtime() are a test's fault.
  void shutdown();

  std::vector<Event> events() const;
  std::size_t event_count(const std::string& name) const;
  std::vector<Notice> notices() const;
  std::vector<std::string> opened_urls() const;
  int windows_shown() const;
  std::vector<int> exit_codes() const;
  // How many changes of start at login ran off the blocking pool (on a worker or the caller's
  // thread, where the disk would hold them up).
  int autostart_sets_off_pool() const;

  // Failures the next calls hand back (none: they succeed), for the callers' error paths.
  void fail_autostart_read(std::optional<std::string> text);
  void fail_autostart_write(std::optional<std::string> text);
  void fail_open_url(std::optional<std::string> text);

 private:
  std::unique_ptr<async::Runtime> runtime_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<Notice> notices_;
  std::vector<std::string> urls_;
  int shown_ = 0;
  bool autostart_ = false;
  int autostart_sets_off_pool_ = 0;
  std::vector<int> exits_;
  std::optional<std::string> autostart_read_failure_;
  std::optional<std::string> autostart_write_failure_;
  std::optional<std::string> open_url_failure_;
};

}  // namespace tavrel::test
