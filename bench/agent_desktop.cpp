// The whole program on a desktop of its own: memory of its process tree hidden, shown and hidden
// again, the time from a show request to the page's first drawn state, and what the hidden,
// idle program costs in CPU and wake-ups. Two accounts, paired before the start, against the
// loopback fakes of the end-to-end suite and the private cupsd; the program's production
// timings throughout.

#include <dirent.h>
#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cups_fixture.hpp"
#include "desktop.hpp"
#include "fake_service.hpp"
#include "host/account_store.hpp"
#include "json/json.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "x_window.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::json::Json;
using Clock = std::chrono::steady_clock;

namespace {

// A file that cannot be opened yields an empty string, which the /proc readers below depend on,
// since a process or thread can end between being listed and being read.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The command name sits in parentheses and may itself hold spaces or ')', so parsing starts after
// the last ')'. For "42 (a) b) S 7" the state is S and the parent is 7. A process that has gone
// gives -1.
pid_t parent_of(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// The program and every process below it (WebKit's web and network processes, their helpers).
std::vector<pid_t> process_tree(pid_t root) {
  // Passes over /proc repeat until one adds nothing, because a child may be listed before its
  // parent: if 90 is a child of 80 and comes first, the next pass picks it up. The root stays in
  // the result even when it has ended.
  std::set<pid_t> tree{root};
  bool grew = true;
  while (grew) {
    grew = false;
    DIR* d = ::opendir("/proc");
    if (!d) break;
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      // Entries that are not wholly numeric, such as "meminfo", are not processes.
      if (*end != '\0' || pid <= 0 || tree.count(static_cast<pid_t>(pid))) continue;
      if (tree.count(parent_of(static_cast<pid_t>(pid)))) {
        tree.insert(static_cast<pid_t>(pid));
        grew = true;
      }
    }
    ::closedir(d);
  }
  return {tree.begin(), tree.end()};
}

std::string name_of(pid_t pid) {
  std::string comm = slurp("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// One of the rollup's figures ("Pss:", "Pss_Anon:", "Pss_File:"), MiB.
double rollup_mib(pid_t pid, const std::string& field) {
  // Scans word by word, so addresses and units are passed over until the field matches exactly,
  // colon included; "Pss:" therefore does not match "Pss_Anon:". A value of 2048 kB returns 2.0,
  // and an unreadable file or absent field returns 0.
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string key;
  while (in >> key) {
    if (key == field) {
      double kib = 0;
      in >> kib;
      return kib / 1024.0;
    }
  }
  return 0;
}

// PSS divides each shared page among the processes mapping it, so the figures can be added across
// the tree without counting shared libraries several times.
double pss_mib(pid_t pid) {
  return rollup_mib(pid, "Pss:");
}

// Walks the tree afresh on each call, so helpers started or ended since the last measurement are
// reflected in the sum.
double tree_pss_mib(pid_t root, bool print) {
  double sum = 0;
  for (pid_t pid : process_tree(root)) {
    const double mib = pss_mib(pid);
    if (print) {
      std::printf("  pid %d %-22s %7.1f MiB (anonymous %.1f, files %.1f)\n", pid,
                  name_of(pid).c_str(), mib, rollup_mib(pid, "Pss_Anon:"),
                  rollup_mib(pid, "Pss_File:"));
    }
    sum += mib;
  }
  return sum;
}

// CPU time (nanoseconds, from the scheduler's own accounting) and context switches of every
// thread of the tree.
struct Usage {
  double cpu_ns = 0;
  long switches = 0;
};

// Sums the counters of the threads present at the call. The counters are cumulative, so callers
// subtract two results to get a span, and threads that start or end in between affect that
// difference.
Usage tree_usage(pid_t root, bool print) {
  Usage total;
  for (pid_t pid : process_tree(root)) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    // With the error_code, a process that is already gone gives an empty range instead of an
    // exception.
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      Usage u;
      std::istringstream sched(slurp(task.path() / "schedstat"));
      // The first number in schedstat is the time spent on the CPU, in nanoseconds.
      sched >> u.cpu_ns;
      std::istringstream status(slurp(task.path() / "status"));
      std::string line;
      while (std::getline(status, line)) {
        // Both kinds count: the thread giving up the CPU to wait, and the scheduler taking it
        // away.
        if (line.starts_with("voluntary_ctxt_switches:") ||
            line.starts_with("nonvoluntary_ctxt_switches:")) {
          u.switches += std::stol(line.substr(line.find(':') + 1));
        }
      }
      if (print) {
        std::string comm = slurp(task.path() / "comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        std::printf("    %d/%s %s cpu_ns=%.0f switches=%ld\n", pid, name_of(pid).c_str(),
                    comm.c_str(), u.cpu_ns, u.switches);
      }
      total.cpu_ns += u.cpu_ns;
      total.switches += u.switches;
    }
  }
  return total;
}

struct PerThread {
  std::string name;
  double cpu_ns;
  long switches;
};

// Per thread name, for the breakdown of what still wakes up.
std::vector<PerThread> thread_usage(pid_t root) {
  std::vector<PerThread> out;
  for (pid_t pid : process_tree(root)) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      // The braces zero the counters, which the `+=` on switches relies on.
      PerThread t{};
      std::string comm = slurp(task.path() / "comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      // This string is the key that matches a thread between two samples. The thread id in the
      // middle keeps threads with equal names apart, as in "agent/4121/worker" and
      // "agent/4122/worker".
      t.name = name_of(pid) + "/" + task.path().filename().string() + "/" + comm;
      std::istringstream sched(slurp(task.path() / "schedstat"));
      sched >> t.cpu_ns;
      std::istringstream status(slurp(task.path() / "status"));
      std::string line;
      while (std::getline(status, line)) {
        if (line.starts_with("voluntary_ctxt_switches:") ||
            line.starts_with("nonvoluntary_ctxt_switches:")) {
          t.switches += std::stol(line.substr(line.find(':') + 1));
        }
      }
      out.push_back(t);
    }
  }
  return out;
}

