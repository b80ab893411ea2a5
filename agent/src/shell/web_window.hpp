#pragma once

// The window "main" with its web view: the page served from memory under the program's own
// scheme, the bridge injected before the page's script, every navigation off the origin and
// every new window refused, the page reloaded when its web process dies. Main thread only.

#include <cstdint>
#include <functional>
#include <string>

#include "shell/bridge_protocol.hpp"
#include "shell/newest_only.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tavrel::shell {

class WebWindow {
 public:
  explicit WebWindow(CommandHandler handler);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Creates the window (hidden) and starts loading the page.
  void create();

  // Shows it, leaves the minimised state, takes the focus.
  void show();
  void hide();
  bool visible() const;

  // Hands an event to the page's listeners (only to a page of the program's own origin).
  void emit(const std::string& event, const std::string& payload_json);
  // The "state" event of snapshot number `sequence`, unless a newer one was applied already.
  void emit_state(std::uint64_t sequence, const std::string& payload_json);

  GtkWidget* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Which navigations the view may make; the program's own origin unless a test widens it.
  void set_navigation_filter(std::function<bool(const std::string& uri)> filter);

 private:
  struct Callbacks;
  CommandHandler handler_;
  std::string token_;
  std::function<bool(const std::string&)> navigation_filter_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  NewestOnly state_order_;
};

// Whether developer tools and the context menu are on (debug builds only).
bool developer_tools_enabled();

}  // namespace tavrel::shell
