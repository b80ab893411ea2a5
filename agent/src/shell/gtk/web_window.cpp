/*
 * Carries traffic between the page and the agent and decides when the page may be thrown away. A
 * page call enters through on_message, is checked, goes to the command handler and comes back
 * through send_reply on the main thread. Events go the other way through emit, which hands them to
 * deliver or keeps them in held_ while the window is hidden. Hiding starts a timer that leads to
 * release, a script run in the page, on_checked and, if nothing is held, drop_view. The generation
 * number and the count of pending calls tie these paths together, because the script's answer
 * comes later, when the view or the window may have changed.
 */
#include "shell/gtk/web_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "shell/app_settings.hpp"
#include "shell/asset_table.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/memory_release.hpp"
#include "shell/serve_asset.hpp"

namespace tavrel::shell {

namespace {

std::string start_uri() {
  return std::string(kOrigin) + "/";
}

// Answers one request of the page from the packed assets. A missing address is passed on as an
// empty one, so serve_asset chooses the answer for it too.
void serve_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse answer = serve_asset(uri ? uri : "", packed_assets(), kOrigin, kSecurityPolicy);
  const gsize size = answer.body.size();
  // This copies the body: WebKit reads the stream after this function has returned and `answer` is
  // gone.
  GBytes* bytes = g_bytes_new(answer.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    // The content type goes to WebKit twice: as the response's own property and, like the other
    // headers, in the header list.
    if (name == "Content-Type") {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes over `headers`, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// A context of the view's own: released with the view, so that WebKit's network process and the
// context's watchers end with it.
WebKitWebContext* new_app_context() {
  // The caller owns the returned reference; drop_view gives it back. The scheme is registered
  // before a view exists, so the first load already finds its handler.
  WebKitWebContext* c = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(c, std::string(kScheme).c_str(), serve_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());
  return c;
}

// One page call on its way to the dispatcher; settled once, on the main thread.
// It counts as under way until the last holder lets it go, whether answered or dropped.
struct PendingReply {
  // Takes a reference of its own, since the reply must outlast the signal handler that received
  // it. The counter is shared rather than reached through the window, so a reply that outlives the
  // window can still count itself down.
  PendingReply(WebKitScriptMessageReply* r, std::shared_ptr<std::atomic<int>> count)
      : reply(webkit_script_message_reply_ref(r)), under_way(std::move(count)) {
    ++*under_way;
  }
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    --*under_way;
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  std::shared_ptr<std::atomic<int>> under_way;
};

// The answer of the page-state check, for a window that may be gone by then.
struct ReleaseCheck {
  // Test this before touching `window`, which is a plain pointer and dangles once the window is
  // destroyed.
  std::weak_ptr<char> alive;
  WebWindow* window;
  // The window's generation_ when the script was started; a different value later means the answer
  // is about another view's page.
  std::uint64_t generation;
  std::function<void(bool)> done;
};

// Replies are built in a context of the shell's own: the message's context belongs to WebKit
// and may be gone by the time a command ends.
JSCContext* reply_context() {
  // Made on the first reply and kept until the program ends; callers borrow it and must not
  // release it.
  static JSCContext* context = jsc_context_new();
  return context;
}

void send_reply(const std::shared_ptr<PendingReply>& pending, const CommandOutcome& outcome) {
  const std::string envelope = reply_envelope(outcome);
  // As text: WebKit's conversion of an object reply does not keep the order of its keys.
  JSCValue* value = jsc_value_new_string(reply_context(), envelope.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
}

}  // namespace

// The script yields true as soon as one of its tests holds. An element that is missing counts as
// not shown, and no active tab counts as no other tab. With the tab 'code' active, empty fields
// and nothing else open it gives false; one letter typed into a field makes it true.
const char* page_holds_own_state_script() {
  // The agent's state (accounts, pairing, notice, start at login) comes back with a new page;
  // what is read here does not.
  return R"((() => {
  const shown = id => { const e = document.getElementById(id); return !!e && !e.hidden; };
  const typed = [...document.querySelectorAll('input:not([type=checkbox])')]
      .some(e => e.value !== '');
  const error = ['error', 'paired-error']
      .some(id => shown(id) && document.getElementById(id).textContent !== '');
  const chip = document.querySelector('#chips .on') !== null;
  const tab = document.querySelector('[data-tab].active');
  const otherTab = tab !== null && tab.dataset.tab !== 'code';
  const adding = shown('view-setup') && shown('cancel-add');
  return typed || error || chip || otherTab || adding;
})())";
}

bool developer_tools_enabled() {
  return TAVREL_DEVELOPER_TOOLS != 0;
}

struct WebWindow::Callbacks {
  // Returning TRUE stops GTK's default handling, which would destroy the window and leave window_
  // and view_ dangling. With a callback set, hiding is left to that callback.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // Closing never ends the program: the window goes away, or out of sight.
    auto* self = static_cast<WebWindow*>(data);
    if (self->on_close_) {
      self->on_close_();
    } else {
      self->hide();
    }
    return TRUE;
  }