// CPU milliseconds of the threads that lived through the whole span (threads of processes that
// ended in between, such as released web processes, are left out).
double surviving_cpu_ms(const std::vector<PerThread>& before, const std::vector<PerThread>& after) {
  double sum = 0;
  for (const auto& a : after) {
    for (const auto& b : before) {
      // A thread at 5,000,000 ns before and 8,000,000 ns after adds 3,000,000, which the return
      // turns into 3 ms. A thread found in one sample only adds nothing.
      if (b.name == a.name) sum += a.cpu_ns - b.cpu_ns;
    }
  }
  return sum / 1e6;
}

// Subtracts the earlier counters where the name matches. A thread new in `after` has nothing to
// subtract and shows its whole use, while one that ended is not listed.
void print_thread_delta(const std::vector<PerThread>& before, const std::vector<PerThread>& after) {
  for (const auto& a : after) {
    double cpu = a.cpu_ns;
    long sw = a.switches;
    for (const auto& b : before) {
      if (b.name == a.name) {
        cpu -= b.cpu_ns;
        sw -= b.switches;
      }
    }
    // Threads that neither ran nor switched are left out of the printout.
    if (sw > 0 || cpu > 0) {
      std::printf("    %-48s cpu_ms=%7.2f switches=%ld\n", a.name.c_str(), cpu / 1e6, sw);
    }
  }
}

