/*
 * Hosts the agent's page in a GTK window with a WebKit view, serves its files through a custom URI
 * scheme and carries calls between page and agent. create builds the view and window and loads the
 * start page; show and hide only change visibility. A page call arrives in on_message, is checked
 * against the page's origin and the window's token, goes to the handler and is answered through a
 * PendingReply on the main thread. In the other direction, emit runs a script in the page.
 */
#include "shell/web_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>

#include "shell/app_settings.hpp"
#include "shell/asset_table.hpp"
#include "shell/main_thread.hpp"
#include "shell/serve_asset.hpp"

namespace tavrel::shell {

namespace {

std::string start_uri() {
  return std::string(kOrigin) + "/";
}

// A null URI is passed on as empty text, which serve_asset answers as a request for the index
// page. g_bytes_new copies the body, so the stream stays valid after answer is gone.
void serve_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse answer = serve_asset(uri ? uri : "", packed_assets(), kOrigin, kSecurityPolicy);
  const gsize size = answer.body.size();
  GBytes* bytes = g_bytes_new(answer.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    if (name == "Content-Type") {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes ownership of headers here, which is why they are not released; the
  // reference to response itself is still dropped below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

WebKitWebContext* app_context() {
  // One context per process: the scheme can be registered only once on it.
  static WebKitWebContext* context = [] {
    WebKitWebContext* c = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(c, std::string(kScheme).c_str(), serve_request, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(c);
    // Marking the scheme as secure keeps WebKit from treating the page's own files as insecure
    // content; the CORS mark lets requests to the scheme go through the cross-origin checks
    // instead of being refused outright.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kScheme).c_str());
    return c;
  }();
  return context;
}

// One page call on its way to the dispatcher; settled once, on the main thread.
struct PendingReply {
  // Takes its own reference because a command may end long after the signal handler has returned.
  // Copying is deleted since a second destructor would drop that reference twice; sharing goes
  // through shared_ptr.
  explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
};

// Replies are built in a context of the shell's own: the message's context belongs to WebKit
// and may be gone by the time a command ends.
JSCContext* reply_context() {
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

bool developer_tools_enabled() {
  return TAVREL_DEVELOPER_TOOLS != 0;
}

// The signal handlers. Those that need the window get it as the data pointer given when the signal
// was connected, so the WebWindow must stay at the same address while its widgets live.
struct WebWindow::Callbacks {
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    // Closing only hides: the page, its script and its state stay loaded.
    gtk_widget_hide(widget);
    // TRUE stops GTK's default handling, which would destroy the window and leave window_ and
    // view_ dangling.
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // FALSE leaves other decisions, such as those on responses, to WebKit's default. Navigations
    // are settled here by the filter, and one without a URI is refused.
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
    // TRUE tells WebKit that the event is handled, which suppresses its menu.
    return developer_tools_enabled() ? FALSE : TRUE;
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        gpointer) {
    // Loads the start page again in a new web process; whatever the old page held in its script is
    // lost.
    webkit_web_view_load_uri(view, start_uri().c_str());
  }

  // Reads the message, checks the caller and only then dispatches. Returns TRUE on each path,
  // because the reply is either already sent or held in pending for later.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    auto pending = std::make_shared<PendingReply>(reply);
    char* text = jsc_value_to_json(value, 0);
    auto message = read_bridge_message(text ? text : "");
    g_free(text);
    if (!message) {
      send_reply(pending, Failure<std::string>{message.error()});
      return TRUE;
    }
    const char* page = webkit_web_view_get_uri(self->view_);
    if (auto refusal = refuse_call(*message, page ? page : "", kOrigin, self->token_)) {
      send_reply(pending, Failure<std::string>{*refusal});
      return TRUE;
    }
    // Shared by respond and the not-found path below, so that a call is answered once. It is
    // atomic because a command may finish on another thread; exchange returns false only to the
    // first one that settles the call.
    auto settled = std::make_shared<std::atomic<bool>>(false);
    CommandReply respond = [pending, settled](CommandOutcome outcome) {
      if (settled->exchange(true)) return;
      // Boxed so that the closure posted to the main thread can be copied without copying the
      // outcome.
      auto boxed = std::make_shared<CommandOutcome>(std::move(outcome));
      run_on_main([pending, boxed] { send_reply(pending, *boxed); });
    };
    const bool handled = self->handler_ && self->handler_(message->cmd, message->args, respond);
    // An empty handler_ counts as not handled. If the handler returned false but had already
    // responded, exchange yields true and no second answer goes out.
    if (!handled && !settled->exchange(true)) {
      send_reply(pending, Failure<std::string>{not_found_text(message->cmd)});
    }
    return TRUE;
  }
};

// Makes no widgets yet; create does that. The token made here goes into the bridge script and is
// compared with each call, so both sides must use this one value. By default only navigation
// within the page's own origin is let through.
WebWindow::WebWindow(CommandHandler handler)
    : handler_(std::move(handler)),
      token_(new_bridge_token()),
      navigation_filter_([](const std::string& uri) { return is_own_origin(uri, kOrigin); }) {}

WebWindow::~WebWindow() {
  // Destroying the window also destroys the view inside it. window_ is null if create never ran.
  if (window_) gtk_widget_destroy(window_);
}

void WebWindow::set_navigation_filter(std::function<bool(const std::string&)> filter) {
  navigation_filter_ = std::move(filter);
}

void WebWindow::create() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge = bridge_user_script(packed_raw("bridge.js"), token_);
  const std::string pattern = std::string(kOrigin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  // The script carries the token, so it is injected only into the top frame and only for addresses
  // under the page's origin. Running at document start puts the bridge in place before the page's
  // own scripts.
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavrel",
                                                                         nullptr);
  // The part after "::" must equal the handler name registered above, or the messages never reach
  // on_message.
  g_signal_connect(content, "script-message-with-reply-received::tavrel",
                   G_CALLBACK(Callbacks::on_message), this);

  // The context can be set only at construction, hence g_object_new with properties. The view
  // keeps its own reference to content, so the local one is dropped next.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_context(),
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, developer_tools_enabled());
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Callbacks::on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(Callbacks::on_context_menu), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(Callbacks::on_web_process_terminated), this);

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