  static gboolean on_release_timer(gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // This source ends when the function returns, so its id is forgotten first: cancel_release
    // must not remove an id that is no longer valid, and release may store the id of a new timer
    // here.
    self->release_timer_ = 0;
    self->release({});
    return G_SOURCE_REMOVE;
  }

  // Ends what release began. The view goes only if the page answered false, the window is still
  // hidden, the view is the one that was asked and no call is pending. An answer of true keeps the
  // view without a new timer, until the next hide or release.
  static void on_checked(GObject* source, GAsyncResult* result, gpointer data) {
    // Owns the check from here on, so it is freed on the early return as well.
    std::unique_ptr<ReleaseCheck> check(static_cast<ReleaseCheck*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // An unanswered check keeps the view, as a page that holds something would.
    const std::optional<bool> holds =
        value ? std::optional<bool>(jsc_value_to_boolean(value)) : std::nullopt;
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    // The window is gone, so nothing of it may be read; `done` is not called in this case.
    if (check->alive.expired()) return;
    WebWindow* self = check->window;
    bool released = false;
    // The first view has generation 1, dropping it makes 2 and the next view 3, so an answer asked
    // for at 1 cannot drop the view of 3.
    if (check->generation == self->generation_ && !self->visible() && holds != true) {
      // The calls are counted again because the page may have started one while the script was
      // running.
      if (holds == false && *self->pending_calls_ == 0) {
        self->drop_view();
        released = true;
      } else {
        self->schedule_release();  // no answer, or a call under way: ask again later
      }
    }
    if (check->done) check->done(released);
  }

  // TRUE means the decision was made here; FALSE leaves other kinds, such as responses, to WebKit.
  // A navigation without an address is refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && self->navigation_filter_(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    return developer_tools_enabled() ? FALSE : TRUE;
  }

  // Loading into the same view starts a new web process. The view, its bridge script and its
  // handlers stay, so generation_ does not change. The page begins at the start address, wherever
  // it was before.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        gpointer) {
    webkit_web_view_load_uri(view, start_uri().c_str());
  }

  // Checks run in a fixed order: the message must parse, then refuse_call judges the command, the
  // page's address and the token, and only then does the handler see it. TRUE tells WebKit that
  // the reply is dealt with here, possibly later.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Made before any check, so the call counts as pending from the start and the view is not
    // released under it.
    auto pending = std::make_shared<PendingReply>(reply, self->pending_calls_);
    char* text = jsc_value_to_json(value, 0);
    auto message = read_bridge_message(text ? text : "");
    g_free(text);
    if (!message) {
      send_reply(pending, Failure<std::string>{message.error()});
      return TRUE;
    }
    // The address comes from the view, not from the message. view_ is set here, since drop_view
    // disconnects this handler before clearing it.
    const char* page = webkit_web_view_get_uri(self->view_);
    if (auto refusal = refuse_call(*message, page ? page : "", kOrigin, self->token_)) {
      send_reply(pending, Failure<std::string>{*refusal});
      return TRUE;
    }
    // Shared by all copies of `respond`, so that the page gets one answer however many copies are
    // called.
    auto settled = std::make_shared<std::atomic<bool>>(false);
    CommandReply respond = [pending, settled](CommandOutcome outcome) {
      // exchange returns the old value: the first caller gets false and answers, later ones get
      // true and stop. This may run on any thread; the sending itself is moved to the main thread.
      if (settled->exchange(true)) return;
      auto boxed = std::make_shared<CommandOutcome>(std::move(outcome));
      run_on_main([pending, boxed] { send_reply(pending, *boxed); });
    };
    const bool handled = self->handler_ && self->handler_(message->cmd, message->args, respond);
    // A missing handler and one that returns false both end here. If the handler has already
    // answered and still returns false, its answer stands.
    if (!handled && !settled->exchange(true)) {
      send_reply(pending, Failure<std::string>{not_found_text(message->cmd)});
    }
    return TRUE;
  }
};

