#pragma once

// Helpers of the shell's desktop tests: spinning the GTK loop, scripts in the web view, the
// probe program, and the X server's view of windows.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

namespace tavrel::test {

// Runs the default main loop until `done` holds or the time is up; the last answer of `done`.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(15));
void spin_for(std::chrono::milliseconds d);

// Runs `body` as an async function in the page; its result as JSON text, or "ERROR: ...".
std::string run_js(WebKitWebView* view, const std::string& body);

// Standard output of a command line (no shell involved).
std::string capture(const std::vector<std::string>& argv);

class Probe {
 public:
  Probe(std::vector<std::string> args, std::vector<std::string> env = {});
  ~Probe();
  pid_t pid() const { return pid_; }
  // Waits for the process to end; its exit code, or none when it is still running.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Waits until its output holds `line`.
  bool wait_for_line(const std::string& line, std::chrono::milliseconds limit);
  std::string output();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  std::optional<int> exit_;
};

// A test failure when `output` holds a sanitizer's report (`who` names the program). Apart from
// the rest: GoogleTest's headers and X11's cannot share a file.
void expect_no_sanitizer_report(const std::string& output, const std::string& who);

struct XWindow {
  unsigned long id = 0;
  bool viewable = false;
  int width = 0;
  int height = 0;
};
// The top-level window of `pid` titled "Tavrel", when it has one.
std::optional<XWindow> find_window(pid_t pid);
std::optional<XWindow> window_info(unsigned long id);
// The probe's window once it is (or is not) viewable; none when it is not so within `limit`.
std::optional<XWindow> wait_window(Probe& p, bool viewable, std::chrono::milliseconds limit);

// The requests to minimise a window that reach the root window, where a window manager would
// act on them (the test desktop has none, so a minimised window stays mapped). Counted while
// the loop spins.
class IconifyRequests {
 public:
  IconifyRequests();
  ~IconifyRequests();
  IconifyRequests(const IconifyRequests&) = delete;
  IconifyRequests& operator=(const IconifyRequests&) = delete;
  int count(unsigned long window) const;

 private:
  std::vector<unsigned long> seen_;
};

// The X window id of a realised GTK window.
unsigned long x11_id(GtkWidget* window);

// The names of the processes below `pid` (WebKit's web and network processes among them).
std::vector<std::string> descendant_names(pid_t pid);
// How many of them are WebKit's own processes.
int webkit_processes(pid_t pid);

// Where screenshots go, printed for a person to look at.
std::string artefact_dir();

}  // namespace tavrel::test
