// The real start-up, window, tray and single-instance guard, through the probe program.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fake_tray_watcher.hpp"
#include "gui_support.hpp"
#include "lock_plants.hpp"
#include "shell/app_settings.hpp"
#include "temp_dir.hpp"

namespace tavrel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Probe;
using test::spin_until;

// A start of the sanitizer build with its web view takes seconds on a busy machine.
constexpr auto kStartLimit = 40s;

std::optional<test::XWindow> wait_window(Probe& p, bool viewable) {
  return test::wait_window(p, viewable, 10s);
}

// Whether the probe has learned that the desktop has a tray (a close hides only then).
bool knows_tray_host(Probe& p) {
  return spin_until(
      [&] { return p.output().find("tray host on the session bus") != std::string::npos; }, 15s);
}

TEST(Startup, WindowShownHiddenClosedAndBroughtBack) {
  {
    // Hidden only with "--hidden" while an account is paired.
    Probe hidden({"--hidden"}, {"TAVREL_PROBE_PAIRED=1"});
    ASSERT_TRUE(hidden.wait_for_line("setup", kStartLimit)) << hidden.output();
    test::spin_for(500ms);
    // A window never shown may not even exist on the X server yet.
    auto w = test::find_window(hidden.pid());
    EXPECT_FALSE(w && w->viewable);
    EXPECT_FALSE(hidden.wait(10ms).has_value());
    // No page runs for a window nobody has seen: no web or network process.
    EXPECT_EQ(test::webkit_processes(hidden.pid()), 0)
        << ::testing::PrintToString(test::descendant_names(hidden.pid()));
  }
  // Not the switch (the full table is a unit test): the window shows.
  for (const char* arg : {"--Hidden"}) {
    Probe p({arg}, {"TAVREL_PROBE_PAIRED=1"});
    ASSERT_TRUE(p.wait_for_line("setup", kStartLimit)) << arg;
    EXPECT_TRUE(wait_window(p, true)) << arg;
  }

  // "--hidden" without an account still shows the window, at its size.
  const test::FakeTrayWatcher tray;  // a desktop with a tray, where a close hides the window
  ASSERT_TRUE(tray.running());
  Probe first({"x", "--hidden"}, {"TAVREL_PROBE_PAIRED=0"});
  ASSERT_TRUE(first.wait_for_line("setup", kStartLimit));
  ASSERT_TRUE(knows_tray_host(first)) << first.output();
  auto shown = wait_window(first, true);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 440);
  EXPECT_EQ(shown->height, 680);

  // A close request hides the window; the process lives on.
  kill(first.pid(), SIGUSR1);
  auto closed = wait_window(first, false);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->viewable);
  EXPECT_FALSE(first.wait(300ms).has_value());

  // A second start (with "--hidden" and an account) ends with 0 and shows the first's window.
  Probe second({"--hidden"}, {"TAVREL_PROBE_PAIRED=1"});
  EXPECT_EQ(second.wait(kStartLimit), std::optional<int>(0));
  EXPECT_EQ(second.output().find("setup"), std::string::npos);
  auto back = wait_window(first, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, shown->id);  // the same window, not a new one
}

// Without a session bus the lock file decides who runs, and its socket carries a second start
// to the running instance, which shows its window. A socket left by a killed instance is taken
// over by the next one.
TEST(Startup, SecondStartWithoutASessionBus) {
  const test::TempDir temp("tavrel-nobus");
  const fs::path& run = temp.path();
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  const std::vector<std::string> env = {
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (run / "no-bus").string(),
      "XDG_RUNTIME_DIR=" + run.string(), "TAVREL_PROBE_PAIRED=1"};
  const fs::path socket = run / (std::string(kIdentifier) + ".sock");

  for (const char* round : {"first", "after a killed instance"}) {
    SCOPED_TRACE(round);
    Probe first({"--hidden"}, env);
    ASSERT_TRUE(first.wait_for_line("setup", kStartLimit)) << first.output();
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    test::spin_for(300ms);
    auto hidden = test::find_window(first.pid());
    EXPECT_FALSE(hidden && hidden->viewable);

    Probe second({"--hidden"}, env);
    EXPECT_EQ(second.wait(kStartLimit), std::optional<int>(0));
    EXPECT_EQ(second.output().find("setup"), std::string::npos) << second.output();
    EXPECT_TRUE(wait_window(first, true)) << "the running instance did not show its window";
    EXPECT_FALSE(first.wait(10ms).has_value());
    // Killed, it leaves its socket behind for the next round.
    kill(first.pid(), SIGKILL);
    first.wait(10s);
  }
}

