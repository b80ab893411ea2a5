// The shell on a real desktop: Xvfb, a private session bus with a notification daemon, the
// window and its web view, the bridge, the tray against a StatusNotifier watcher, start-up and
// the single-instance guard of the real program (through the probe).
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "gui_support.hpp"
#include "json/json.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/notices.hpp"
#include "shell/gtk/web_window.hpp"
#include "state/commands.hpp"
#include "temp_dir.hpp"

namespace tavrel::shell {
namespace {

using namespace std::chrono_literals;
using test::run_js;
using test::spin_until;

const char* kSnapshotUnpaired = R"({"configured":true,"paired":false,"accounts":[],"lang":"tr",
 "connected":false,"printers":[],"active_jobs":[],"last_error":null,"notice":null,"reverse":null,
 "autostart":true,"update":null,"version":"0.2.3"})";
const char* kSnapshotPaired = R"({"configured":true,"paired":true,"accounts":[{"computer_id":"c1",
 "computer_name":"Ofis","email":"ayse@example.com","connected":true,"last_error":null,
 "members":["mehmet@example.com"]}],"lang":"tr","connected":true,"printers":[{"name":"HP_LaserJet",
 "model":"HP LaserJet Pro","state":"printing","alerts":["toner_low"],"has_error":false}],
 "active_jobs":[{"id":"j1","title":"Fatura.pdf","printer":"HP_LaserJet","phase":"printing"}],
 "last_error":null,"notice":null,"reverse":null,"autostart":true,
 "update":{"platform":"linux","version":"0.3.0","download_url":"https://github.com/morvandel/tavrel-agent/releases/tag/v0.3.0","notes":null,"min_supported":false},
 "version":"0.2.3"})";

struct Call {
  std::string cmd;
  std::optional<json::Json> args;
};

// A scripted dispatcher: records every call; get_state answers the snapshot in `state`, "fail"
// rejects, "later" answers from another thread, other known names resolve with null.
class ScriptedAgent {
 public:
  CommandHandler handler() {
    return
        [this](const std::string& cmd, const std::optional<json::Json>& args, CommandReply reply) {
          static const std::set<std::string, std::less<>> known = [] {
            const std::vector<std::string_view> names = agent::command_names();
            std::set<std::string, std::less<>> all(names.begin(), names.end());
            all.insert({"fail", "later"});
            return all;
          }();
          if (!known.contains(cmd)) return false;
          {
            std::lock_guard lock(mutex);
            calls.push_back({cmd, args});
          }
          if (cmd == "get_state") {
            reply(json::OrderedJson::parse(state));
          } else if (cmd == "fail") {
            reply(Failure<std::string>{"Kod yanlış. 2 deneme hakkınız kaldı."});
          } else if (cmd == "later") {
            std::thread([reply] { reply(json::OrderedJson("from a worker")); }).detach();
          } else {
            reply(json::OrderedJson());
          }
          return true;
        };
  }
  std::vector<Call> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<Call> calls;
  std::string state = kSnapshotUnpaired;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<WebWindow>(agent.handler());
    window->create();
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(window->view()); }));
    ASSERT_TRUE(spin_until([&] { return js("return typeof window.__TAVREL__") == "\"object\""; }));
    // The page has fetched its texts and rendered the first snapshot.
    ASSERT_TRUE(spin_until([&] { return !agent.taken().empty(); }));
  }
  std::string js(const std::string& body) { return run_js(window->view(), body); }

  ScriptedAgent agent;
  std::unique_ptr<WebWindow> window;
};

TEST_F(WindowTest, PageComesFromTheProgramsSchemeUnderItsPolicy) {
  EXPECT_EQ(js("return location.href"), "\"tavrel://app/\"");
  EXPECT_FALSE(window->visible());  // created hidden
  // The policy header is enforced: no eval; the page's own script and texts load.
  EXPECT_EQ(js("try { eval('1'); return 'ran'; } catch (e) { return 'refused'; }"), "\"refused\"");
  EXPECT_EQ(js("const r = await fetch('strings.json'); return r.headers.get('Content-Type')"),
            "\"application/json\"");
  EXPECT_EQ(js("return Object.keys(await (await fetch('/strings.json')).json()).length > 100"),
            "true");
  EXPECT_EQ(js("return Object.isFrozen(window.__TAVREL__) && "
               "Object.keys(window.__TAVREL__).sort().join()"),
            "\"invoke,listen\"");
  EXPECT_EQ(js("return document.getElementById('view-setup').hidden"), "false");
}