// What a second start of the program asks of the running one: activate, which shows the window.
bool request_show(const std::string& bus_address) {
  GError* error = nullptr;
  // Connects to the given address rather than the caller's own session bus, because the program
  // runs on the private desktop's bus. The message-bus flag makes GIO perform the Hello exchange a
  // bus daemon requires before other calls.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "bus: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  // Activate takes one dictionary of platform data, empty here. The call waits at most 5000 ms for
  // the reply, and a reply says nothing about drawing, which the caller has to watch for itself.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "com.morvandel.tavrel.agent", "/com/morvandel/tavrel/agent", "org.gtk.Application",
      "Activate",
      g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::fprintf(stderr, "activate: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// An unset or empty variable gives the fallback; text without a leading number gives 0, not the
// fallback.
int seconds_from_env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

}  // namespace

// Sets up the desktop, print server, service and stored accounts, starts the program, measures it
// hidden, shown and hidden again, then tears everything down. The figures are printed together at
// the end, so a run that fails midway prints none of them.
int main(int argc, char** argv) {
  const char* agent = argc > 1 ? argv[1] : TAVREL_AGENT_BINARY;
  const bool verbose = std::getenv("BENCH_VERBOSE") != nullptr;
  const int rehide_wait_s = seconds_from_env("BENCH_REHIDE_WAIT_S", 150);
  tavrel::test::TempDir root_dir("tavrel-bench");
  const fs::path& root = root_dir.path();

  auto desktop = tavrel::test::Desktop::start(root);
  if (!desktop) {
    std::cerr << "desktop: " << desktop.error().chain() << "\n";
    return 1;
  }
  auto cups = tavrel::test::PrivateCups::start();
  if (!cups) {
    std::cerr << "cups: " << cups.error().chain() << "\n";
    return 1;
  }
  auto service = std::make_unique<tavrel::test::FakeService>();

  // Two accounts, stored as the program stores them after a pairing (token files: the bench's
  // keyring starts empty).
  const fs::path data_dir = (*desktop)->data_home() / "Tavrel";
  // The directory and its files must be complete before the spawn, because the program is expected
  // to connect both accounts from its very first start.
  fs::create_directories(data_dir);
  ::chmod(data_dir.c_str(), 0700);
  write_file(data_dir / "config.json",
             tavrel::json::write(Json{{"supabase_url", service->base_url()},
                                      {"anon_key", tavrel::test::FakeService::anon_key()}}));
  write_file(data_dir / "autostart_initialised", "1");
  tavrel::agent::AccountStore store;
  store.data_dir = data_dir;
  store.spool_dir = (*desktop)->cache_home() / "Tavrel" / "spool";
  store.use_credential_store = false;
  std::vector<tavrel::agent::Registration> accounts;
  for (int i = 0; i < 2; ++i) {
    const Json paired = service->pair_computer();
    tavrel::agent::Registration r;
    r.computer_id = paired["computer_id"].get<std::string>();
    r.computer_name = paired["computer_name"].get<std::string>();
    r.account_email = paired["email"].get<std::string>();
    r.realtime.url = paired["realtime"]["url"].get<std::string>();
    r.realtime.key = paired["realtime"]["key"].get<std::string>();
    r.realtime.topic = paired["realtime"]["topic"].get<std::string>();
    // The token goes into the store separately, under the computer id; the registration saved
    // after the loop is not given it here.
    if (!tavrel::agent::store_device_token(store, r.computer_id,
                                           paired["device_token"].get<std::string>())) {
      return 1;
    }
    accounts.push_back(r);
  }
  if (!tavrel::agent::save_accounts(store, accounts)) return 1;

  // Starts from the desktop's environment, so the program reaches the private display and bus;
  // CUPS_SERVER then points the CUPS library at the private print server.
  tavrel::test::Environment env = (*desktop)->environment();
  env["CUPS_SERVER"] = cups->get()->server();
  env["NO_COLOR"] = "1";
  env["LANG"] = "C.UTF-8";
  const fs::path log = root / "agent.log";
  auto pid = tavrel::test::spawn_process(
      tavrel::test::Spawn{.argv = {agent, "--hidden"}, .env = env, .log = log});
  if (!pid) {
    std::cerr << pid.error().chain() << "\n";
    return 1;
  }
  int status = 0;
  // Only records the failure and prints the program's log. Callers break out afterwards, so the
  // teardown below still runs and the status is returned at the end.
  auto fail = [&](const std::string& what) {
    std::cerr << "FAILED: " << what << "\n" << slurp(log) << "\n";
    status = 1;
  };

  XDisplay* dpy = open_display((*desktop)->display());
  // A loop that runs once, so that `break` leads from any step straight to the teardown.
  do {
    if (!dpy) {
      fail("cannot open the display");
      break;
    }
    // Both accounts must be connected before anything is measured, otherwise connection work would
    // be counted as idle cost.
    if (!service->wait_joins(1, 1, 30s) || !service->wait_joins(2, 1, 30s)) {
      fail("the accounts did not connect");
      break;
    }
    // Lets the start-up work settle, so that the first figure describes a resting program.
    std::this_thread::sleep_until(Clock::now() + 20s);
    if (find_window(dpy, "Tavrel")) {
      fail("the window shows after a --hidden start");
      break;
    }
    std::printf("hidden, 20 s after the start:\n");
    const double hidden_pss = tree_pss_mib(*pid, true);
    // A positive hold ends the run after the sleep with status 0 and without the idle or show
    // measurements.
    if (const int hold = seconds_from_env("BENCH_HOLD_S", 0); hold > 0) {
      // For a look from outside (strace, perf): the hidden program left alone, then the end.
      std::printf("holding pid=%d for %d s\n", *pid, hold);
      // Output to a pipe or file is buffered, so without the flush the pid would not be visible
      // while there is still time to attach.
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(hold));
      break;
    }

    // Two separate samples: the totals feed the per-minute figures, the per-thread list feeds the
    // breakdown.
    const Usage before = tree_usage(*pid, false);
    const auto threads_before = thread_usage(*pid);
    const auto idle_from = Clock::now();
    std::this_thread::sleep_for(60s);
    const Usage after = tree_usage(*pid, false);
    const auto threads_after = thread_usage(*pid);
    // The measured time replaces the nominal 60 s, because walking /proc takes time too: a span of
    // 63 s divides by 1.05 minutes.
    const double minutes = std::chrono::duration<double>(Clock::now() - idle_from).count() / 60.0;
    std::printf("hidden and idle for 60 s, per thread:\n");
    print_thread_delta(threads_before, threads_after);
    const double hidden_cpu = (after.cpu_ns - before.cpu_ns) / 1e6 / minutes;
    const double hidden_wakeups = static_cast<double>(after.switches - before.switches) / minutes;

    // Taken before the request, so the time to show includes the D-Bus call.
    const auto show_at = Clock::now();
    if (!request_show((*desktop)->bus_address())) {
      fail("the show request was refused");
      break;
    }
    XWindowId w = 0;
    bool drawn = false;
    while (Clock::now() - show_at < 60s) {
      // The window is looked up until it appears, then its id is kept and only the drawing is
      // polled. The 5 ms pause limits how finely the result can be resolved.
      if (!w) w = find_window(dpy, "Tavrel");
      if (w && page_drawn(dpy, w)) {
        drawn = true;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (!drawn) {
      fail("the page was not drawn within 60 s");
      break;
    }
    // Read before the settling pause below, which must not count towards the show time.
    const double first_show_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - show_at).count();
    std::this_thread::sleep_for(3s);  // the page settled
    std::printf("shown, page drawn:\n");
    const double shown_pss = tree_pss_mib(*pid, true);

    request_close(dpy, w);
    // Both later sampling points are counted from here, so the time the window takes to vanish is
    // part of the wait, not added to it.
    const auto closed_at = Clock::now();
    while (find_window(dpy, "Tavrel") && Clock::now() - closed_at < 10s) {
      std::this_thread::sleep_for(20ms);
    }
    if (find_window(dpy, "Tavrel")) {
      fail("the window did not close");
      break;
    }
    // The last minute of the wait tells what the program costs once hidden again.
    const int rest_s = rehide_wait_s > 60 ? rehide_wait_s - 60 : 0;
    // With the default of 150 s the samples fall 90 s and 150 s after the close. For a wait of 60
    // s or less rest_s is 0, this returns at once and the sampled span is what remains of the
    // wait.
    std::this_thread::sleep_until(closed_at + std::chrono::seconds(rest_s));
    const auto late_threads = thread_usage(*pid);
    const auto late_from = Clock::now();
    std::this_thread::sleep_until(closed_at + std::chrono::seconds(rehide_wait_s));
    const auto late_after = thread_usage(*pid);
    // Uses the real span, since it is shorter than a minute when the configured wait is short.
    const double late_minutes =
        std::chrono::duration<double>(Clock::now() - late_from).count() / 60.0;
    if (verbose) print_thread_delta(late_threads, late_after);
    std::printf("hidden again, %d s after the close:\n", rehide_wait_s);
    const double rehidden_pss = tree_pss_mib(*pid, true);

    // Unlike the earlier hold, this one comes after the last sample and goes on to print the
    // figures.
    if (const int hold = seconds_from_env("BENCH_HOLD_AFTER_S", 0); hold > 0) {
      std::printf("holding pid=%d for %d s\n", *pid, hold);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(hold));
    }
    // Compares matching threads instead of tree totals: web processes may end during this minute,
    // and their vanished counters would pull a plain difference down, even below zero.
    std::printf("rehidden_cpu_ms_per_min=%.1f\n",
                surviving_cpu_ms(late_threads, late_after) / late_minutes);
    std::printf("hidden_pss_mib=%.1f\n", hidden_pss);
    std::printf("shown_pss_mib=%.1f\n", shown_pss);
    std::printf("rehidden_pss_mib=%.1f\n", rehidden_pss);
    std::printf("first_show_ms=%.0f\n", first_show_ms);
    std::printf("hidden_cpu_ms_per_min=%.1f\n", hidden_cpu);
    std::printf("hidden_wakeups_per_min=%.0f\n", hidden_wakeups);
  } while (false);

  if (dpy) close_display(dpy);
  // The helpers are found while the main process is still their ancestor. Once it has ended they
  // are given another parent, and a walk from its pid would no longer reach them.
  for (pid_t p : process_tree(*pid)) {
    if (p != *pid) ::kill(p, SIGKILL);
  }
  // Passing a copy leaves *pid unchanged for the group kill that follows, where the negative value
  // addresses the whole process group.
  pid_t main_pid = *pid;
  tavrel::test::stop_process(main_pid);
  ::kill(-*pid, SIGKILL);
  // The fakes and the desktop go only after the program has been stopped, so it does not lose its
  // servers while running.
  service.reset();
  cups->reset();
  desktop->reset();
  if (status != 0) {
    // After a failure the directory stays on disk, because it holds the program's log and stored
    // data.
    root_dir.keep();
    std::cerr << "kept " << root << "\n";
  }
  return status;
}
