// The shell's parts that need no display: the served interface files, the link check, start at
// login and the bridge's decisions.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "release/build_note.hpp"
#include "release/link_check.hpp"
#include "shell/app_settings.hpp"
#include "shell/asset_table.hpp"
#include "shell/autostart.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/serve_asset.hpp"
#include "shell/start_flags.hpp"
#include "shell/tray_menu.hpp"

namespace tavrel::shell {
namespace {

namespace fs = std::filesystem;

// Reads in binary so the bytes can be compared exactly. A file that cannot be opened gives an
// empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives the hash in the form a Content-Security-Policy source takes, single quotes included. The
// digest's 32 bytes become 44 base64 characters, which with the closing NUL fit the 64-byte
// buffer.
std::string sha256_source(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  unsigned char b64[64] = {};
  // EVP_EncodeBlock ends its output with a NUL, and the string built below relies on that to know
  // its length.
  EVP_EncodeBlock(b64, d, sizeof d);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Sends a request through the real packed table and policy. The path is glued to the origin
// unchanged, which lets the table below try forms such as "" and "/.//app.js".
AssetResponse serve(std::string_view path) {
  return serve_asset(std::string(kOrigin) + std::string(path), packed_assets(), kOrigin,
                     kSecurityPolicy);
}

// Each row gives the path asked for, the packed file that must answer, its type, and whether a
// page policy comes along. Nothing here answers 404: whatever matches no file gets the page with
// status 200.
TEST(ServeAsset, PathTable) {
  struct Case {
    std::string path;
    std::string key;
    std::string type;
    bool policy;
  };
  // "/index" reaches the page like any unmatched path would, so that row alone does not show that
  // ".html" is tried. The backslashes in the last row are not taken as separators, and its ".."
  // leads nowhere: the icon is not served.
  const Case cases[] = {
      {"", "/index.html", "text/html", true},
      {"/", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/index", "/index.html", "text/html", true},
      {"/app.js?x", "/app.js", "text/javascript", false},
      {"/app.js#f", "/app.js", "text/javascript", false},
      {"/app.js/", "/app.js", "text/javascript", false},
      {"/app%2ejs", "/app.js", "text/javascript", false},
      {"/style.css", "/style.css", "text/css", false},
      {"/strings.json", "/strings.json", "application/json", false},
      {"/icon.png", "/icon.png", "image/png", false},
      {"/nope.png", "/index.html", "text/html", true},
      {"/nope.json", "/index.html", "text/html", true},
      {"/App.js", "/index.html", "text/html", true},
      {"/a/../app.js", "/index.html", "text/html", true},
      {"/.//app.js", "/app.js", "text/javascript", false},
      {"/sub\\..\\icon.png", "/index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    // The checks go on after a failure, so the trace is what ties a message to its row.
    SCOPED_TRACE(c.path);
    AssetResponse r = serve(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.served_key, c.key);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(!r.header("Content-Security-Policy").empty(), c.policy);
  }
  // A URL under another origin names nothing and gets the page.
  EXPECT_EQ(serve_asset("https://evil.example/app.js", packed_assets(), kOrigin, kSecurityPolicy)
                .served_key,
            "/index.html");
}

// Ties three things together: the script as served, the hash stored when the files were packed,
// and the policy sent with the page. Changing the script without renewing the stored hash breaks
// the equality.
TEST(ServeAsset, PagePolicyHoldsTheHashOfTheServedScript) {
  const std::string script = serve("/app.js").body;
  const std::string policy = serve("/").header("Content-Security-Policy");
  const std::string hash = sha256_source(script);
  EXPECT_EQ(policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' " +
                hash);
  EXPECT_EQ(count(policy, "'self' " + hash), 1u);
  EXPECT_EQ(count(policy, hash), 1u);
}

// Compares bytes, not text, since the icon is binary. Going through both get and serve shows that
// serving leaves the unpacked content unchanged.
TEST(ServeAsset, EveryStreamUnpacksToItsFile) {
  const fs::path ui = TAVREL_UI_DIR;
  for (const char* name : {"index.html", "app.js", "style.css", "strings.json", "icon.png"}) {
    const std::string key = std::string("/") + name;
    SCOPED_TRACE(key);
    auto bytes = packed_assets().get(key);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, read_file(ui / name));
    EXPECT_EQ(serve(key).body, read_file(ui / name));
  }
  // With the loop above, this rules out a sixth entry that no name in the list would reveal.
  EXPECT_EQ(packed_assets().files().size(), 5u);
  // A stream cut short, or followed by junk, counts as absent.
  const auto stream = packed_assets().files().at("/app.js");
  // A decoder that returned what it had unpacked so far would pass off a damaged file as whole;
  // the result must be empty instead. The case below covers a complete stream with one byte left
  // over.
  EXPECT_FALSE(brotli_decode(stream.first(stream.size() - 1)).has_value());
  std::vector<unsigned char> longer(stream.begin(), stream.end());
  longer.push_back(0);
  EXPECT_FALSE(brotli_decode(longer).has_value());
}

// The build step packs the five interface files and nothing else of the folder: a stray file
// would be servable, a second script would get a policy hash.
TEST(PackUi, PacksExactlyTheFiveFiles) {
  // The process id keeps test processes that run at the same time apart. Leftovers of an earlier
  // run under the same id are cleared first.
  const fs::path dir = fs::temp_directory_path() / ("tavrel-pack-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "ui" / "sub");
  for (const char* name : {"index.html", "app.js", "style.css", "strings.json", "icon.png"}) {
    fs::copy_file(fs::path(TAVREL_UI_DIR) / name, dir / "ui" / name);
  }
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // on disk before the packer starts.
  std::ofstream(dir / "ui" / "notes.txt") << "draft";
  std::ofstream(dir / "ui" / "old.js") << "alert(1)";
  // It shares its name with a wanted file, so a packer that walked subfolders and matched on names
  // alone would be caught.
  std::ofstream(dir / "ui" / "sub" / "index.html") << "<p>x</p>";
  const std::string pack = std::string(TAVREL_PACK_UI) + " ";
  // Must stop the test on failure: everything below reads the file this command writes.
  ASSERT_EQ(std::system((pack + (dir / "out.cpp").string() + " " + (dir / "ui").string()).c_str()),
            0);
  const std::string out = read_file(dir / "out.cpp");
  for (const char* key :
       {"\"/index.html\"", "\"/app.js\"", "\"/style.css\"", "\"/strings.json\"", "\"/icon.png\""}) {
    // Searching for the key together with ", {kFile" finds the table row and not other mentions,
    // such as the one in kPages.
    EXPECT_EQ(count(out, std::string(key) + ", {kFile"), 1u) << key;
  }
  EXPECT_EQ(count(out, "notes.txt"), 0u);
  EXPECT_EQ(count(out, "old.js"), 0u);
  EXPECT_EQ(count(out, "/sub/"), 0u);
  // Exactly one hash in the whole output, and the next check shows it is app.js's, so old.js has
  // not slipped into the policy.
  EXPECT_EQ(count(out, "'sha256-"), 1u);
  EXPECT_EQ(count(out, sha256_source(read_file(dir / "ui" / "app.js"))), 1u);
  EXPECT_NE(out.find("kFileCount = 5;"), std::string::npos);
  EXPECT_NE(out.find("kPages[] = {\"/index.html\", nullptr}"), std::string::npos);

  // A missing interface file fails the build instead of leaving the page without it.
  fs::remove(dir / "ui" / "style.css");
  // Writes to a second output file, so the first result cannot be mistaken for this one. The
  // expected complaint on stderr is dropped to keep it out of the test log.
  EXPECT_NE(std::system(
                (pack + (dir / "out2.cpp").string() + " " + (dir / "ui").string() + " 2>/dev/null")
                    .c_str()),
            0);
  // Not reached when an ASSERT above ends the test early; the removal at the top then clears the
  // folder if the same process id comes round again.
  fs::remove_all(dir);
}

// The table holds only a page that cannot be unpacked, so the usual fallback for an unknown path
// fails as well. This is the one case here with a status other than 200. The origin header is
// still sent, the policy is not.
TEST(ServeAsset, DamagedTableGivesAPlainError) {
  static const unsigned char junk[] = {1, 2, 3};
  AssetTable damaged({{"/index.html", junk}}, {}, {});
  AssetResponse r = serve_asset("tavrel://app/x", damaged, kOrigin, kSecurityPolicy);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_TRUE(r.header("Content-Security-Policy").empty());
  EXPECT_NE(r.body.find("/x"), std::string::npos);
}

// Traced: script-src first gets x, is then replaced by 'self', and takes A and C in list order. It
// keeps the place of its first mention, ahead of img-src. The style hash finds no directive and
// makes a new one at the end.
TEST(ServeAsset, PolicyMerging) {
  const std::vector<PolicyHash> hashes = {{HashKind::Script, "'sha256-A'"},
                                          {HashKind::Style, "'sha256-B'"},
                                          {HashKind::Script, "'sha256-C'"}};
  // A later directive replaces an earlier one; a missing one is created; 'self' is not doubled.
  EXPECT_EQ(
      page_policy(" default-src 'none' ;; script-src x; script-src 'self' ;img-src data:", hashes),
      "default-src 'none'; script-src 'self' 'sha256-A' 'sha256-C'; img-src data:; "
      "style-src 'self' 'sha256-B'");
  // With no hashes to add, the policy is left alone; in particular no 'self' creeps into
  // style-src.
  EXPECT_EQ(page_policy("style-src 'unsafe-inline'", {}), "style-src 'unsafe-inline'");
}

// The first bytes of the body decide, leading blanks skipped; only if they say nothing does the
// extension count. The dot in "/a.b/x" belongs to a folder and ".JSON" differs in case, so both
// end at the default, text/html.
TEST(ServeAsset, ContentTypeAndText) {
  EXPECT_EQ(content_type_for("  <!doctype html><p>", "/x.js"), "text/html");
  EXPECT_EQ(content_type_for("<html>", "/x.css"), "text/html");
  EXPECT_EQ(content_type_for("<htmlx>", "/x.css"), "text/css");
  EXPECT_EQ(content_type_for("{}", "/a.b/x"), "text/html");
  EXPECT_EQ(content_type_for("{}", "/x.JSON"), "text/html");
  EXPECT_EQ(content_type_for("%PDF-1.7", "/x.js"), "application/pdf");
  // Replacement goes by what could still have been a valid character. F0 9F 98 is a good start cut
  // short and gives one mark; ED cannot be followed by A0, so ED, A0 and 80 give one mark each.
  // The byte after a broken start is kept if it stands on its own, like "(".
  EXPECT_EQ(utf8_lossy("a\xC3(b\xED\xA0\x80"
                       "c\xF0\x9F\x98"),
            "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "c\xEF\xBF\xBD");
  // The escapes are decoded to bytes first and repaired as UTF-8 afterwards: E2 82 is an
  // unfinished character, so the key holds one replacement mark.
  EXPECT_EQ(request_key("tavrel://app/%E2%82", kOrigin), "/\xEF\xBF\xBD");
}

// Two kinds of link pass: https on the first host below the owner's and repository's releases/
// path, and https on the last host with any path.
TEST(LinkCheck, Table) {
  const LinkRules rules{"github.com", "morvandel", "tavrel-agent", "app.tavrel.com"};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://github.com/morvandel/tavrel-agent/releases/download/v0.3.0/tavrel.deb", true},
      {"https://GitHub.COM/morvandel/tavrel-agent/releases/tag/v0.3.0", true},
      {"HTTPS://github.com:443/morvandel/tavrel-agent/releases/", true},
      {"https://app.tavrel.com/download?os=linux", true},
      {"https://app.tavrel.com", true},
      {"http://github.com/morvandel/tavrel-agent/releases/x", false},
      {"https://github.com:8443/morvandel/tavrel-agent/releases/x", false},
      {"https://user@github.com/morvandel/tavrel-agent/releases/x", false},
      {"https://user:pw@app.tavrel.com/", false},
      {"https://github.com/morvandel/tavrel-agent/releases/../../evil/x", false},
      {"https://github.com/morvandel/tavrel-agent/releases/%2e%2E/x", false},
      {"https://github.com/morvandel/tavrel-agent/tags", false},
      {"https://github.com/morvandel/tavrel-agent/releasesx/", false},
      {"https://github.com/other/tavrel-agent/releases/x", false},
      {"https://evil.com/morvandel/tavrel-agent/releases/x", false},
      {"https://app.tavrel.com.evil.com/", false},
      {"https://github.com@evil.com/morvandel/tavrel-agent/releases/", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
      {"https:/\\evil.com/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_download_link(c.url, rules), c.allowed) << c.url;
  }
}

// Gives each test an empty folder and a made-up environment, so the login entries of whoever runs
// the tests are neither read nor changed.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavrel-autostart-" + std::to_string(::getpid()));
    // A run that was cut off may have left the folder behind, and an old entry would make the
    // first is_enabled check wrong.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The lambda holds copies of both values, so it stays valid after this call returns. Any other
  // variable reads as unset.
  EnvLookup env(std::optional<std::string> xdg, std::optional<std::string> home) {
    return [=](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "XDG_CONFIG_HOME") return xdg;
      if (std::string(name) == "HOME") return home;
      return std::nullopt;
    };
  }
  fs::path dir_;
};

// The steps build on each other through the entry file: off, on, renewed, off, off again. Their
// order matters.
TEST_F(AutostartTest, OnOffAndRenewed) {
  const fs::path exe = dir_ / "old" / "tavrel-agent";
  // XDG_CONFIG_HOME wins over HOME: were HOME used, the entry would not turn up below cfg. The
  // executable is never created, so enabling does not depend on its being there.
  Autostart a(env((dir_ / "cfg").string(), "/nonexistent"), exe);
  const fs::path entry = dir_ / "cfg/autostart/com.morvandel.tavrel.agent.desktop";
  // No entry yet counts as a plain "off", not as an error.
  EXPECT_EQ(a.is_enabled().value(), false);
  ASSERT_TRUE(a.enable().ok());
  EXPECT_EQ(a.is_enabled().value(), true);
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("Exec=\"" + exe.string() + "\" --hidden\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);

  // Renewing rewrites the entry with the executable of this run.
  const fs::path moved = dir_ / "new" / "tavrel-agent";
  // This second object has the same config folder and so the same entry path; only the executable
  // differs.
  ASSERT_TRUE(Autostart(env((dir_ / "cfg").string(), std::nullopt), moved).enable().ok());
  EXPECT_NE(read_file(entry).find(moved.string()), std::string::npos);

  // The first object removes an entry the second one wrote: the state lives in the file, not in
  // the object.
  ASSERT_TRUE(a.disable().ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(a.is_enabled().value(), false);
  EXPECT_TRUE(a.disable().ok());  // already off
}

TEST_F(AutostartTest, Locations) {
  // The XDG base directory rules say a relative XDG_CONFIG_HOME is to be ignored, so the path
  // comes from HOME and ".config".
  EXPECT_EQ(autostart_entry_path(env("relative/cfg", (dir_).string())).value(),
            dir_ / ".config/autostart/com.morvandel.tavrel.agent.desktop");
  EXPECT_EQ(autostart_entry_path(env(std::nullopt, "/home/u")).value(),
            fs::path("/home/u/.config/autostart/com.morvandel.tavrel.agent.desktop"));
  // With neither variable set there is no place for an entry, and the result is a failure instead
  // of a path relative to the working folder.
  EXPECT_FALSE(autostart_entry_path(env(std::nullopt, std::nullopt)).ok());
}

TEST_F(AutostartTest, ExecQuotingAndDisabledEntries) {
  // A path with blanks, quotes, "$", "`", "%" and a backslash stays one argument.
  const std::string text = autostart_entry_text("/opt/my \"x\" $HOME `id` 100%\\bin/agent");
  // Two layers of escaping meet here. Quoting the argument puts a backslash before each quote,
  // "$", "`" and backslash; the desktop file's string rules then double every backslash. So a
  // quote ends up behind two backslashes, and the one backslash of the path becomes four. "%" is
  // doubled because a single one starts a field code.
  EXPECT_NE(
      text.find("Exec=\"/opt/my \\\\\"x\\\\\" \\\\$HOME \\\\`id\\\\` 100%%\\\\\\\\bin/agent\" "
                "--hidden\n"),
      std::string::npos)
      << text;
  EXPECT_TRUE(entry_is_enabled(text));
  // The added line lands in the [Desktop Entry] group, where Hidden=true means the entry is to be
  // treated as absent.
  EXPECT_FALSE(entry_is_enabled(text + "Hidden=true\n"));
  EXPECT_FALSE(entry_is_enabled("[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n"));
  // Keys count only within their own group, so Hidden under [Other] changes nothing. Text without
  // a [Desktop Entry] group, as in the next check, is not enabled.
  EXPECT_TRUE(entry_is_enabled("[Desktop Entry]\n[Other]\nHidden=true\n"));
  EXPECT_FALSE(entry_is_enabled("garbage"));
}

// Only the exact word counts: no other case, dash count, value or trailing blank. It may stand
// anywhere, even first, so the slot that usually holds the program name is not skipped.
TEST(StartFlags, HiddenSwitch) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  };
  const Case cases[] = {
      {{"tavrel-agent"}, false},
      {{"tavrel-agent", "--hidden"}, true},
      {{"tavrel-agent", "x", "--hidden", "y"}, true},
      {{"--hidden"}, true},
      {{"tavrel-agent", "--Hidden"}, false},
      {{"tavrel-agent", "-hidden"}, false},
      {{"tavrel-agent", "---hidden"}, false},
      {{"tavrel-agent", "--hidden=1"}, false},
      {{"tavrel-agent", "--hidden "}, false},
      {{"tavrel-agent", "hidden"}, false},
  };
  for (const auto& c : cases) {
    // The pointers lead into c.args, which outlives the call. No closing null pointer is added, so
    // the function must go by the length of the range.
    std::vector<char*> argv;
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(has_hidden_flag(argv), c.hidden) << c.args.back();
  }
}

// Checks the menu's fixed layout first, then what a click on each id does.
TEST(TrayMenu, EntriesAndActions) {
  const auto entries = tray_menu_entries();
  // Must stop the test on failure, since entries are picked by index below.
  ASSERT_EQ(entries.size(), 7u);
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  // The entries with an empty id divide the menu into groups.
  EXPECT_EQ(ids, (std::vector<std::string>{"status", "", "open", "refresh", "update", "", "quit"}));
  EXPECT_EQ(entries[4].text, "Sürüm 0.2.3");
  // The status line and the version item start out greyed: at this point there is nothing to click
  // them for.
  EXPECT_FALSE(entries[0].enabled);
  EXPECT_FALSE(entries[4].enabled);

  // The actions only write down what they were asked to do. link is captured by reference, so
  // setting it later changes what the update action finds.
  std::vector<std::string> done;
  std::optional<std::string> link;
  TrayActions actions{[&] { done.push_back("show"); }, [&] { done.push_back("refresh"); },
                      [&] { done.push_back("quit"); }, [&] { return link; },
                      [&](const std::string& url) { done.push_back("open " + url); }};
  // In this round link is empty, so "update" does nothing. "status" and the wrongly cased "Open"
  // do nothing either, which leaves show, refresh and quit.
  for (const char* id : {"open", "refresh", "quit", "status", "Open", "update"}) {
    on_tray_menu_event(id, actions);
  }
  // A link being set is not enough: it goes through the link check, and plain http is refused.
  // Only the https one below is opened.
  link = "http://github.com/morvandel/tavrel-agent/releases/x";
  on_tray_menu_event("update", actions);
  link = "https://github.com/morvandel/tavrel-agent/releases/tag/v1";
  on_tray_menu_event("update", actions);
  // One comparison covers both the order of the actions and the absence of any extra one.
  EXPECT_EQ(done, (std::vector<std::string>{
                      "show", "refresh", "quit",
                      "open https://github.com/morvandel/tavrel-agent/releases/tag/v1"}));
}

// A call needs the right token and a page of the right origin; either one alone is refused. An
// empty expected token must refuse even an empty sent one, although the two are equal.
TEST(BridgeProtocol, WhoMayCall) {
  const std::string token = new_bridge_token();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(token, new_bridge_token());
  // One character changed, whatever the random token starts with.
  const std::string near_miss = (token[0] == '0' ? "1" : "0") + token.substr(1);
  struct Case {
    std::string cmd;
    std::string sent_token;
    std::string page;
    bool allowed;
  };
  const Case cases[] = {
      {"get_state", token, "tavrel://app/", true},
      {"foo", token, "tavrel://app", true},  // unknown names go on to the dispatcher
      {"get_state", "", "tavrel://app/", false},
      {"get_state", near_miss, "tavrel://app/", false},
      {"get_state", token, "http://127.0.0.1:8000/", false},
      {"get_state", token, "tavrel://app.evil/", false},
      {"get_state", token, "tavrel://appx", false},
      {"plugin:window|set_size", token, "tavrel://app/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.page);
    auto refusal = refuse_call({c.cmd, std::nullopt, c.sent_token}, c.page, kOrigin, token);
    EXPECT_EQ(!refusal.has_value(), c.allowed);
    // The text is the same whichever check failed, so a caller does not learn whether its token or
    // its page was wrong.
    if (refusal) {
      EXPECT_EQ(*refusal, "Command " + c.cmd + " not allowed by ACL");
    }
  }
  // No token at all (random source failed): nothing passes.
  EXPECT_TRUE(
      refuse_call({"get_state", std::nullopt, ""}, "tavrel://app/", kOrigin, "").has_value());
}

// Covers the way in (a message parsed) and the ways out (replies, events and the script put into
// the page).
TEST(BridgeProtocol, MessagesRepliesAndEvents) {
  auto m = read_bridge_message(R"({"cmd":"unpair","args":{"computerId":"c1"},"token":"t"})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->cmd, "unpair");
  EXPECT_EQ(m->args->at("computerId"), "c1");
  EXPECT_EQ(m->token, "t");
  // Left-out arguments stay absent and are not turned into an empty object, so the two can be told
  // apart.
  EXPECT_FALSE(read_bridge_message(R"({"cmd":"quit"})")->args.has_value());
  // Refused in turn: no JSON at all, JSON that is not an object, a command that is not a string,
  // and no command.
  for (const char* bad : {"", "null", "[]", R"({"cmd":1})", R"({"args":{}})"}) {
    EXPECT_FALSE(read_bridge_message(bad).ok()) << bad;
  }

  // A default-made JSON value is null, so a command with nothing to return still answers with an
  // "ok" key. Errors go under "err", with quotes escaped and other letters left as UTF-8.
  EXPECT_EQ(reply_envelope(CommandOutcome(json::OrderedJson())), R"({"ok":null})");
  EXPECT_EQ(reply_envelope(Failure<std::string>{"Kod \"yanlış\""}), R"({"err":"Kod \"yanlış\""})");
  EXPECT_EQ(not_found_text("foo"), "Command foo not found");

  // U+2028 and U+2029 may stand raw in JSON, but JavaScript engines before ES2019 take them as
  // line ends, which would break the string literal. They are therefore written as escapes; the
  // rest of the payload is passed on unchanged.
  EXPECT_EQ(emit_script("state", "{\"a\":\"x\xE2\x80\xA8y\xE2\x80\xA9</script>\"}"),
            "window.__tavrel_emit(\"state\", {\"a\":\"x\\u2028y\\u2029</script>\"});");
  // The token reaches the body as a function parameter, so the wrapper itself puts no global name
  // on the page that holds it.
  const std::string wrapped = bridge_user_script("BODY", "abc");
  EXPECT_EQ(wrapped, "((__tavrelToken) => {\nBODY\n})(\"abc\");\n");
  EXPECT_NE(packed_raw("bridge.js").find("__TAVREL__"), std::string_view::npos);
  // A PNG file starts with one non-text byte followed by these three letters, so the check begins
  // at index 1.
  EXPECT_EQ(packed_raw("tray-normal.png").substr(1, 3), "PNG");
}

// An optimised build that trusts the test root or takes test-hook commands says so in its
// version item (and at start); a clean release and a debug build keep the plain text.
TEST(BuildNote, MarksOptimisedTestBuilds) {
  struct Case {
    BuildTraits build;
    std::string item;
  };
  // The flags are, in order: optimised, trusts the test root, takes test-hook commands. The second
  // row has both test flags set but is not optimised, so it stays plain. With both reasons present
  // they share one pair of brackets, joined by a comma.
  const Case cases[] = {
      {{true, false, false}, "Sürüm 0.2.3"},
      {{false, true, true}, "Sürüm 0.2.3"},
      {{true, true, false}, "Sürüm 0.2.3 (test build: trusts the test root)"},
      {{true, false, true}, "Sürüm 0.2.3 (test build: takes test-hook commands)"},
      {{true, true, true},
       "Sürüm 0.2.3 (test build: trusts the test root, takes test-hook commands)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_item_text("0.2.3", c.build), c.item);
    // The note and the menu text must agree: there is a note exactly when the item says more than
    // the bare version.
    EXPECT_EQ(test_build_note(c.build).has_value(), c.item != "Sürüm 0.2.3");
  }
}

}  // namespace
}  // namespace tavrel::shell