TEST_F(WindowTest, EveryCommandReachesTheDispatcherWithItsArguments) {
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"quit", ""},
      {"unpair", R"({"computerId":"c-1"})"},
      {"open_url", R"({"url":"https://example.com/"})"},
      {"get_state", ""},
      {"sign_in_oauth", R"({"name":null,"provider":"google"})"},
      {"set_autostart", R"({"enabled":false})"},
      {"pair_with_code", R"({"code":"123 456","name":"Ofis"})"},
      {"sign_in_password", R"({"email":"a@b.c","name":null,"password":"p\"w"})"},
      {"refresh_printers", ""},
      {"start_reverse_pairing", ""},
      {"stop_reverse_pairing", ""},
  };
  agent.calls.clear();
  for (const auto& [cmd, args] : calls) {
    std::string call =
        "window.__TAVREL__.invoke('" + cmd + "'" + (args.empty() ? "" : ", " + args) + ")";
    EXPECT_NE(js("await " + call + "; return 'ok'"), "ERROR") << cmd;
  }
  auto taken = agent.taken();
  ASSERT_EQ(taken.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(taken[i].cmd, calls[i].first);
    if (calls[i].second.empty()) {
      EXPECT_FALSE(taken[i].args.has_value()) << calls[i].first;
    } else {
      ASSERT_TRUE(taken[i].args.has_value()) << calls[i].first;
      EXPECT_EQ(json::write(*taken[i].args), calls[i].second);
    }
  }
  // get_state resolves with the snapshot itself, keys in their fixed order.
  EXPECT_EQ(js("return Object.keys(await window.__TAVREL__.invoke('get_state')).join()"),
            "\"configured,paired,accounts,lang,connected,printers,active_jobs,last_error,notice,"
            "reverse,autostart,update,version\"");
  EXPECT_EQ(json::parse_or_null(js("return await window.__TAVREL__.invoke('get_state')")),
            json::parse_or_null(kSnapshotUnpaired));
}

TEST_F(WindowTest, RejectionsArePlainTexts) {
  const std::string settle =
      "return await window.__TAVREL__.invoke(NAME).then(v => ['ok', v], e => [typeof e, e])";
  auto run = [&](const std::string& name) {
    std::string body = settle;
    body.replace(body.find("NAME"), 4, name);
    return json::parse_or_null(js(body));
  };
  EXPECT_EQ(run("'foo'"), json::parse_or_null(R"(["string","Command foo not found"])"));
  EXPECT_EQ(run("'fail'"),
            json::parse_or_null(R"(["string","Kod yanlış. 2 deneme hakkınız kaldı."])"));
  EXPECT_EQ(run("'plugin:window|hide'"),
            json::parse_or_null(R"(["string","Command plugin:window|hide not allowed by ACL"])"));
  EXPECT_EQ(run("'later'"), json::parse_or_null(R"(["ok","from a worker"])"));
}

TEST_F(WindowTest, EventPayloadArrivesIntactAndOnlyWhileShown) {
  js("window.__got = []; await window.__TAVREL__.listen('state', e => window.__got.push(e)); "
     "return 1");
  json::Json payload = json::parse_or_null(kSnapshotPaired);
  payload["notice"] =
      "<img src=x onerror=alert(1)> \"quoted\" 'single' \\ \xE2\x80\xA8 line\xE2\x80\xA9 </script>";
  // Hidden, the page does no work: of the events only the latest of each name waits.
  window->emit("state", kSnapshotUnpaired);
  window->emit("state", json::write(payload));
  window->emit("other", "1");
  test::spin_for(300ms);
  EXPECT_EQ(js("return window.__got.length"), "0");
  window->show();
  ASSERT_TRUE(spin_until([&] { return js("return window.__got.length") == "1"; }));
  json::Json got = json::parse_or_null(js("return window.__got[0]"));
  EXPECT_EQ(got["event"], "state");
  EXPECT_EQ(got["payload"], payload);
  // The page rendered the text as text, not markup.
  EXPECT_EQ(js("return document.querySelectorAll('img[src=x]').length"), "0");
  window->emit("state", kSnapshotUnpaired);
  ASSERT_TRUE(spin_until([&] { return js("return window.__got.length") == "2"; }));
}