// Without a session bus a failing runtime lock never lets a start go on as the first: what is
// not a lock file at its path stops the start with its reason. A runtime folder another user
// could enter holds no lock at all (the data folder's lock still keeps one agent), so nobody
// else can block every start there.
TEST(Startup, TheRuntimeLockWithoutASessionBus) {
  const test::TempDir temp("tavrel-nobus-lock");
  const fs::path& run = temp.path();
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  const std::vector<std::string> env = {
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (run / "no-bus").string(),
      "XDG_RUNTIME_DIR=" + run.string(), "TAVREL_PROBE_PAIRED=1"};
  const fs::path lock = run / (std::string(kIdentifier) + ".lock");
  for (const test::LockPlant& plant : {test::kFolderAtLock, test::kLinkAtLock}) {
    SCOPED_TRACE(plant.what);
    plant.make(lock);
    Probe p({"--hidden"}, env);
    EXPECT_EQ(p.wait(kStartLimit), std::optional<int>(101));
    EXPECT_NE(
        p.output().find("Failed to setup app: lock file " + lock.string() + " " + plant.reason),
        std::string::npos)
        << p.output();
    fs::remove(lock);
  }

  fs::permissions(run, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  Probe open({"--hidden"}, env);
  ASSERT_TRUE(open.wait_for_line("setup", kStartLimit)) << open.output();
  EXPECT_NE(open.output().find("its mode is not 0700"), std::string::npos) << open.output();
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(run / (std::string(kIdentifier) + ".sock")));
}

TEST(Startup, TheHiddenWindowsWebViewEndsAndComesBack) {
  const test::FakeTrayWatcher tray;
  ASSERT_TRUE(tray.running());
  Probe p({}, {"TAVREL_PROBE_PAIRED=1", "TAVREL_PROBE_RELEASE_MS=500"});
  ASSERT_TRUE(p.wait_for_line("setup", kStartLimit)) << p.output();
  ASSERT_TRUE(knows_tray_host(p)) << p.output();
  auto shown = wait_window(p, true);
  ASSERT_TRUE(shown);
  ASSERT_TRUE(spin_until([&] { return test::webkit_processes(p.pid()) >= 2; }, kStartLimit));

  kill(p.pid(), SIGUSR1);
  ASSERT_TRUE(wait_window(p, false));
  EXPECT_TRUE(spin_until([&] { return test::webkit_processes(p.pid()) == 0; }, 30s))
      << ::testing::PrintToString(test::descendant_names(p.pid()));

  // A second start shows the same window with a new page in it.
  Probe second({"--hidden"}, {"TAVREL_PROBE_PAIRED=1"});
  EXPECT_EQ(second.wait(kStartLimit), std::optional<int>(0));
  auto back = wait_window(p, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, shown->id);
  EXPECT_TRUE(spin_until([&] { return test::webkit_processes(p.pid()) >= 2; }, kStartLimit));
}