  if (auto png = packed_assets().get("/icon.png")) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The pixbuf belongs to the loader; the window takes its own reference before the loader is
      // released. A missing or unreadable icon just leaves the window without one.
      gtk_window_set_icon(w, gdk_pixbuf_loader_get_pixbuf(loader));
    }
    g_object_unref(loader);
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(Callbacks::on_delete), this);
  // Loading comes last, so the message handler, the bridge script and the navigation filter are in
  // place for the first page. The window itself stays hidden until show is called.
  webkit_web_view_load_uri(view_, start_uri().c_str());
}

void WebWindow::show() {
  if (!window_) return;
  gtk_widget_show(window_);
  // A minimised window already counts as shown, so it has to be restored explicitly before it is
  // presented.
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void WebWindow::hide() {
  if (window_) gtk_widget_hide(window_);
}

bool WebWindow::visible() const {
  return window_ && gtk_widget_get_visible(window_);
}

void WebWindow::emit(const std::string& event, const std::string& payload_json) {
  if (!view_) return;
  const char* uri = webkit_web_view_get_uri(view_);
  // Events are dropped, not queued, while the view has no address or shows a foreign one, so the
  // payload reaches only the agent's own page.
  if (!uri || !is_own_origin(uri, kOrigin)) return;
  const std::string script = emit_script(event, payload_json);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void WebWindow::emit_state(std::uint64_t sequence, const std::string& payload_json) {
  // A state that state_order_ does not admit is dropped without reaching the page.
  if (state_order_.admit(sequence)) emit("state", payload_json);
}

}  // namespace tavrel::shell