// What a person sees of the page, as text: the view, header, notice, lists and footer.
const char* kDrawnView = R"(
  const text = id => document.getElementById(id).innerText;
  const views = [...document.querySelectorAll('.view')].filter(v => !v.hidden).map(v => v.id);
  return [views.join(), text('subtitle'), document.getElementById('notice').hidden, text('notice'),
          text('accounts'), text('printers'), text('jobs'), text('version'),
          document.getElementById('autostart').checked].join('|');)";

// The window made on demand and released when hidden, as the program uses it.
class ReleasedWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json::Json state = json::parse_or_null(kSnapshotPaired);
    state["notice"] = "Bu bilgisayar Tavrel hesabından kaldırıldı.";
    agent.state = json::write(state);
    window = std::make_unique<WebWindow>(agent.handler(), 300ms);
  }
  std::string js(const std::string& body) { return run_js(window->view(), body); }
  // Shows the window and waits until the page has drawn its state.
  void show_and_wait_drawn() {
    const std::size_t calls = agent.taken().size();
    window->show();
    ASSERT_TRUE(window->has_view());
    ASSERT_TRUE(spin_until([&] { return agent.taken().size() > calls; }));
    ASSERT_TRUE(spin_until([&] {
      return js("return document.getElementById('version').textContent") ==
             "\"Tavrel Agent 0.2.3\"";
    }));
  }
  int calls_of(const std::string& cmd) {
    int n = 0;
    for (const auto& c : agent.taken()) n += c.cmd == cmd;
    return n;
  }

  ScriptedAgent agent;
  std::unique_ptr<WebWindow> window;
};

TEST_F(ReleasedWindowTest, NothingOfThePageRunsBeforeTheFirstShow) {
  EXPECT_EQ(window->window(), nullptr);
  EXPECT_FALSE(window->has_view());
  window->emit("state", kSnapshotUnpaired);  // dropped: no page to keep it for
  window->hide();
  test::spin_for(300ms);
  EXPECT_TRUE(agent.taken().empty());
  // (Views of earlier tests may take a moment to end their processes.)
  EXPECT_TRUE(spin_until([&] { return test::webkit_processes(::getpid()) == 0; }, 20s));
  show_and_wait_drawn();
  EXPECT_GT(test::webkit_processes(::getpid()), 0);
  EXPECT_EQ(calls_of("get_state"), 1);
}

