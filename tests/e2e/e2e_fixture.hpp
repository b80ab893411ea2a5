#pragma once

// The whole world of one end-to-end test: a desktop session (Xvfb, a private bus with an unlocked
// keyring and a notification daemon, fresh HOME and XDG folders), the private cupsd with its IPP
// printer, the fake service over HTTPS and wss, a config.json pointing the program at it, and
// the real tavrel-agent binary, started, killed and started again as a user (or a crash) would.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cups_fixture.hpp"
#include "desktop.hpp"
#include "fake_service.hpp"
#include "json/json.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "wait_until.hpp"

namespace tavrel::test {

using namespace std::chrono_literals;

// The program's answer to one call through its test hook.
struct HookAnswer {
  bool ok = false;
  json::Json value;   // the command's value when ok
  std::string error;  // the rejection text, or what went wrong on the socket
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the program (with extra arguments) and waits until its hook answers.
  void start_agent(std::vector<std::string> args = {});
  // A second process of the program, not waited for; gives its pid. `extra` replaces or adds
  // variables of the desktop's environment (another session bus, for one).
  pid_t launch_agent(std::vector<std::string> args = {}, const Environment& extra = {});
  void kill_agent();  // SIGKILL, then reaped
  // Waits for the program to end by itself; its exit code, or none.
  std::optional<int> wait_agent_exit(std::chrono::milliseconds timeout);
  bool agent_running() const { return agent_pid_ > 0; }
  std::string agent_log() const;

  HookAnswer call(const std::string& cmd, json::Json args = json::Json::object(),
                  std::chrono::milliseconds timeout = 30s);
  json::Json state();  // get_state

  // Pairs with the six-digit code and waits until the account's engine joined its topic.
  void pair(int computer);

  std::filesystem::path data_dir() const { return desktop_->data_home() / "Tavrel"; }
  std::filesystem::path spool_dir() const { return desktop_->cache_home() / "Tavrel" / "spool"; }
  json::Json accounts_file() const;  // null when missing
  // The computer ids in accounts.json (none when the file is missing).
  std::vector<std::string> account_ids() const;
  json::Json journal(const std::string& computer_id) const;
  // The job's phase object in the journal, or null.
  json::Json journal_phase(const std::string& computer_id, const std::string& job_id) const;
  // Its tag ("claimed", "submitting", ...), empty when the journal has no entry.
  std::string phase_of(const std::string& computer_id, const std::string& job_id) const;
  std::optional<std::string> keyring_token(const std::string& computer_id) const;

  // The IPP attributes of every job the IPP printer received so far.
  std::vector<std::map<std::string, std::string>> printed() const;
  // While on, the IPP printer keeps each job it received "printing" (processing).
  void hold_printer(bool on);
  // Waits until cupsd has no job left that is not completed.
  bool wait_cups_idle(std::chrono::milliseconds timeout);

  TempDir folder_{"tavrel-e2e"};
  const std::filesystem::path root_ = folder_.path();
  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<PrivateCups> cups_;
  std::unique_ptr<FakeService> service_;
  pid_t agent_pid_ = -1;
  int starts_ = 0;
};

}  // namespace tavrel::test