// Google or Apple sign-in on a machine where no browser can be opened: the sign-in's error is
// the opener's text, which says what failed, in the user's language, and GLib's reason.
TEST(Opener, NoBrowserSaysWhatFailedAndWhy) {
  const test::TempDir temp("tavrel-nobrowser");
  const std::string empty = temp.path().string();
  // No desktop entries, no default handlers, no GVfs: nothing can open a web link.
  const std::vector<std::string> env = {
      "TAVREL_PROBE_PAIRED=1", "XDG_DATA_HOME=" + empty, "XDG_DATA_DIRS=" + empty,
      "XDG_CONFIG_HOME=" + empty, "XDG_CONFIG_DIRS=" + empty, "GIO_USE_VFS=local",
      // GLib speaks English in the C locale; the agent takes its language from LANGUAGE first.
      "LC_ALL=C", "LANGUAGE=fr",
      "TAVREL_PROBE_OPEN=https://example.supabase.co/auth/v1/authorize?provider=google"};
  Probe p({"--hidden"}, env);
  ASSERT_TRUE(p.wait_for_line("setup", kStartLimit)) << p.output();
  const std::string line = "open failed: Aucun navigateur web n'a pu être ouvert : ";
  ASSERT_TRUE(spin_until([&] { return p.output().find(line) != std::string::npos; }, 10s))
      << p.output();
  const std::string out = p.output();
  const auto at = out.find(line) + line.size();
  const std::string reason = out.substr(at, out.find('\n', at) - at);
  EXPECT_EQ(reason, "Operation not supported") << out;
}

TEST(Startup, FailedSetupEndsWith101) {
  Probe p({}, {"TAVREL_PROBE_FAIL_SETUP=no local data dir"});
  EXPECT_EQ(p.wait(kStartLimit), std::optional<int>(101));
}

// A minimal StatusNotifier watcher: records the items that register with it.
class Watcher {
 public:
  Watcher() {
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* call, gpointer data) {
          auto* self = static_cast<Watcher*>(data);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* path = nullptr;
            g_variant_get(params, "(&s)", &path);
            self->items.emplace_back(sender, path);
          }
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
           GError**, gpointer) -> GVariant* {
          if (std::string(property) == "IsStatusNotifierHostRegistered") {
            return g_variant_new_boolean(TRUE);
          }
          if (std::string(property) == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    object_ = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                          nullptr);
    test::spin_for(200ms);
  }
  ~Watcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }
  GVariant* call(const std::string& dest, const std::string& path, const char* iface,
                 const char* method, GVariant* params) {
    return g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), iface, method, params,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  std::vector<std::pair<std::string, std::string>> items;

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
};

struct MenuEntry {
  int id;
  std::string label;
  bool enabled;
  bool separator;
};

std::vector<MenuEntry> menu_layout(Watcher& w, const std::string& dest, const std::string& path) {
  std::vector<MenuEntry> out;
  const gchar* none[] = {nullptr};
  GVariant* reply = w.call(dest, path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, none));
  if (!reply) return out;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    MenuEntry e{id, "", true, false};
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    if (g_variant_lookup(props, "type", "&s", &text))
      e.separator = std::string(text) == "separator";
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

