#pragma once

// The window "main" with its web view: the page served from memory under the program's own
// scheme, the bridge injected before the page's script, every navigation off the origin and
// every new window refused, the page reloaded when its web process dies. Main thread only.
//
// The program is hidden most of its life, so the window, the web view and WebKit's web and
// network processes are made on the first show, not before, and the web view is released again
// once the window has been hidden for `release_after`: its processes end, and the next show
// starts the page afresh from the agent's state (the page asks for it when it starts). A page
// that holds something only it knows (text the user typed, a chosen name, another tab, adding
// mode, an error line, a call still under way) keeps its view until the next hide.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "shell/bridge_protocol.hpp"
#include "shell/gtk/newest_only.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace tavrel::shell {

// How long the window stays hidden before its web view is released.
inline constexpr std::chrono::milliseconds kReleaseAfter = std::chrono::minutes(2);

class WebWindow {
 public:
  explicit WebWindow(CommandHandler handler,
                     std::chrono::milliseconds release_after = kReleaseAfter);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Creates the window (hidden) and its web view, and starts loading the page, unless they
  // exist. `show` does it by itself.
  void create();

  // Shows it (creating what is missing), leaves the minimised state, takes the focus.
  void show();
  // Hides it; the web view is released `release_after` later unless the window shows again.
  void hide();
  // Asks the window manager to minimise it; the page goes on as in a shown window.
  void minimize();
  bool visible() const;
  // Whether a web view (and with it WebKit's processes) exists.
  bool has_view() const { return view_ != nullptr; }
  // Releases the web view now when the window is hidden and its page holds nothing of its own;
  // `done` (may be empty) learns whether it was released. Also what the timer calls.
  void release(std::function<void(bool released)> done = {});

  // Hands an event to the page's listeners (only to a page of the program's own origin). While
  // the window is hidden the page does no work: the latest payload of each event is kept and
  // handed over at the next show. Without a web view the event is dropped: a page that starts
  // asks for the state itself.
  void emit(const std::string& event, const std::string& payload_json);
  // The "state" event of snapshot number `sequence`, unless a newer one was applied already.
  void emit_state(std::uint64_t sequence, const std::string& payload_json);

  // Called when the window was created (the shell adds it to the application).
  void set_on_created(std::function<void(GtkWidget* window)> on_created);
  // What a close request does instead of closing; hiding unless set.
  void set_on_close(std::function<void()> on_close);

  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Which navigations the view may make; the program's own origin unless a test widens it.
  void set_navigation_filter(std::function<bool(const std::string& uri)> filter);

 private:
  struct Callbacks;
  void create_window();
  void create_view();
  void drop_view();
  void schedule_release();
  void cancel_release();
  void deliver(const std::string& event, const std::string& payload_json);

  CommandHandler handler_;
  std::chrono::milliseconds release_after_;
  std::string token_;
  std::function<bool(const std::string&)> navigation_filter_;
  std::function<void(GtkWidget*)> on_created_;
  std::function<void()> on_close_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  NewestOnly state_order_;
  WebKitWebContext* context_ = nullptr;
  unsigned release_timer_ = 0;
  // Calls of the page not yet answered (a page waiting for one keeps its view).
  std::shared_ptr<std::atomic<int>> pending_calls_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
  // Bumped whenever a view is made or dropped: a check of an older view's page is stale.
  std::uint64_t generation_ = 0;
  std::map<std::string, std::string> held_;  // event -> latest payload while hidden
};

// The script that tells whether the page holds something of its own that a new page would not
// show again (the agent's state aside): "true" or "false".
const char* page_holds_own_state_script();

// Whether developer tools and the context menu are on (debug builds only).
bool developer_tools_enabled();

}  // namespace tavrel::shell
