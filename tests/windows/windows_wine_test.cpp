// The Windows printer back end and credential store under Wine, against a private CUPS: this
// Linux program starts the cupsd (with a disabled third queue), keeps one wineserver running
// for a private prefix under the build folder, runs the cross-built Windows tests one group
// at a time with CUPS_SERVER pointing at the cupsd, and checks at CUPS what each left there:
// the jobs, their pages and names (page_log) and the file queue's PDF output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cups_fixture.hpp"

extern char** environ;

namespace tavrel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kPrograms = TAVREL_WINE_PROGRAMS;  // the cross-built programs
const fs::path kPrefix = TAVREL_WINE_PREFIX;
const char* kWine = "/usr/lib/wine/wine64";
const char* kWineserver = "/usr/lib/wine/wineserver";

std::string windows_path(const fs::path& p) {
  std::string s = "Z:" + p.string();
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ProgramRun {
  int exit_code = -1;  // -1: did not end in time, or could not start
  std::string output;
};

// Runs `argv` with exactly `env`, output into `log`, within `timeout`; a program that
// overstays is killed by its id.
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const fs::path& log, std::chrono::seconds timeout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> args, envp;
  for (auto& s : a) args.push_back(s.data());
  for (auto& s : e) envp.push_back(s.data());
  args.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProgramRun r;
  if (rc != 0) {
    r.output = "cannot start " + argv[0];
    return r;
  }
  auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.output = slurp(log) + "\n(killed after " + std::to_string(timeout.count()) + " s)";
      return r;
    }
    std::this_thread::sleep_for(20ms);  // polled: waitpid has no bound of its own
  }
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.output = slurp(log);
  return r;
}

// One finished job as the scheduler's page log records it.
struct LoggedJob {
  std::string queue;
  int pages = 0;
  std::string name;
};

// page_log lines: "%p %u %j [time] total %P %{job-billing} %{host} %{job-name} %{media}
// %{sides}"; the "total" line is written when a job ends.
std::map<int, LoggedJob> logged_jobs(const fs::path& page_log) {
  std::map<int, LoggedJob> jobs;
  std::istringstream in(slurp(page_log));
  for (std::string line; std::getline(in, line);) {
    auto close = line.find("] total ");
    if (close == std::string::npos) continue;
    std::istringstream head(line.substr(0, line.find('[')));
    LoggedJob j;
    std::string user;
    int id = 0;
    head >> j.queue >> user >> id;
    std::istringstream tail(line.substr(close + 8));
    std::string billing, host;
    tail >> j.pages >> billing >> host;
    std::string rest;
    std::getline(tail, rest);
    // The job name is what stands between the host and the last two words (media, sides).
    auto last = rest.find_last_of(' ');
    auto second = last == std::string::npos ? last : rest.find_last_of(' ', last - 1);
    j.name = second == std::string::npos ? rest : rest.substr(0, second);
    if (!j.name.empty() && j.name.front() == ' ') j.name.erase(0, 1);
    jobs[id] = j;
  }
  return jobs;
}

// The most frequent colour of a page of the PDF other than white and near-white, as RRGGBB.
std::string page_colour(const fs::path& pdf, int page, const fs::path& work) {
  fs::path prefix = work / ("page-" + std::to_string(page));
  std::string cmd = "pdftoppm -r 10 -f " + std::to_string(page) + " -l " + std::to_string(page) +
                    " -singlefile '" + pdf.string() + "' '" + prefix.string() + "'";
  if (std::system(cmd.c_str()) != 0) return "no image";
  std::string ppm = slurp(prefix.string() + ".ppm");
  // "P6\nW H\n255\n" then RGB triples.
  std::istringstream head(ppm);
  std::string magic;
  int w = 0, h = 0, max = 0;
  head >> magic >> w >> h >> max;
  std::size_t at = static_cast<std::size_t>(head.tellg()) + 1;
  if (magic != "P6" || w <= 0 || h <= 0) return "bad image";
  std::map<std::string, int> count;
  for (std::size_t i = at; i + 2 < ppm.size(); i += 3) {
    auto r = static_cast<unsigned char>(ppm[i]), g = static_cast<unsigned char>(ppm[i + 1]),
         b = static_cast<unsigned char>(ppm[i + 2]);
    if (r > 200 && g > 200 && b > 200) continue;
    // Rounded to a primary, so the edges' blending does not win.
    char key[8];
    std::snprintf(key, sizeof key, "%02x%02x%02x", r > 127 ? 255 : 0, g > 127 ? 255 : 0,
                  b > 127 ? 255 : 0);
    ++count[key];
  }
  std::string best = "none";
  int most = 0;
  for (auto& [k, n] : count) {
    if (n > most) best = k, most = n;
  }
  return best;
}

class WineSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cups = PrivateCups::start();
    ASSERT_TRUE(cups) << cups.error().chain();
    cups_ = cups->release();
    // A disabled queue, for the printer list.
    for (std::vector<std::string> cmd :
         {std::vector<std::string>{"lpadmin", "-p", "paused", "-E", "-v", "file:///dev/null"},
          {"cupsdisable", "paused"}}) {
      auto r = cups_->run(cmd);
      ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    fs::create_directories(kPrefix);
    work_ = cups_->dir() / "wine";
    fs::create_directories(work_);
    // One server for the whole suite: each program then starts in well under a second.
    // The first start of a new prefix builds it (about 10 to 20 s).
    std::vector<std::string> argv = {kWineserver, "--foreground", "--persistent"};
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    auto e = base_env();
    std::vector<char*> envp;
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (work_ / "wineserver.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&wineserver_, kWineserver, &actions, nullptr, args.data(), envp.data()) != 0) {
      wineserver_ = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  static void TearDownTestSuite() {
    if (wineserver_ > 0) {
      // The server ends every process of the prefix (Wine's own services among them), then
      // itself; only our prefix's server is asked.
      run_program({kWineserver, "-k"}, base_env(), work_ / "wineserver-k.log", 10s);
      int status = 0;
      for (int i = 0; i < 300 && ::waitpid(wineserver_, &status, WNOHANG) != wineserver_; ++i) {
        std::this_thread::sleep_for(10ms);  // polled: waitpid has no bound of its own
      }
      if (::waitpid(wineserver_, &status, WNOHANG) == 0) {
        ::kill(wineserver_, SIGKILL);
        ::waitpid(wineserver_, &status, 0);
      }
      wineserver_ = 0;
    }
    delete cups_;
    cups_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(cups_, nullptr);
    ASSERT_TRUE(fs::exists(kPrograms / "wine_backend_test.exe"))
        << "the Windows programs are built by the target wine_suite_programs "
           "(the cross-windows preset)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    scratch_ = work_ / info->name();
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
    before_ = logged_jobs(page_log());
  }

  static std::vector<std::string> base_env() {
    const char* path = std::getenv("PATH");
    return {std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
            "HOME=" + kPrefix.parent_path().string(), "WINEPREFIX=" + kPrefix.string(),
            "WINEDEBUG=-all",
            // No .NET or HTML engine: nothing to install (or fetch) when the prefix is made.
            "WINEDLLOVERRIDES=mscoree=;mshtml=", "LC_ALL=C.UTF-8"};
  }

  // Runs one group of the Windows tests under Wine; its GoogleTest output on failure.
  ::testing::AssertionResult wine(const std::string& program, const std::string& filter,
                                  std::vector<std::string> extra_env = {}) {
    auto env = base_env();
    env.push_back("CUPS_SERVER=" + cups_->server());
    env.push_back("TAVREL_SCRATCH=" + windows_path(scratch_));
    env.push_back("TAVREL_FAKE_PDFIUM_DIR=" + windows_path(kPrograms / "fake_pdfium"));
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    ProgramRun r = run_program({kWine, (kPrograms / program).string(), "--gtest_filter=" + filter},
                               env, scratch_ / "wine.log", 120s);
    // A filter that matches nothing passes "0 tests": that is a fault of the suite.
    auto passed = r.output.find("[  PASSED  ] ");
    if (r.exit_code == 0 && passed != std::string::npos &&
        std::atoi(r.output.c_str() + passed + 13) > 0) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << program << " " << filter << " exit " << r.exit_code << "\n"
           << r.output;
  }

  fs::path page_log() const { return cups_->dir() / "log/page_log"; }
  std::string note(const std::string& name) const { return slurp(scratch_ / name); }

  // The jobs that ended since the test began, once `count` of them have.
  std::map<int, LoggedJob> new_jobs(std::size_t count,
                                    std::chrono::milliseconds timeout = 30s) const {
    std::map<int, LoggedJob> fresh;
    auto until = std::chrono::steady_clock::now() + timeout;
    do {
      fresh.clear();
      for (auto& [id, j] : logged_jobs(page_log())) {
        if (!before_.contains(id)) fresh[id] = j;
      }
      if (fresh.size() >= count) break;
      std::this_thread::sleep_for(50ms);  // polled: the page's log is read again
    } while (std::chrono::steady_clock::now() < until);
    return fresh;
  }

  // Jobs CUPS holds in any state, so that one that never ends is seen too.
  std::string all_jobs() const { return cups_->run({"lpstat", "-W", "all", "-o"}).output; }
  std::size_t job_count() const {
    std::string text = all_jobs();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  static PrivateCups* cups_;
  static fs::path work_;
  static pid_t wineserver_;
  fs::path scratch_;
  std::map<int, LoggedJob> before_;
};

PrivateCups* WineSuite::cups_ = nullptr;
fs::path WineSuite::work_;
pid_t WineSuite::wineserver_ = 0;

TEST_F(WineSuite, PrintersOfCupsAreListedWithTheirState) {
  ASSERT_TRUE(wine("wine_backend_test.exe", "WinePrinters.*"));
  // What Wine made of the queues, for the record: a disabled queue reads idle under Wine 8.
  RecordProperty("printers", note("printers"));
  std::cout << "printers under Wine: " << note("printers") << "\n";
}

TEST_F(WineSuite, TwoPagesMakeOneCupsJobWithTheColoursOfThePages) {
  ASSERT_TRUE(wine("wine_backend_test.exe", "WinePrint.TwoPages*"));
  auto jobs = new_jobs(1);
  ASSERT_EQ(jobs.size(), 1u) << all_jobs();
  const LoggedJob& j = jobs.begin()->second;
  EXPECT_EQ(j.queue, "file");
  EXPECT_EQ(j.pages, 2);
  EXPECT_EQ(j.name, "Tavrel Wine test");
  fs::path pdf = cups_->dir() / "out/file.pdf";
  // The file queue's output is complete when the job has ended.
  EXPECT_EQ(page_colour(pdf, 1, scratch_), "ff0000");
  EXPECT_EQ(page_colour(pdf, 2, scratch_), "0000ff");
}

TEST_F(WineSuite, TwoCopiesOfTwoPagesAreFourPagesInOneJob) {
  ASSERT_TRUE(wine("wine_backend_test.exe", "WinePrint.Copies*"));
  auto jobs = new_jobs(1);
  ASSERT_EQ(jobs.size(), 1u) << all_jobs();
  EXPECT_EQ(jobs.begin()->second.pages, 4);
  std::cout << "driver copies kept, passes: " << note("copies") << "\n";
}

TEST_F(WineSuite, FormFieldsArePrinted) {
  ASSERT_TRUE(wine("wine_backend_test.exe", "WinePrint.FormFields*"));
  auto jobs = new_jobs(1);
  ASSERT_EQ(jobs.size(), 1u) << all_jobs();
  EXPECT_EQ(jobs.begin()->second.pages, 1);
}

TEST_F(WineSuite, FailedPrintsLeaveNoJob) {
  std::size_t held = job_count();
  ASSERT_TRUE(wine("wine_backend_test.exe",
                   "WinePrint.LibraryMissing*:WinePrint.Documents*:WinePrint.UnknownPrinter:"
                   "WinePrint.ARenderFailure*"));
  EXPECT_TRUE(new_jobs(1, 1500ms).empty());
  EXPECT_EQ(job_count(), held) << all_jobs();
}

TEST_F(WineSuite, TheLibraryIsFoundOnTheSystemSearchPath) {
  ASSERT_TRUE(wine("wine_backend_test.exe", "WinePrint.LibraryFoundOnTheSearchPath",
                   {"WINEPATH=" + windows_path(kPrograms / "fake_pdfium")}));
  auto jobs = new_jobs(1);
  ASSERT_EQ(jobs.size(), 1u) << all_jobs();
  EXPECT_EQ(jobs.begin()->second.pages, 1);
}

TEST_F(WineSuite, JobStatusAndCancelAsFarAsWineKeepsJobs) {
  ASSERT_TRUE(wine("wine_backend_test.exe", "WineJobs.*"));
  auto jobs = new_jobs(1);
  ASSERT_EQ(jobs.size(), 1u) << all_jobs();
  // Wine forgets the job at EndDoc (NotFound, 5) and cannot delete it afterwards: its limits.
  std::cout << "status after printing: " << note("status") << ", cancel: " << note("cancel")
            << "\n";
}

TEST_F(WineSuite, CredentialStoreKeepsTokensPerComputer) {
  EXPECT_TRUE(wine("wine_credential_test.exe", "*"));
}

}  // namespace
}  // namespace tavrel::test