TEST_F(ReleasedWindowTest, AShowAfterAReleaseDrawsTheSameViewWithTheSameState) {
  show_and_wait_drawn();
  const std::string drawn = js(kDrawnView);
  EXPECT_NE(drawn.find("view-paired"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("kaldırıldı"), std::string::npos) << drawn;
  GtkWidget* const shell_window = window->window();

  window->hide();
  ASSERT_TRUE(spin_until([&] { return !window->has_view(); }, 10s));
  // WebKit's web and network processes end with the view.
  EXPECT_TRUE(spin_until([&] { return test::webkit_processes(::getpid()) == 0; }, 20s))
      << ::testing::PrintToString(test::descendant_names(::getpid()));
  window->emit("state", kSnapshotUnpaired);  // no page: dropped, the next page asks
  agent.state = json::write(json::parse_or_null(agent.state));

  show_and_wait_drawn();
  EXPECT_EQ(window->window(), shell_window);  // the same window, a new page in it
  EXPECT_EQ(calls_of("get_state"), 2);
  EXPECT_EQ(js(kDrawnView), drawn);
}

TEST_F(ReleasedWindowTest, APageHoldingTheUsersInputKeepsItsView) {
  agent.state = kSnapshotUnpaired;
  struct Case {
    const char* what;
    const char* script;
  };
  const Case cases[] = {
      {"typed name", "document.getElementById('name').value = 'Ofis'"},
      {"typed code", "document.getElementById('code').value = '482 913'"},
      {"chosen chip", "document.querySelector('#chips button').click()"},
      {"another tab", "document.querySelector('[data-tab=account]').click()"},
      {"error line",
       "const e = document.getElementById('error'); e.textContent = 'x'; "
       "e.hidden = false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window = std::make_unique<WebWindow>(agent.handler(), 300ms);
    show_and_wait_drawn();
    js(std::string(c.script) + "; return 1");
    window->hide();
    std::optional<bool> released;
    test::spin_for(600ms);  // past the delay
    window->release([&](bool r) { released = r; });
    ASSERT_TRUE(spin_until([&] { return released.has_value(); }));
    EXPECT_FALSE(*released);
    EXPECT_TRUE(window->has_view());
  }
  // Untouched, the same page is released.
  window = std::make_unique<WebWindow>(agent.handler(), 300ms);
  show_and_wait_drawn();
  window->hide();
  EXPECT_TRUE(spin_until([&] { return !window->has_view(); }, 10s));
}

TEST_F(ReleasedWindowTest, AShowBeforeTheDelayKeepsThePage) {
  show_and_wait_drawn();
  js("window.__marker = 1; return 1");
  window->hide();
  window->show();
  test::spin_for(600ms);
  ASSERT_TRUE(window->has_view());
  EXPECT_EQ(js("return window.__marker"), "1");
  EXPECT_EQ(calls_of("get_state"), 1);
}

TEST_F(WindowTest, ForeignDocumentsCannotCallAndNavigationStaysHome) {
  // Off-origin navigation (a link, a script, a dropped file) is refused: the page stays.
  js("location.href = 'http://127.0.0.1:9/'; return 1");
  js("location.href = 'file:///etc/hostname'; return 1");
  test::spin_for(300ms);
  EXPECT_EQ(js("return location.href"), "\"tavrel://app/\"");
  EXPECT_EQ(js("return window.open('tavrel://app/') === null"), "true");

  // A foreign document that somehow got in (let in here on purpose) has no bridge, and a
  // message it posts itself is refused.
  window->set_navigation_filter([](const std::string&) { return true; });
  agent.calls.clear();
  webkit_web_view_load_html(window->view(), "<p>foreign</p>", "http://127.0.0.1:9/");
  ASSERT_TRUE(spin_until([&] { return js("return location.href") == "\"http://127.0.0.1:9/\""; }));
  EXPECT_EQ(js("return typeof window.__TAVREL__"), "\"undefined\"");
  EXPECT_EQ(
      json::parse_or_null(
          js("return await window.webkit.messageHandlers.tavrel.postMessage({cmd:'get_state'})")),
      json::parse_or_null(R"("{\"err\":\"Command get_state not allowed by ACL\"}")"));
  EXPECT_EQ(json::parse_or_null(js("return await window.webkit.messageHandlers.tavrel.postMessage("
                                   "{cmd:'quit', token:'guess'})")),
            json::parse_or_null(R"("{\"err\":\"Command quit not allowed by ACL\"}")"));
  EXPECT_TRUE(agent.taken().empty());
}

TEST_F(WindowTest, ReloadsWhenTheWebProcessDies) {
  js("window.__marker = 1; return 1");
  webkit_web_view_terminate_web_process(window->view());
  ASSERT_TRUE(spin_until([&] {
    return js("return typeof window.__TAVREL__ === 'object' && window.__marker === undefined") ==
           "true";
  }));
  EXPECT_EQ(js("return location.href"), "\"tavrel://app/\"");
}

// Screenshots of the views, light and dark, for a person to look at.
TEST_F(WindowTest, Screenshots) {
  window->show();
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(window->window()); }));
  const unsigned long xid = test::x11_id(window->window());
  GtkSettings* settings = gtk_settings_get_default();
  for (bool dark : {false, true}) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    for (auto [name, snapshot] :
         {std::pair{"setup", kSnapshotUnpaired}, std::pair{"paired", kSnapshotPaired}}) {
      window->emit("state", json::write(json::parse_or_null(snapshot)));
      test::spin_for(700ms);
      const std::string path =
          test::artefact_dir() + "/window-" + name + "-" + (dark ? "dark" : "light") + ".png";
      // The first frames after mapping may not be painted yet: a one-colour picture is tiny.
      spin_until(
          [&] {
            test::capture({"import", "-window", std::to_string(xid), path});
            if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 2000u) {
              return true;
            }
            test::spin_for(300ms);
            return false;
          },
          8s);
      ASSERT_TRUE(std::filesystem::exists(path)) << path;
      EXPECT_GT(std::filesystem::file_size(path), 2000u);
      std::printf("screenshot: %s\n", path.c_str());
    }
  }
  // The window keeps its size: 440 x 680.
  auto info = test::window_info(xid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 440);
  EXPECT_EQ(info->height, 680);
}

// A status refresh asks start at login many times a minute: it answers from what the shell read
// at start and after its own changes, not from the disk.
TEST(ShellAutostart, AnsweredFromMemoryAndReadAgainAfterEachChange) {
  namespace fs = std::filesystem;
  const test::TempDir temp("tavrel-autostart");
  const fs::path& config = temp.path();
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  {
    GtkShell shell(ShellHooks{});
    ASSERT_TRUE(shell.autostart_enabled().ok());
    EXPECT_FALSE(*shell.autostart_enabled());
    ASSERT_TRUE(shell.set_autostart(true).ok());
    EXPECT_TRUE(*shell.autostart_enabled());
    const fs::path entry = config / "autostart" / "com.morvandel.tavrel.agent.desktop";
    ASSERT_TRUE(fs::exists(entry));
    fs::remove(entry);  // behind the program's back: not seen until the next change
    EXPECT_TRUE(*shell.autostart_enabled());
    shell.reload_autostart();
    EXPECT_FALSE(*shell.autostart_enabled());
  }
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(Notices, ShowThroughTheSessionsDaemon) {
  ASSERT_TRUE(init_notices());
  Status shown = show_notice("Tavrel", "Yeni sürüm hazır");
  EXPECT_TRUE(shown.ok()) << (shown ? "" : shown.error().chain());
  std::string history, waiting;
  EXPECT_TRUE(spin_until(
      [&] {
        history = test::capture({"dunstctl", "count", "displayed"});
        waiting = test::capture({"dunstctl", "count", "waiting"});
        return std::atoi(history.c_str()) + std::atoi(waiting.c_str()) >= 1;
      },
      10s))
      << history << waiting;

  // A body reaches the daemon, which renders markup and links (it says "body-markup"), as
  // escaped text.
  const std::string body = "<b>a@b.c</b> & <a href='https://x.test'>PC</a>";
  const std::string escaped =
      "&lt;b&gt;a@b.c&lt;/b&gt; &amp; &lt;a href=&apos;https://x.test&apos;&gt;PC&lt;/a&gt;";
  ASSERT_TRUE(show_notice("Tavrel", body).ok());
  std::vector<std::string> bodies;
  // Closed, a notice moves to the history; one that has not reached the daemon yet is waited
  // for.
  EXPECT_TRUE(spin_until(
      [&] {
        (void)test::capture({"dunstctl", "close-all"});
        const json::Json history_json = json::parse_or_null(test::capture({"dunstctl", "history"}));
        bodies.clear();
        if (history_json.contains("data") && history_json["data"].is_array()) {
          for (const auto& group : history_json["data"]) {
            for (const auto& n : group) bodies.push_back(n["body"]["data"].get<std::string>());
          }
        }
        return std::find(bodies.begin(), bodies.end(), escaped) != bodies.end();
      },
      10s));
  EXPECT_THAT(bodies, testing::Contains(escaped));
}

}  // namespace
}  // namespace tavrel::shell
