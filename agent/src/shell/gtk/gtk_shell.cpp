#include "shell/gtk/gtk_shell.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>

#include "common/log.hpp"
#include "i18n/translate.hpp"
#include "shell/app_settings.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/memory_release.hpp"
#include "shell/gtk/notices.hpp"

namespace tavrel::shell {

namespace {
constexpr std::string_view kTarget = "tavrel_agent::shell";
// How long a second start waits for the running instance to answer.
constexpr auto kSignalLimit = std::chrono::seconds(5);
}  // namespace

Status open_with_default_handler(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // GLib's own text ("Operation not supported") says why, not what failed.
    const std::string reason = error && error->message ? error->message : "no handler for " + url;
    if (error) g_error_free(error);
    return Fail(i18n::translate_with("Web tarayıcısı açılamadı: {reason}", {{"reason", reason}}));
  }
  return {};
}

GtkShell::GtkShell(ShellHooks hooks)
    : hooks_(std::move(hooks)), autostart_(Autostart::for_this_process()) {
  reload_autostart();
}

void GtkShell::reload_autostart() {
  Result<bool> read = autostart_.is_enabled();
  std::lock_guard lock(autostart_mutex_);
  autostart_state_ = std::move(read);
}

GtkShell::~GtkShell() {
  window_.reset();
  if (app_) g_object_unref(app_);
  if (runtime_) {
    runtime_->stop();
    runtime_->join();
  }
}

int GtkShell::run(const char* argv0) {
  app_ = gtk_application_new(std::string(kIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  // The program reads its own switch; GApplication gets no arguments it would refuse.
  char* args[] = {const_cast<char*>(argv0), nullptr};
  const int status = g_application_run(G_APPLICATION(app_), 1, args);
  return exit_code_ != 0 ? exit_code_ : status;
}

void GtkShell::on_startup(GtkApplication* app, void* data) {
  auto* self = static_cast<GtkShell*>(data);
  // Without a session bus GApplication cannot see another instance; a lock file stands in,
  // and a socket beside it carries the second start to the running instance. Only a runtime
  // folder of the user's own holds them; elsewhere the data folder's lock alone keeps one agent
  // (taken by the setup step), and a second start is not forwarded.
  if (!g_application_get_dbus_connection(G_APPLICATION(app))) {
    if (Status fit = check_runtime_dir(instance_dir()); !fit) {
      log::get(kTarget)->warn("no session bus and no single-instance lock: {}",
                              fit.error().message());
    } else if (auto held = InstanceLock::acquire(instance_lock_path(), self->lock_); !held) {
      std::fprintf(stderr, "Failed to setup app: %s\n", held.error().message().c_str());
      self->exit_code_ = 101;
      self->set_up_ = true;
      g_application_quit(G_APPLICATION(app));
      return;
    } else if (!held.value()) {
      auto signalled = signal_running_instance(instance_socket_path(), kSignalLimit);
      if (!signalled) log::get(kTarget)->warn("second start: {}", signalled.error().message());
      self->exit_code_ = 0;
      self->set_up_ = true;  // nothing to set up in this process
      g_application_quit(G_APPLICATION(app));
      return;
    } else {
      auto signal =
          InstanceSignal::listen(instance_socket_path(), [self] { self->show_main_window(); });
      if (signal) {
        self->signal_ = std::move(signal).value();
      } else {
        log::get(kTarget)->warn("no second-start socket: {}", signal.error().message());
      }
    }
  }
  // Hidden windows do not keep a GtkApplication alive; only quit ends it.
  g_application_hold(G_APPLICATION(app));
  self->runtime_ = std::make_unique<async::Runtime>();
  init_notices();
}

void GtkShell::on_activate(GtkApplication* app, void* data) {
  auto* self = static_cast<GtkShell*>(data);
  if (self->set_up_) {
    // A second start of the program (its arguments, "--hidden" included, do not matter).
    self->show_main_window();
    return;
  }
  self->set_up_ = true;
  // The window and its web view are made on the first show; a start with "--hidden" runs no
  // page at all.
  self->window_ = std::make_unique<WebWindow>(self->hooks_.invoke, self->hooks_.release_after);
  self->window_->set_on_created(
      [app](GtkWidget* window) { gtk_application_add_window(app, GTK_WINDOW(window)); });
  self->watch_tray_host_for_close();
  if (self->hooks_.setup) {
    Status result = self->hooks_.setup(*self);
    if (!result) {
      std::fprintf(stderr, "Failed to setup app: %s\n", result.error().chain().c_str());
      self->exit(101);
      return;
    }
  }
  // Started hidden: what loading and starting touched of the libraries (WebKit's among them,
  // which only a shown window uses) goes back; the tasks bring back the little they run.
  // (Queued behind a show the setup step asked for.)
  run_on_main([self] {
    if (!self->window_->has_view()) release_unused_memory();
  });
}

// A hidden window comes back only through the tray; on a desktop that shows no tray icon a
// close minimises the window instead, so that it stays in the window list.
void GtkShell::watch_tray_host_for_close() {
  tray_host_ = watch_tray_host([before = TrayHost::Unknown](TrayHost now) mutable {
    switch (tray_host_note(before, now)) {
      case TrayHostNote::Missing:
        log::get(kTarget)->warn(
            "no tray on this desktop (no StatusNotifier host on the session bus): closing the "
            "window minimizes it instead of hiding it");
        break;
      case TrayHostNote::Found:
        log::get(kTarget)->info("tray host on the session bus: closing the window hides it");
        break;
      case TrayHostNote::None:
        break;
    }
    before = now;
  });
  window_->set_on_close([this] {
    if (close_action(tray_host_->current()) == CloseAction::Hide) {
      window_->hide();
    } else {
      window_->minimize();
    }
  });
}

async::Runtime& GtkShell::runtime() {
  return *runtime_;
}

Status GtkShell::emit_state(std::uint64_t sequence, const std::string& payload_json) {
  run_on_main([this, sequence, payload_json] {
    if (window_) window_->emit_state(sequence, payload_json);
  });
  return {};
}

void GtkShell::show_main_window() {
  run_on_main([this] {
    if (window_) window_->show();
  });
}

Status GtkShell::notify(const std::string& title, const std::string& body) {
  run_on_main([title, body] { (void)show_notice(title, body); });
  return {};
}

Status GtkShell::open_external_url(const std::string& url) {
  return open_with_default_handler(url);
}

Result<bool> GtkShell::autostart_enabled() {
  std::lock_guard lock(autostart_mutex_);
  return autostart_state_;
}

Status GtkShell::set_autostart(bool enabled) {
  // Two changes under way at once each read the entry back after their write: without the
  // order, the earlier one's reading could be kept last.
  std::lock_guard order(autostart_write_mutex_);
  Status done = autostart_.set(enabled);
  // The page shows the refusal to the user; the line keeps what was refused.
  if (!done) log::get(kTarget)->warn("start at login: {}", done.error().chain());
  reload_autostart();
  return done;
}

void GtkShell::exit(int code) {
  run_on_main([this, code] {
    exit_code_ = code;
    if (window_) window_->hide();
    if (app_) g_application_quit(G_APPLICATION(app_));
  });
}

}  // namespace tavrel::shell