// The token is made once per window, so each new view's bridge script carries the same one.
WebWindow::WebWindow(CommandHandler handler, std::chrono::milliseconds release_after)
    : handler_(std::move(handler)),
      release_after_(release_after),
      token_(new_bridge_token()),
      navigation_filter_([](const std::string& uri) { return is_own_origin(uri, kOrigin); }) {}

// The order matters. The timer holds a plain pointer to this object, so it goes first. The view
// goes before the window, because destroying the window would destroy its child and leave view_
// dangling.
WebWindow::~WebWindow() {
  cancel_release();
  drop_view();
  if (window_) gtk_widget_destroy(window_);
}

// Must be set before the first create or show: create_window calls it once, and the window is not
// made again after a release.
void WebWindow::set_on_created(std::function<void(GtkWidget*)> on_created) {
  on_created_ = std::move(on_created);
}

void WebWindow::set_on_close(std::function<void()> on_close) {
  on_close_ = std::move(on_close);
}

// The filter must not be empty: on_decide_policy calls it without a test.
void WebWindow::set_navigation_filter(std::function<bool(const std::string&)> filter) {
  navigation_filter_ = std::move(filter);
}

// The window comes first because create_view puts the view into it. After a release only the view
// is missing.
void WebWindow::create() {
  if (!window_) create_window();
  if (!view_) create_view();
}