// The first item that registered with the watcher, with its properties (an a{sv} the caller
// unrefs); none when no item came or its properties could not be read.
struct TrayItem {
  std::string dest, path;
  GVariant* props = nullptr;
};
std::optional<TrayItem> first_tray_item(Watcher& watcher) {
  if (!spin_until([&] { return !watcher.items.empty(); }, 10s)) return std::nullopt;
  const auto [dest, path] = watcher.items.front();
  GVariant* all = watcher.call(dest, path, "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  if (!all) return std::nullopt;
  TrayItem item{dest, path, g_variant_get_child_value(all, 0)};
  g_variant_unref(all);
  return item;
}

TEST(Tray, ItemMenuAndActions) {
  Watcher watcher;
  Probe p({"--hidden"}, {"TAVREL_PROBE_PAIRED=1", "LANGUAGE=tr"});
  ASSERT_TRUE(p.wait_for_line("setup", kStartLimit)) << p.output();
  const auto item = first_tray_item(watcher);
  ASSERT_TRUE(item);
  const auto& [dest, path, props] = *item;
  const gchar* text = nullptr;
  ASSERT_TRUE(g_variant_lookup(props, "Id", "&s", &text));
  EXPECT_STREQ(text, "tavrel");
  ASSERT_TRUE(g_variant_lookup(props, "Title", "&s", &text));
  EXPECT_STREQ(text, "Tavrel");
  // The picture, a 44 x 44 PNG written from the program's own data.
  ASSERT_TRUE(g_variant_lookup(props, "IconName", "&s", &text));
  const std::filesystem::path icon = text;
  EXPECT_EQ(icon.filename(), "tavrel-tray-normal.png");
  EXPECT_NE(test::capture({"identify", icon.string()}).find("PNG 44x44"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(icon.parent_path() / "tavrel-tray-alert.png"));
  ASSERT_TRUE(g_variant_lookup(props, "Menu", "&o", &text));
  const std::string menu_path = text;
  g_variant_unref(props);

  // The seven entries in order, with their texts and states at start.
  std::vector<MenuEntry> menu;
  spin_until([&] { return (menu = menu_layout(watcher, dest, menu_path)).size() == 7; }, 5s);
  ASSERT_EQ(menu.size(), 7u);
  const std::vector<std::tuple<std::string, bool, bool>> expected = {
      {"Tavrel başlatılıyor…", false, false},
      {"", false, true},
      {"Tavrel'yu Aç", true, false},
      {"Yazıcıları Yenile", true, false},
      {"Sürüm " + std::string(kAppVersion), false, false},
      {"", false, true},
      {"Tavrel'dan Çık", true, false}};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(menu[i].separator, std::get<2>(expected[i])) << i;
    if (menu[i].separator) continue;
    EXPECT_EQ(menu[i].label, std::get<0>(expected[i])) << i;
    EXPECT_EQ(menu[i].enabled, std::get<1>(expected[i])) << i;
  }

  auto click = [&](const MenuEntry& e) {
    GVariant* r =
        watcher.call(dest, menu_path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  };
  // The window was hidden ("--hidden" with an account); "open" brings it.
  click(menu[2]);
  EXPECT_TRUE(wait_window(p, true));
  click(menu[3]);
  EXPECT_TRUE(p.wait_for_line("refresh", 5s));
  click(menu[6]);
  EXPECT_TRUE(p.wait_for_line("quit", 5s));
  EXPECT_EQ(p.wait(10s), std::optional<int>(0));
}

// The tray's pictures go only where no other user can lead them, and never stop a start: a
// runtime folder that takes no files, or a shared one where another user planted the pictures'
// folder with a link to a file of ours, leaves them to a private folder in the cache.
TEST(Tray, PicturesOnlyInAFolderOfOurOwn) {
  const test::TempDir temp("tavrel-tray-files");
  const fs::path file = temp.path() / "a-file";
  std::ofstream(file) << "";
  const fs::path shared = temp.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  const fs::path planted = shared / (std::string(kIdentifier) + "-icons");
  fs::create_directory(planted);
  const fs::path secret = temp.path() / "secret";
  std::ofstream(secret) << "secret";
  fs::create_symlink(secret, planted / "tavrel-tray-normal.png");
  const fs::path cache = temp.path() / "cache";

  for (const fs::path& runtime : {file / "run", shared}) {
    SCOPED_TRACE(runtime.string());
    Watcher watcher;
    Probe p({"--hidden"}, {"TAVREL_PROBE_PAIRED=1", "XDG_RUNTIME_DIR=" + runtime.string(),
                           "XDG_CACHE_HOME=" + cache.string()});
    ASSERT_TRUE(p.wait_for_line("setup", kStartLimit)) << p.output();
    const auto item = first_tray_item(watcher);
    ASSERT_TRUE(item);
    GVariant* props = item->props;
    const gchar* text = nullptr;
    ASSERT_TRUE(g_variant_lookup(props, "IconName", "&s", &text));
    EXPECT_EQ(fs::path(text), cache / "Tavrel" / "tray-icons" / "tavrel-tray-normal.png");
    g_variant_unref(props);
    EXPECT_TRUE(fs::is_regular_file(cache / "Tavrel" / "tray-icons" / "tavrel-tray-alert.png"));
  }
  std::ifstream in(secret);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "secret");
  EXPECT_TRUE(fs::is_symlink(planted / "tavrel-tray-normal.png"));
}

}  // namespace
}  // namespace tavrel::shell
