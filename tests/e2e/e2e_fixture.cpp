/*
 * Surrounds the real program with a private desktop, print server and fake service, and drives it
 * from outside. Control goes through a Unix socket, one JSON line each way per connection, while
 * the results are read from the files the program writes, the keyring and the print server.
 * agent_pid_ ties the process methods together: above zero it names the one tracked process, and
 * it returns to -1 once that process has been killed or seen to end. All starts append to one log,
 * which the teardown searches after the last process is gone.
 */
#include "e2e_fixture.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "sanitizer_report.hpp"

namespace tavrel::test {

namespace fs = std::filesystem;
using json::Json;

namespace {

// The IPP printer's print command: records each job as the fixture's own script does, then
// keeps the job processing while the hold file exists.
const char* kHoldingScript = R"(#!/bin/sh
out="$TAVREL_RECEIVED/job-$IPP_JOB_ID"
env | grep '^IPP_' | sort > "$out.tmp"
mv "$out.tmp" "$out.env"
while [ -e "$TAVREL_RECEIVED/../hold" ]; do sleep 0.05; done
exit 0
)";

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

// A failed ASSERT leaves the members after it null, and gtest still runs TearDown, which has to
// cope with that.
void EndToEnd::SetUp() {
  auto desktop = Desktop::start(root_);
  ASSERT_TRUE(desktop) << desktop.error().chain();
  desktop_ = std::move(*desktop);
  auto cups = PrivateCups::start();
  ASSERT_TRUE(cups) << cups.error().chain();
  cups_ = std::move(*cups);
  const fs::path script = cups_->dir() / "record.sh";
  // The script is written and made executable under another name, then renamed over the old one,
  // so the print server can never run a half-written script.
  write_file(script.string() + ".new", kHoldingScript);
  ::chmod((script.string() + ".new").c_str(), 0755);
  fs::rename(script.string() + ".new", script);

  service_ = std::make_unique<FakeService>();
  fs::create_directories(data_dir());
  ::chmod(data_dir().c_str(), 0700);
  // The service has to be up first because its address goes into this file, and the file has to be
  // there before the first start.
  write_file(data_dir() / "config.json", json::write(Json{{"supabase_url", service_->base_url()},
                                                          {"anon_key", FakeService::anon_key()}}));
}

void EndToEnd::TearDown() {
  // Killed before the log is read, so that nothing can be added to it after the search for a
  // report.
  if (agent_pid_ > 0) kill_agent();
  // A sanitizer's finding in the real program is a fault even when every step passed: the
  // undefined-behaviour checks report and go on, and a report after the last step ends nothing.
  if (auto report = sanitizer_report(agent_log())) {
    ADD_FAILURE() << "the program's output holds a sanitizer report:\n" << *report;
  }
  // A held job's script loops for as long as the hold file exists, so it is released before the
  // print server goes.
  hold_printer(false);
  service_.reset();
  cups_.reset();
  desktop_.reset();
  // The sanitizer failure added above counts here too, so the folder with its log is then kept.
  if (!HasFailure()) {
    // The document portal the bus started may still have its mount in the desktop's HOME.
    const fs::path doc = root_ / "home/.cache/doc";
    // A folder that is still mounted cannot be removed. Each failed round unmounts it, and the
    // next round tries the removal again.
    wait_until(
        [&] {
          std::error_code ec;
          fs::remove_all(root_, ec);
          if (!fs::exists(root_)) return true;
          if (fs::exists(doc)) (void)run_tool({"fusermount3", "-u", "-z", doc.string()}, {});
          return false;
        },
        5s);
  } else {
    folder_.keep();
    std::cerr << "kept " << root_ << " (the program's output is in agent.log)\n";
  }
}

pid_t EndToEnd::launch_agent(std::vector<std::string> args, const Environment& extra) {
  Environment env = desktop_->environment();
  env["CUPS_SERVER"] = cups_->server();
  env["NO_COLOR"] = "1";
  env["LANGUAGE"] = "tr";
  env["LANG"] = "C.UTF-8";
  env["TAVREL_TEST_HOOK"] = (root_ / "hook.sock").string();
  // GTK and WebKit keep their caches until exit; only the program's own faults matter here.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  // Where a finding comes from, for the report the teardown shows.
  env["UBSAN_OPTIONS"] = "print_stacktrace=1";
  // Applied last, so a caller's value wins over every setting above.
  for (const auto& [name, value] : extra) env[name] = value;
  std::vector<std::string> argv{TAVREL_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = spawn_process(Spawn{.argv = argv, .env = env, .log = root_ / "agent.log"});
  // The function returns a value, which rules out ASSERT here. Callers get -1 and have to check
  // for it.
  EXPECT_TRUE(pid) << pid.error().chain();
  return pid ? *pid : -1;
}

void EndToEnd::start_agent(std::vector<std::string> args) {
  // Only one process is tracked. A second one has to come from launch_agent, and its caller must
  // end it.
  ASSERT_LE(agent_pid_, 0) << "the program runs already";
  ++starts_;
  {
    std::ofstream log(root_ / "agent.log", std::ios::app);
    log << "----- start " << starts_ << " -----\n";
  }
  agent_pid_ = launch_agent(std::move(args));
  ASSERT_GT(agent_pid_, 0);
  // The hook listens once the setup step has run.
  const bool up = wait_until(
      [&] {
        // A program that has ended can never answer, so its exit also ends the wait. This means
        // `up` alone does not prove that the hook answered.
        if (wait_exit(agent_pid_, 0ms)) return true;
        // The short timeout lets a call that hangs be tried again within the 60 s.
        auto a = call("get_state", Json::object(), 2s);
        return a.ok;
      },
      60s);
  ASSERT_TRUE(up) << agent_log();
  ASSERT_FALSE(wait_exit(agent_pid_, 0ms).has_value()) << "the program ended\n" << agent_log();
}

// Does nothing when no process is tracked. The second kill, with the negative id, reaches the
// whole process group, which relies on the program having been started as the leader of its own
// group.
void EndToEnd::kill_agent() {
  if (agent_pid_ <= 0) return;
  ::kill(agent_pid_, SIGKILL);
  (void)wait_exit(agent_pid_, 10s);
  // WebKit's helper processes go with their parent's group.
  ::kill(-agent_pid_, SIGKILL);
  agent_pid_ = -1;
}

// On a timeout the process stays tracked and can be waited for again or killed. After an exit the
// leftover helpers are killed and the id is cleared, so start_agent may be called again.
std::optional<int> EndToEnd::wait_agent_exit(std::chrono::milliseconds timeout) {
  auto code = wait_exit(agent_pid_, timeout);
  if (code) {
    ::kill(-agent_pid_, SIGKILL);
    agent_pid_ = -1;
  }
  return code;
}

std::string EndToEnd::agent_log() const {
  return read_text(root_ / "agent.log");
}

HookAnswer EndToEnd::call(const std::string& cmd, Json args, std::chrono::milliseconds timeout) {
  HookAnswer answer;
  const std::string path = (root_ / "hook.sock").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and its last byte is never written, so the path stays terminated. It
  // has to fit: at most 107 characters on Linux.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // 2500 ms becomes 2 s and 500000 µs. The limit holds for each recv, not for the whole call, and
  // a zero timeout would mean waiting without end.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    answer.error = "hook not reachable";
    return answer;
  }
  const std::string line = json::write(Json{{"cmd", cmd}, {"args", std::move(args)}}) + "\n";
  // MSG_NOSIGNAL turns a closed connection into an error here; a SIGPIPE would end the test
  // process. A partly sent line counts as failed too.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    answer.error = "hook write failed";
    return answer;
  }
  std::string reply;
  char buf[65536];
  // An answer can be longer than the buffer, so pieces are gathered up to the newline. A close, an
  // error or a timeout ends the loop with whatever has come.
  while (reply.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const Json r = json::parse_or_null(reply.substr(0, reply.find('\n')));
  // The presence of the key decides, not its value, so a command that answers {"ok": null} has
  // succeeded.
  if (r.is_object() && r.contains("ok")) {
    answer.ok = true;
    answer.value = r["ok"];
  } else if (r.is_object() && r.contains("err") && r["err"].is_string()) {
    answer.error = r["err"].get<std::string>();
  } else {
    answer.error = "no answer: " + reply;
  }
  return answer;
}

Json EndToEnd::state() {
  auto a = call("get_state");
  EXPECT_TRUE(a.ok) << a.error;
  return a.value;
}

// A failed check here ends only this method; the calling test runs on unless it looks for the
// failure itself.
void EndToEnd::pair(int computer) {
  auto a = call("pair_with_code", Json{{"code", "123 456"}});
  ASSERT_TRUE(a.ok) << a.error << "\n" << agent_log();
  ASSERT_TRUE(service_->paired(FakeService::computer_id(computer)));
  ASSERT_TRUE(service_->wait_joins(computer, 1, 30s)) << agent_log();
}

Json EndToEnd::accounts_file() const {
  if (!fs::exists(data_dir() / "accounts.json")) return nullptr;
  return json::parse_or_null(read_text(data_dir() / "accounts.json"));
}

std::vector<std::string> EndToEnd::account_ids() const {
  std::vector<std::string> ids;
  const Json a = accounts_file();
  if (!a.is_array()) return ids;
  for (const auto& r : a) {
    // Records without a text id are skipped, so the list can be shorter than the file.
    if (r.is_object() && r.contains("computer_id") && r["computer_id"].is_string()) {
      ids.push_back(r["computer_id"].get<std::string>());
    }
  }
  return ids;
}

// The journal entry's "phase" is an object with a "phase" tag of its own: {"7": {"phase":
// {"phase": "claimed"}}} gives "claimed" for job 7. An absent job and a tag that is not text both
// give the empty text.
std::string EndToEnd::phase_of(const std::string& computer_id, const std::string& job_id) const {
  const Json p = journal_phase(computer_id, job_id);
  if (!p.is_object() || !p.contains("phase") || !p["phase"].is_string()) return "";
  return p["phase"].get<std::string>();
}

// Read anew on each call, so a test can poll it while the program runs.
Json EndToEnd::journal(const std::string& computer_id) const {
  return json::parse_or_null(read_text(data_dir() / ("journal-" + computer_id + ".json")));
}

Json EndToEnd::journal_phase(const std::string& computer_id, const std::string& job_id) const {
  const Json j = journal(computer_id);
  if (!j.is_object() || !j.contains(job_id)) return nullptr;
  return j[job_id].value("phase", Json());
}

std::optional<std::string> EndToEnd::keyring_token(const std::string& computer_id) const {
  return desktop_->secret("com.morvandel.tavrel.agent", computer_id);
}

std::vector<std::map<std::string, std::string>> EndToEnd::printed() const {
  return cups_->received(0, 0ms);
}

void EndToEnd::hold_printer(bool on) {
  if (!cups_) return;
  const fs::path hold = cups_->dir() / "hold";
  if (on) {
    // The script only tests whether the file exists, so its content does not matter.
    write_file(hold, "");
  } else {
    std::error_code ec;
    // Removing a file that is not there is no error, so the hold may be lifted twice. The script
    // looks every 0.05 s, so a held job ends shortly after.
    fs::remove(hold, ec);
  }
}

bool EndToEnd::wait_cups_idle(std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        auto r = cups_->run({"lpstat", "-W", "not-completed", "-o"});
        // lpstat prints a line for each unfinished job, so blank output means idle. A failed
        // lpstat may be just as blank, hence the exit code is checked as well.
        return r.exit_code == 0 && r.output.find_first_not_of(" \n") == std::string::npos;
      },
      timeout);
}

}  // namespace tavrel::test