void WebWindow::create_view() {
  ++generation_;
  // Events kept for an earlier page are worthless to a new one, which asks for the state itself.
  held_.clear();
  context_ = new_app_context();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge = bridge_user_script(packed_raw("bridge.js"), token_);
  const std::string pattern = std::string(kOrigin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  // Only the top frame of a page under the own origin gets the bridge, before its own scripts run.
  // A foreign page that a wider navigation filter lets in does not.
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The name must equal the detail of the signal connected below. Both are in place before the
  // view exists, so no message can be missed.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavrel",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tavrel",
                   G_CALLBACK(Callbacks::on_message), this);

  // Context and content manager can be set only while the view is being constructed. The new
  // view's floating reference is taken by the window's container below, so view_ itself owns
  // nothing.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, developer_tools_enabled());
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A still page of text and a few boxes: drawn by the CPU it needs no GL context (and no
  // software GL threads) in either process, starts sooner and leaves less behind.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Connected before the load below, so that the very first navigation passes the filter too.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Callbacks::on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(Callbacks::on_context_menu), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(Callbacks::on_web_process_terminated), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, start_uri().c_str());
}

// Makes the window without showing it; visible() stays false until show.
void WebWindow::create_window() {
  const WindowSettings& s = kMainWindow;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, std::string(s.caption).c_str());
  gtk_window_set_default_size(w, static_cast<int>(s.initial_width),
                              static_cast<int>(s.initial_height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(s.minimum_width);
  hints.min_height = static_cast<int>(s.minimum_height);
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(w, s.centred ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(w, TRUE);
  gtk_widget_set_name(window_, std::string(s.window_name).c_str());
  gtk_window_set_role(w, std::string(s.window_name).c_str());

  // An icon that is missing or cannot be decoded is no error: the window simply gets none of its
  // own.
  if (auto png = packed_assets().get("/icon.png")) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The pixbuf belongs to the loader; the window takes its own reference before the loader is
      // released.
      gtk_window_set_icon(w, gdk_pixbuf_loader_get_pixbuf(loader));
    }
    g_object_unref(loader);
  }

  g_signal_connect(window_, "delete-event", G_CALLBACK(Callbacks::on_delete), this);
  if (on_created_) on_created_(window_);
}

// Leaves the window in place, so that the next show needs only a new view. Does nothing without a
// view.
void WebWindow::drop_view() {
  if (!view_) return;
  ++generation_;
  held_.clear();
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  // Handlers go first, so that tearing down the view cannot call back into this object.
  g_signal_handlers_disconnect_by_data(content, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(GTK_WIDGET(view_));
  view_ = nullptr;
  // Released after the view, which uses it.
  g_object_unref(context_);
  context_ = nullptr;
  // What the view freed, and the library pages only it used, go back to the system now.
  release_unused_memory();
}

void WebWindow::schedule_release() {
  // At most one timer runs, and each call starts the wait afresh. The default of 120000 ms becomes
  // a timer of 120 seconds, 1500 ms stays in milliseconds, and a negative time counts as 0.
  cancel_release();
  const auto ms = static_cast<guint>(std::max<std::int64_t>(release_after_.count(), 0));
  // Whole seconds let GLib batch this wake-up with others.
  release_timer_ = ms % 1000 == 0
                       ? g_timeout_add_seconds(ms / 1000, Callbacks::on_release_timer, this)
                       : g_timeout_add(ms, Callbacks::on_release_timer, this);
}

void WebWindow::cancel_release() {
  if (release_timer_ != 0) g_source_remove(release_timer_);
  release_timer_ = 0;
}

// `done` is called before this returns when the view cannot go now, otherwise later from
// on_checked.
void WebWindow::release(std::function<void(bool)> done) {
  if (!view_ || visible()) {
    if (done) done(false);
    return;
  }
  if (*pending_calls_ > 0) {
    schedule_release();  // the page waits for an answer: ask again later
    if (done) done(false);
    return;
  }
  // Passed as a plain pointer through WebKit; on_checked takes ownership and frees it.
  auto* check = new ReleaseCheck{alive_, this, generation_, std::move(done)};
  webkit_web_view_evaluate_javascript(view_, page_holds_own_state_script(), -1, nullptr, nullptr,
                                      nullptr, Callbacks::on_checked, check);
}

void WebWindow::show() {
  cancel_release();
  // Read before create, which would make the answer true in every case.
  const bool had_view = view_ != nullptr;
  create();
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
  if (!had_view) return;  // a new page asks for the state itself
  // Emptied before delivery, so nothing is handed over twice. Events go out in the order of their
  // names, not of their arrival; three "state" events while hidden arrive as one, the last.
  auto held = std::move(held_);
  held_.clear();
  for (const auto& [event, payload] : held) deliver(event, payload);
}

void WebWindow::hide() {
  if (!window_) return;
  gtk_widget_hide(window_);
  // Hiding again while already hidden starts the wait anew.
  if (view_) schedule_release();
}

void WebWindow::minimize() {
  if (window_) gtk_window_iconify(GTK_WINDOW(window_));
}

// A minimised window still counts as visible, so it keeps its view and receives events at once.
bool WebWindow::visible() const {
  return window_ && gtk_widget_get_visible(window_);
}

void WebWindow::emit(const std::string& event, const std::string& payload_json) {
  if (!view_) return;
  if (!visible()) {
    held_[event] = payload_json;
    return;
  }
  deliver(event, payload_json);
}

// Needs a view; both callers see to that. The origin is checked at each delivery because the view
// may have moved to another page since. The script's result is not looked at.
void WebWindow::deliver(const std::string& event, const std::string& payload_json) {
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri || !is_own_origin(uri, kOrigin)) return;
  const std::string script = emit_script(event, payload_json);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// The sequence is tested before emit looks at the window, so an outdated snapshot cannot replace a
// newer one in held_.
void WebWindow::emit_state(std::uint64_t sequence, const std::string& payload_json) {
  if (state_order_.admit(sequence)) emit("state", payload_json);
}

}  // namespace tavrel::shell
