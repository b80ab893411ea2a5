/*
 * Lets a test wait on the GTK main loop, run scripts in a web view and see windows and processes
 * from outside the program under test. The waits rest on spin_until, which turns the default main
 * context on the calling thread, so callbacks and event filters run inside the wait. Window
 * lookups read the text printed by xdotool and xwininfo, while process lookups read /proc.
 * Minimise requests are gathered by an event filter and grow only while the loop turns.
 */
#include "gui_support.hpp"

#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavrel::test {

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Asked once more, since the last iteration may have made it true after the previous check.
    if (std::chrono::steady_clock::now() > end) return done();
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polled: GTK had nothing
    }
  }
  return true;
}

void spin_for(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  // The condition ends the wait just after d; the doubled limit is only a backstop, 600 ms for a d
  // of 300 ms.
  spin_until([&] { return std::chrono::steady_clock::now() > end; }, d * 2);
}

std::string run_js(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    std::string result;
  };
  // Shared with the callback, which may come after a timed-out wait has returned.
  auto* state = new std::shared_ptr<State>(std::make_shared<State>());
  // This copy keeps the State alive after the callback has deleted its holder, so the result can
  // still be read below.
  std::shared_ptr<State> mine = *state;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* holder = static_cast<std::shared_ptr<State>*>(data);
        State& s = **holder;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          s.result = std::string("ERROR: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          // A value with no JSON form, such as a script that returns nothing, gives the bare word
          // undefined.
          s.result = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        s.done = true;
        delete holder;
      },
      state);
  spin_until([&] { return mine->done; }, std::chrono::seconds(5));
  return mine->done ? mine->result : "ERROR: timeout";
}

std::optional<XWindow> window_info(unsigned long id) {
  std::string info = capture({"xwininfo", "-id", std::to_string(id)});
  if (info.empty()) return std::nullopt;
  XWindow w;
  w.id = id;
  w.viewable = info.find("Map State: IsViewable") != std::string::npos;
  auto number = [&](const std::string& key) {
    auto p = info.find(key);
    return p == std::string::npos ? 0 : std::atoi(info.c_str() + p + key.size());
  };
  w.width = number("Width: ");
  w.height = number("Height: ");
  return w;
}

std::vector<std::string> descendant_names(pid_t pid) {
  namespace fs = std::filesystem;
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::vector<std::pair<pid_t, pid_t>> all;  // (pid, parent)
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read(entry.path() / "stat");
    // The process name sits in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last one: "42 (a) b) S 7" gives state S and parent 7. A process that has
    // ended meanwhile reads as empty and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = -1;
    rest >> state >> parent;
    all.emplace_back(static_cast<pid_t>(std::stol(name)), parent);
  }
  std::vector<pid_t> tree{pid};
  // The list grows while it is walked, hence an index and not an iterator. From 10, the pairs (11,
  // 10) and (12, 11) give 10, 11, 12.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [p, parent] : all) {
      if (parent == tree[i]) tree.push_back(p);
    }
  }
  std::vector<std::string> names;
  // Starts at 1 to leave out pid itself.
  for (std::size_t i = 1; i < tree.size(); ++i) {
    std::string comm = read("/proc/" + std::to_string(tree[i]) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names.push_back(comm);
  }
  return names;
}

int webkit_processes(pid_t pid) {
  int n = 0;
  for (const auto& name : descendant_names(pid)) {
    if (name.rfind("WebKit", 0) == 0) ++n;
  }
  return n;
}

std::optional<XWindow> wait_window(Probe& p, bool viewable, std::chrono::milliseconds limit) {
  std::optional<XWindow> w;
  const bool reached = spin_until(
      [&] {
        w = find_window(p.pid());
        // Waiting for not viewable still needs a window that exists; having none satisfies neither
        // case.
        return w && w->viewable == viewable;
      },
      limit);
  if (!reached) return std::nullopt;
  return w;
}

std::optional<XWindow> find_window(pid_t pid) {
  std::istringstream ids(
      capture({"xdotool", "search", "--all", "--pid", std::to_string(pid), "--name", "^Tavrel$"}));
  unsigned long id = 0;
  std::optional<XWindow> best;
  while (ids >> id) {
    auto w = window_info(id);
    // A window that gives no information is passed over; of widths 16 and 440 the second wins, and
    // on a tie the first found stays.
    if (w && (!best || w->width > best->width)) best = w;  // not the 16-pixel tray fallback
  }
  return best;
}

namespace {

GdkFilterReturn note_iconify(GdkXEvent* native, GdkEvent*, gpointer data) {
  const auto* e = static_cast<const XEvent*>(native);
  static const Atom change_state = gdk_x11_get_xatom_by_name("WM_CHANGE_STATE");
  // ICCCM: a client asks to be iconified with WM_CHANGE_STATE and IconicState (3).
  if (e->type == ClientMessage && e->xclient.message_type == change_state &&
      e->xclient.data.l[0] == 3) {
    static_cast<std::vector<unsigned long>*>(data)->push_back(e->xclient.window);
  }
  // The event is only noted, so GDK goes on handling it as usual.
  return GDK_FILTER_CONTINUE;
}

}  // namespace

IconifyRequests::IconifyRequests() {
  GdkWindow* root = gdk_get_default_root_window();
  // Adds to the events already selected on the root, so that GDK's own selection is kept.
  gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
  // The message names the probe's window, which GDK does not know: only a filter of every
  // event sees it.
  gdk_window_add_filter(nullptr, note_iconify, &seen_);
}

IconifyRequests::~IconifyRequests() {
  // Function and data must match those given at registration; a filter left behind would write
  // into a destroyed vector.
  gdk_window_remove_filter(nullptr, note_iconify, &seen_);
}

int IconifyRequests::count(unsigned long window) const {
  return static_cast<int>(std::count(seen_.begin(), seen_.end(), window));
}

unsigned long x11_id(GtkWidget* window) {
  return gdk_x11_window_get_xid(gtk_widget_get_window(window));
}

std::string artefact_dir() {
  std::filesystem::path dir = std::filesystem::path(TAVREL_ARTEFACT_DIR);
  // An existing directory is fine; a failure to create it throws.
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace tavrel::test
