#include "cups_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "private_bus.hpp"
#include "wait_until.hpp"

namespace tavrel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* kIppPrinter = "/usr/sbin/ippeveprinter";
const char* kCupsd = "/usr/sbin/cupsd";
const char* kPdfPpd = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";

// The IPP printer's print command: keeps each job's IPP attributes and the document as the
// printer got it, both written whole before the attributes appear under their final name.
const char* kRecordScript = R"(#!/bin/sh
out="$TAVREL_RECEIVED/job-$IPP_JOB_ID"
env | grep '^IPP_' | sort > "$out.tmp"
cp "$1" "$out.doc"
mv "$out.tmp" "$out.env"
exit 0
)";

Status write_file(const fs::path& p, const std::string& text, fs::perms perms) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Fail("cannot write " + p.string());
  std::error_code ec;
  fs::permissions(p, perms, ec);
  return {};
}

// A loopback port free at this moment, for IPv4 and IPv6.
int free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(s);
    if (port == 0) continue;
    int s6 = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    bool ok6 = s6 < 0 || ::bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
    if (s6 >= 0) ::close(s6);
    if (ok6) return port;
  }
  return 0;
}

bool tcp_accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

bool unix_accepts(const std::string& path) {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

Environment base_env() {
  const char* path = std::getenv("PATH");
  return {{"PATH", path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C"}};
}

}  // namespace

Result<std::unique_ptr<PrivateCups>> PrivateCups::start() {
  std::unique_ptr<PrivateCups> cups(new PrivateCups());
  if (auto s = cups->boot(); !s) {
    std::string log = cups->error_log();
    // Whether the scheduler is still there tells a refused request from one it never saw.
    std::string state;
    if (cups->cupsd_pid_ > 0) {
      if (auto code = wait_exit(cups->cupsd_pid_, std::chrono::milliseconds(0))) {
        state = "\ncupsd had ended (" + std::to_string(*code) + ")";
        cups->cupsd_pid_ = -1;  // reaped: its number may be another process's by now
      } else {
        state = "\ncupsd was still running";
      }
    }
    const std::string output = read_text(cups->dir() / "log/cupsd.log");
    return Fail(Error("private cupsd: " + s.error().chain() + state +
                      (log.empty() ? "" : "\n--- error_log ---\n" + log) +
                      (output.empty() ? "" : "\n--- cupsd output ---\n" + output)));
  }
  return cups;
}

Status PrivateCups::boot() {
  // Under /tmp and open to all: filters run as user lp and must reach the job files.
  const fs::path& root = folder_.path();
  ::chmod(root.c_str(), 0755);
  for (const char* d :
       {"etc", "spool", "spool/tmp", "cache", "state", "log", "out", "eve", "received"}) {
    fs::create_directories(root / d);
    ::chmod((root / d).c_str(), d == std::string("out") ? 0777 : 0755);
  }
  socket_ = (root / "cups.sock").string();
  cups_port_ = free_port();
  ipp_port_ = free_port();
  if (cups_port_ == 0 || ipp_port_ == 0) return Fail("no free loopback port");

  const std::string d = root.string();
  std::ostringstream files;
  files << "ServerRoot " << d << "/etc\n"
        << "RequestRoot " << d << "/spool\n"
        << "TempDir " << d << "/spool/tmp\n"
        << "CacheDir " << d << "/cache\n"
        << "StateDir " << d << "/state\n"
        << "AccessLog " << d << "/log/access_log\n"
        << "ErrorLog " << d << "/log/error_log\n"
        << "PageLog " << d << "/log/page_log\n"
        << "ServerBin /usr/lib/cups\nDataDir /usr/share/cups\nFileDevice Yes\n"
        << "Sandboxing Relaxed\nSystemGroup root\n";
  std::ostringstream conf;
  conf << "Listen 127.0.0.1:" << cups_port_ << "\n"
       << "Listen " << socket_ << "\n"
       << "Browsing No\nWebInterface No\nDefaultAuthType None\nPreserveJobHistory Yes\n"
       << "JobRetryInterval 1\nLogLevel info\n"
       << "<Location />\nOrder allow,deny\nAllow from 127.0.0.1\nAllow from @LOCAL\n"
       << "</Location>\n"
       << "<Policy default>\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n";
  const auto rw = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read;
  if (auto s = write_file(root / "etc/cups-files.conf", files.str(), rw); !s) return s;
  if (auto s = write_file(root / "etc/cupsd.conf", conf.str(), rw); !s) return s;
  if (auto s =
          write_file(root / "record.sh", kRecordScript,
                     rw | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
      !s) {
    return s;
  }
  if (auto s = write_file(root / "hosts", "127.0.0.1 localhost\n::1 localhost\n", rw); !s) {
    return s;
  }

  // ippeveprinter needs a D-Bus to register with (a private one stands in for the system bus)
  // and a "localhost" with both address families.
  auto bus = PrivateBus::start();
  if (!bus) return Fail(bus.error());
  bus_ = std::move(*bus);

  auto eve_env = base_env();
  eve_env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_->address();
  eve_env["LD_PRELOAD"] = "libnss_wrapper.so";
  eve_env["NSS_WRAPPER_HOSTS"] = d + "/hosts";
  eve_env["TAVREL_RECEIVED"] = d + "/received";
  auto eve = spawn_process(
      Spawn{.argv = {kIppPrinter, "-r", "off", "-k", "-c", d + "/record.sh", "-d", d + "/eve", "-n",
                     "localhost", "-p", std::to_string(ipp_port_), "-2", "-f",
                     "application/pdf,image/pwg-raster,image/jpeg", "Tavrel Test Printer"},
            .env = eve_env,
            .log = root / "log/ippeveprinter.log"});
  if (!eve) return Fail(eve.error());
  eve_pid_ = *eve;

  auto cupsd = spawn_process(
      Spawn{.argv = {kCupsd, "-f", "-c", d + "/etc/cupsd.conf", "-s", d + "/etc/cups-files.conf"},
            .env = base_env(),
            .log = root / "log/cupsd.log"});
  if (!cupsd) return Fail(cupsd.error());
  cupsd_pid_ = *cupsd;

  if (!wait_until([&] { return unix_accepts(socket_); }, 10s)) return Fail("cupsd did not start");
  if (!wait_until([&] { return tcp_accepts(ipp_port_); }, 10s)) {
    return Fail("ippeveprinter did not start");
  }

  // lpadmin is tried again for a while: on a busy machine ippeveprinter may accept connections
  // a while before it answers the driverless queue's questions, and lpadmin has been seen to end
  // with "lpadmin: Success" and a failure code although cupsd had made the queue. Adding a queue
  // again only sets what is already set.
  auto add = [&](std::vector<std::string> argv) -> Status {
    Status added = Fail("lpadmin not run");
    wait_until(
        [&] {
          auto r = run(argv);
          added = r.exit_code == 0 ? Status{} : Status{Fail("lpadmin failed: " + r.output)};
          return r.exit_code == 0;
        },
        20s);
    return added;
  };
  std::string eve_uri = "ipp://127.0.0.1:" + std::to_string(ipp_port_) + "/ipp/print";
  if (auto s = add({"lpadmin", "-p", kIppQueue, "-E", "-v", eve_uri, "-m", "everywhere"}); !s) {
    return s;
  }
  // This cupsd answers lpadmin at once and builds the driverless queue's PPD on a thread of its
  // own, which rewrites the queue's state with no lock against the scheduler's main loop. Until
  // it says the queue is available, any request (another lpadmin, a listing, a job) can corrupt
  // cupsd's heap and kill it, and a job queued meanwhile goes out unfiltered. Only its log can
  // be read without such a request.
  const std::string available = std::string("Printer \"") + kIppQueue + "\" is now available.";
  std::optional<int> ended;
  const bool ready = wait_until(
      [&] {
        ended = wait_exit(cupsd_pid_, std::chrono::milliseconds(0));
        return ended || error_log().find(available) != std::string::npos;
      },
      20s);
  if (ended) {
    cupsd_pid_ = -1;  // reaped: its number may be another process's by now
    return Fail("cupsd ended (" + std::to_string(*ended) + ") while it made the driverless queue");
  }
  if (!ready) return Fail("the driverless queue did not become available");
  if (auto s = add({"lpadmin", "-p", kFileQueue, "-E", "-v", "file://" + d + "/out/file.pdf", "-P",
                    kPdfPpd});
      !s) {
    return s;
  }
  return {};
}

PrivateCups::ToolResult PrivateCups::run(const std::vector<std::string>& argv) const {
  auto env = base_env();
  env["CUPS_SERVER"] = socket_;
  env["HOME"] = dir().string();
  // Bounded well above what any tool takes here (a copy of a large PDF on a loaded machine).
  auto out = run_tool(argv, env, 60s);
  return {out.exit_code, std::move(out.text)};
}

std::vector<std::map<std::string, std::string>> PrivateCups::received(
    std::size_t count, std::chrono::milliseconds timeout) const {
  auto jobs = [&] {
    std::map<int, fs::path> by_id;
    for (const auto& e : fs::directory_iterator(dir() / "received")) {
      std::string name = e.path().filename().string();
      if (name.starts_with("job-") && name.ends_with(".env")) {
        by_id[std::atoi(name.c_str() + 4)] = e.path();
      }
    }
    return by_id;
  };
  wait_until([&] { return jobs().size() >= count; }, timeout);
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& [id, path] : jobs()) {
    std::ifstream in(path);
    std::map<std::string, std::string> attrs;
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) attrs[line.substr(0, eq)] = line.substr(eq + 1);
    }
    attrs["document"] = fs::path(path).replace_extension(".doc").string();
    out.push_back(std::move(attrs));
  }
  return out;
}

std::string PrivateCups::error_log() const {
  std::ifstream in(dir() / "log/error_log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void PrivateCups::freeze(bool frozen) {
  if (cupsd_pid_ > 0) ::kill(cupsd_pid_, frozen ? SIGSTOP : SIGCONT);
}

PrivateCups::~PrivateCups() {
  stop_process(cupsd_pid_);
  stop_process(eve_pid_);
  bus_.reset();
}

}  // namespace tavrel::test
