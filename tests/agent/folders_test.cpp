/*
 * Exercises how the agent finds and guards its data and spool folders, and what it then reads from
 * or keeps in them. The environment comes in as a lookup function over a map, so a test picks the
 * variables without touching the process's own. Folder lookup is checked first as pure path
 * arithmetic, then on disk, where modes, owners and links decide between acceptance and a refusal
 * with an exact text. The settings and installation id tests prepare a file in a temporary folder,
 * load it, and compare the result, the captured WARN lines or the file left behind. Cases that
 * give a file to another user skip where the process may not do so.
 */
#include "host/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include "api/platform.hpp"
#include "common/log.hpp"
#include "json/json.hpp"
#include "temp_dir.hpp"

namespace tavrel::agent {
namespace {
namespace fs = std::filesystem;

// The returned lookup owns the map, so it stays valid after the caller's braces are gone. An unset
// variable gives nullopt while one set to "" gives an empty string, a difference that the computer
// name test depends on.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Folders, XdgFoldersCountOnlyWhenAbsolute) {
  auto f = locate_folders(env_of({{"HOME", "/home/u"}}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data_dir, "/home/u/.local/share/Tavrel");
  EXPECT_EQ(f->spool_dir, "/home/u/.cache/Tavrel/spool");

  // Each variable is judged by itself: the absolute XDG_DATA_HOME is taken, while the relative
  // XDG_CACHE_HOME is passed over in favour of HOME's .cache, with no error.
  f = locate_folders(
      env_of({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "relative/cache"}}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data_dir, "/d/Tavrel");
  EXPECT_EQ(f->spool_dir, "/home/u/.cache/Tavrel/spool");

  // Without HOME, XDG_DATA_HOME still settles the data folder, but nothing gives a base for the
  // cache, so the error names the cache.
  f = locate_folders(env_of({{"XDG_DATA_HOME", "/d"}}));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "no cache dir");
  // A relative HOME counts as none. Both folders lack a base here, and the error names the data
  // folder, which therefore takes precedence over the cache.
  f = locate_folders(env_of({{"HOME", "home"}}));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "no local data dir");
}

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the set-id
// and sticky bits too, so a folder of mode 01700 would not pass for 0700. If lstat fails, the
// expectation fails and the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The agent's own folders are made 0700, and an existing one that is open to others is closed.
TEST(Folders, ResolveCreatesPrivateFolders) {
  test::TempDir tmp;
  const auto env = env_of({{"HOME", tmp.path().string()}});
  auto f = resolve_folders(env);
  ASSERT_TRUE(f) << f.error().chain();
  // The spool lies two levels below the cache folder, as Tavrel/spool, so the Tavrel level between
  // them has to be private as well.
  const fs::path cache_tavrel = f->spool_dir.parent_path();
  for (const auto& dir : {f->data_dir, f->spool_dir, cache_tavrel}) EXPECT_EQ(mode_of(dir), 0700u);

  // Widens the folders that the first call made, so that the second call meets existing ones and
  // has to tighten them to 0700 again.
  for (const auto& dir : {f->data_dir, f->spool_dir, cache_tavrel}) ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(resolve_folders(env));
  for (const auto& dir : {f->data_dir, f->spool_dir, cache_tavrel}) EXPECT_EQ(mode_of(dir), 0700u);
}

// Every part of the data and cache folders' paths must be one that nobody but the user (or
// root) can change: else another user could rename a part after the check and put a link to the
// user's files in its place. A refusal names the folder and the part, and fails the start.
TEST(Folders, EveryPartOfTheirPathsIsTheUsersOrRoots) {
  // Just ids that differ from the process's own; no account or group needs to exist for them,
  // since chown takes bare numbers.
  const unsigned other = ::geteuid() + 1;
  const unsigned other_group = ::getegid() + 1;
  struct Case {
    const char* what;
    // Makes the folders below `t` and returns the XDG data and cache folders to use.
    std::function<std::pair<fs::path, fs::path>(const fs::path& t)> make;
    std::string refusal;  // with "<t>" for the temporary folder; empty: accepted
  };
  // The mode is set with chmod because the one given at creation is filtered by the umask. An
  // absent owner or group becomes -1, which tells lchown to leave that id alone. Missing parents
  // are created along the way with default modes and the running user as owner.
  auto folder = [](const fs::path& p, unsigned mode, std::optional<unsigned> owner = {},
                   std::optional<unsigned> group = {}) {
    fs::create_directories(p);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
    if (owner || group) {
      EXPECT_EQ(::lchown(p.c_str(), owner.value_or(-1), group.value_or(-1)), 0) << p;
    }
    return p;
  };
  // Changes the owner of the link itself, not of what it points to, so a case can pair a foreign
  // link with a target of the user's own.
  auto link = [](const fs::path& target, const fs::path& at, std::optional<unsigned> owner = {}) {
    fs::create_directory_symlink(target, at);
    if (owner) {
      EXPECT_EQ(::lchown(at.c_str(), *owner, -1), 0) << at;
    }
    return at;
  };
  const Case cases[] = {
      {"a cache folder of another user, open to all, their Tavrel in it and a link in place of "
       "the spool",
       [&](const fs::path& t) {
         // Three parts of this path are bad: the shared folder, the Tavrel in it and the spool
         // link. The refusal names the topmost, so the path is judged from the top down.
         const fs::path shared = folder(t / "shared", 0777, other);
         folder(shared / "Tavrel", 0777, other);
         link(t / "Documents", shared / "Tavrel" / "spool", other);
         return std::pair{folder(t / "data", 0700), shared};
       },
       "folder <t>/shared/Tavrel/spool: <t>/shared belongs to another user"},
      {"a cache folder of root, open to all and not sticky",
       [&](const fs::path& t) {
         // The owner is acceptable here, so the mode 0777 alone causes the refusal. The sticky
         // case below shows the same openness accepted with 01777.
         return std::pair{folder(t / "data", 0700), folder(t / "open", 0777)};
       },
       "folder <t>/open/Tavrel/spool: <t>/open is writable by other users"},
      {"a data folder that another user made first",
       [&](const fs::path& t) {
         // Only the Tavrel level goes to the other user; its parent "data" is created on the way
         // and stays the user's. Folder and offending part are then the same path, so the message
         // gives it once.
         folder(t / "data" / "Tavrel", 0777, other);
         return std::pair{t / "data", folder(t / "cache", 0700)};
       },
       "folder <t>/data/Tavrel belongs to another user"},
      {"a data folder writable by a group that is not the user's own",
       [&](const fs::path& t) {
         // Same mode, 0775, as in the next case; the group is the one difference between refusal
         // and acceptance.
         return std::pair{folder(t / "local", 0775, {}, other_group), folder(t / "cache", 0700)};
       },
       "folder <t>/local/Tavrel: <t>/local is writable by its group, which is not the user's "
       "own"},
      {"a data folder writable by the user's own group (a user-private group, umask 002)",
       [&](const fs::path& t) {
         return std::pair{folder(t / "local", 0775, {}, ::getegid()), folder(t / "cache", 0700)};
       },
       ""},
      {"a cache folder in root's sticky folder, as /tmp",
       [&](const fs::path& t) {
         // In a sticky folder an entry can be renamed or removed only by its owner, the folder's
         // owner or root. Other users can add entries but cannot swap the cache folder, so 01777
         // passes where 0777 does not.
         const fs::path tmp = folder(t / "tmp", 01777, 0);
         return std::pair{folder(t / "data", 0700), folder(tmp / "cache", 0700)};
       },
       ""},
      {"a cache folder reached through a link of the user's own to a folder of the user's own",
       [&](const fs::path& t) {
         return std::pair{folder(t / "data", 0700),
                          link(folder(t / "real", 0700), t / "cache-link")};
       },
       ""},
      {"a relative link with a way back up in it",
       [&](const fs::path& t) {
         folder(t / "real", 0700);
         // A relative target is resolved from the folder that holds the link: "real" goes down
         // from <t>, ".." comes back to <t>, and the second "real" ends at <t>/real, which is
         // private.
         return std::pair{folder(t / "data", 0700), link("real/../real", t / "cache-link")};
       },
       ""},
      {"a link of another user on the way",
       [&](const fs::path& t) {
         // The target is private and the user's own, so the refusal rests on the owner of the link
         // alone.
         return std::pair{folder(t / "data", 0700),
                          link(folder(t / "real", 0700), t / "cache-link", other)};
       },
       "folder <t>/cache-link/Tavrel/spool: <t>/cache-link is a link of another user"},
      {"a link of the user's own into a folder open to all",
       [&](const fs::path& t) {
         // The folder "open" is made first so that it has mode 0777 before "cache" goes into it.
         // The target itself is 0700, yet the refusal names <t>/open, which does not appear in the
         // configured path: the parts behind a link are checked too.
         folder(t / "open", 0777);
         return std::pair{folder(t / "data", 0700),
                          link(folder(t / "open" / "cache", 0700), t / "cache-link")};
       },
       "folder <t>/cache-link/Tavrel/spool: <t>/open is writable by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp("tavrel-paths");
    const fs::path t = tmp.path();
    {
      // Tries out whether this process may change owners, which usually takes root. The skip
      // leaves the whole test, not just the current case, since no foreign owner could be set up
      // in the later ones either.
      const fs::path probe = t / "probe";
      fs::create_directory(probe);
      if (::chown(probe.c_str(), other, -1) != 0) {
        GTEST_SKIP() << "cannot give folders away";
      }
      fs::remove(probe);
    }
    // Made before the case's own folders, because the first case points its spool link here. The
    // letter stands for user files that must survive whatever the path leads to.
    fs::create_directory(t / "Documents");
    std::ofstream(t / "Documents" / "letter.odt") << "mine";
    const auto [data, cache] = c.make(t);
    auto f = resolve_folders(env_of({{"XDG_DATA_HOME", data.string()},
                                     {"XDG_CACHE_HOME", cache.string()},
                                     {"HOME", (t / "home").string()}}));
    // Acceptance also has to end in private folders: even below a parent of mode 0775 or 01777,
    // the data and spool folders come out as 0700.
    if (c.refusal.empty()) {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(mode_of(f->data_dir), 0700u);
      EXPECT_EQ(mode_of(f->spool_dir), 0700u);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), std::regex_replace(c.refusal, std::regex("<t>"), t.string()));
    }
    // Holds for accepted and refused cases alike: the letter is still there and is the sole entry,
    // so nothing was removed from or added to the folder behind the link.
    EXPECT_TRUE(fs::exists(t / "Documents" / "letter.odt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(t / "Documents"), {}), 1);
  }
}

// A missing file gives the built-in settings, but a file that is present and malformed is an
// error, even when it is empty or blank.
TEST(Folders, ConfigJson) {
  struct Case {
    std::optional<std::string> text;             // none: no file
    std::optional<api::BackendConfig> expected;  // none: "invalid config.json"
  };
  const api::BackendConfig builtin = builtin_backend_config();
  const Case cases[] = {
      {std::nullopt, builtin},
      {" \n\t", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {R"({"supabase_url":"https://x"})", std::nullopt},
      {"\xEF\xBB\xBF{\"supabase_url\":\"u\",\"anon_key\":\"k\"}", std::nullopt},
      {R"({"supabase_url":"u","anon_key":"k","anon_key":"k2"})", std::nullopt},
      {R"({"supabase_url":"u","anon_key":5})", std::nullopt},
      {R"({"supabase_url":"u","anon_key":"k"} x)", std::nullopt},
      {R"(["u"])", std::nullopt},
      {R"(["u","k","z"])", std::nullopt},
      {R"("u")", std::nullopt},
      {" {\"anon_key\":\"k\",\"extra\":{\"a\":1,\"a\":2},\"supabase_url\":\" https://x/\"}\r\n",
       api::BackendConfig{" https://x/", "k"}},
      {R"(["https://u", "k\u0041"])", api::BackendConfig{"https://u", "kA"}},
      // Both values go into requests, the key as a header: printable ASCII only.
      {R"({"supabase_url":"https://u","anon_key":"k\r\nX-Injected: 1"})", std::nullopt},
      {R"(["https://u", "k\u0000"])", std::nullopt},
      {R"(["https://u\n", "k"])", std::nullopt},
      {R"(["https://u", "kü"])", std::nullopt},
      {R"(["https://u", "k\t"])", std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    if (c.text) std::ofstream(tmp.path() / "config.json", std::ios::binary) << *c.text;
    auto got = read_backend_config(tmp.path());
    std::string label = c.text ? *c.text : "(no file)";
    if (c.expected) {
      ASSERT_TRUE(got) << label << ": " << got.error().chain();
      EXPECT_EQ(*got, *c.expected) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message(), "invalid config.json") << label;
      // The message is the same for each malformed file; the particular reason travels in the
      // cause, so that must be present.
      EXPECT_NE(got.error().cause(), nullptr) << label;
    }
  }
}

// A URL the HTTP client refuses would fail every call before it is sent: the value is kept as
// the file gives it, and one WARN says why no request will go out.
TEST(Folders, ConfigUrlThatNoRequestCanUseIsWarned) {
  const std::string warned =
      "WARN tavrel_agent::state: config.json: supabase_url is not a well-formed URL (a space in "
      "it, for one); no request to the backend can be sent";
  struct Case {
    std::string url;
    bool warns;
  };
  // A space is tried inside the host, inside the path, in front and at the end. The last two would
  // go unnoticed if the value were trimmed before the check.
  const Case cases[] = {
      {"https://exa mple.supabase.co", true}, {"https://example.supabase.co/a b", true},
      {" https://example.supabase.co", true}, {"https://example.supabase.co ", true},
      {"https://example.supabase.co", false}, {"http://127.0.0.1:5555/", false},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    // Built through the JSON writer in the array form, so the URL is quoted correctly whatever it
    // contains.
    std::ofstream(tmp.path() / "config.json", std::ios::binary)
        << json::Json::array({c.url, "k"}).dump();
    log::Capture capture;
    auto got = read_backend_config(tmp.path());
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(got->supabase_url, c.url);
    // Comparing whole lists also catches a second copy of the warning, or a warning for a good
    // URL.
    EXPECT_EQ(capture.lines("WARN", log::kState),
              c.warns ? std::vector<std::string>{warned} : std::vector<std::string>{})
        << c.url;
  }
}

// A config.json kept as a link (a dotfile manager's) to a file of the user's is read, and the
// link stays as it is.
TEST(Folders, ConfigJsonThroughTheUsersLink) {
  test::TempDir tmp;
  const fs::path dotfiles = tmp.path() / "dotfiles";
  fs::create_directory(dotfiles);
  std::ofstream(dotfiles / "tavrel.json", std::ios::binary) << R"(["https://x.test","k"])";
  fs::create_symlink(dotfiles / "tavrel.json", tmp.path() / "config.json");
  log::Capture capture;
  auto got = read_backend_config(tmp.path());
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(*got, (api::BackendConfig{"https://x.test", "k"}));
  // symlink_status looks at the link itself; plain status would follow it and report a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(tmp.path() / "config.json")));
  EXPECT_TRUE(capture.lines("WARN", log::kState).empty());
}

// A config.json that is there but not taken leaves the built-in backend in use, with one WARN
// that says why: the paired accounts' tokens go to whichever backend this picks.
TEST(Folders, ConfigJsonThatCannotBeReadIsTheBuiltInWithItsReason) {
  // "make" prepares the unusable file and tells whether it could. "elsewhere" is a free path for
  // link targets, and does not exist until a case creates it.
  struct Case {
    const char* reason;
    std::function<bool(const fs::path& file, const fs::path& elsewhere)> make;
  };
  // Content that would be accepted by itself, so the size and owner cases cannot pass merely
  // because the text fails to parse.
  const std::string good = R"(["https://x.test","k"])";
  auto write = [](const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
    return true;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& f, const fs::path&) { return fs::create_directory(f); }},
      {"a FIFO", [](const fs::path& f, const fs::path&) { return ::mkfifo(f.c_str(), 0600) == 0; }},
      {"not UTF-8",
       [&](const fs::path& f, const fs::path&) { return write(f, "[\"\xFF\", \"k\"]"); }},
      {"larger than 16777216 bytes",
       [&](const fs::path& f, const fs::path&) {
         write(f, good);
         // 16u << 20 is 16777216, the limit in the message, so this file is one byte above it. The
         // growth is filled with zero bytes after the valid text.
         fs::resize_file(f, (16u << 20) + 1);
         return true;
       }},
      {"a link to a folder",
       [](const fs::path& f, const fs::path& e) {
         fs::create_directory(e);
         fs::create_symlink(e, f);
         return true;
       }},
      {"a link to a FIFO",
       [](const fs::path& f, const fs::path& e) {
         // Opening a FIFO for reading normally waits for a writer, and none comes here, so a
         // reader that opened it plainly would hang instead of giving a reason.
         fs::create_symlink(e, f);
         return ::mkfifo(e.c_str(), 0600) == 0;
       }},
      {"a link to nothing",
       [](const fs::path& f, const fs::path& e) {
         // The target is deliberately left out. A dangling link is thus told apart from having no
         // config.json, which gives the same settings but no warning.
         fs::create_symlink(e, f);
         return true;
       }},
      {"a link to a file of another user",
       [&](const fs::path& f, const fs::path& e) {
         write(e, good);
         fs::create_symlink(e, f);
         return ::chown(e.c_str(), ::geteuid() + 1, ::getegid()) == 0;
       }},
  };
  {
    // No file at all is the ordinary case, and says nothing.
    test::TempDir tmp;
    log::Capture capture;
    ASSERT_TRUE(read_backend_config(tmp.path()));
    EXPECT_TRUE(capture.lines("WARN", log::kState).empty());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    test::TempDir tmp;
    const fs::path file = tmp.path() / "config.json";
    // Only the last case can fail to be made: giving a file to another user needs root.
    if (!c.make(file, tmp.path() / "elsewhere")) GTEST_SKIP() << "cannot give a file away here";
    log::Capture capture;
    auto got = read_backend_config(tmp.path());
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(*got, builtin_backend_config());
    // The warning gives the path of config.json even where the trouble lies in the link's target.
    EXPECT_EQ(
        capture.lines("WARN", log::kState),
        std::vector<std::string>{"WARN tavrel_agent::state: " + file.string() +
                                 " not read: " + c.reason + "; the built-in backend is used"});
  }
}

TEST(Folders, InstallId) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "install_id";
  // White space around a stored id is dropped from the result but stays in the file, so loading
  // does not rewrite an id that is usable.
  std::ofstream(file, std::ios::binary) << "  my-id \r\n";
  auto id = load_install_id(tmp.path());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "my-id");
  EXPECT_EQ(tmp.read("install_id"), "  my-id \r\n");  // left as it is

  // A blank file counts as having no id. The second round overwrites the id stored by the first,
  // so it too starts from blank content.
  for (const char* blank : {"", " \n"}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << blank;
    auto fresh = load_install_id(tmp.path());
    ASSERT_TRUE(fresh);
    // The fixed 4 is the UUID version, and the 8, 9, a or b opening the fourth group is its
    // variant.
    EXPECT_TRUE(std::regex_match(
        *fresh, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *fresh;
    // The new id is stored without a line ending, and the load that follows must return it
    // unchanged, or the installation would change identity at each start.
    EXPECT_EQ(tmp.read("install_id"), *fresh);
    auto again = load_install_id(tmp.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *fresh);
  }
  EXPECT_NE(new_uuid_v4(), new_uuid_v4());

  // A link planted at the path is replaced with a file of its own, not written through.
  fs::remove(file);
  // The target is empty so that following the link finds no usable id and a new one has to be
  // stored. Writing through the link would then show up as text in "outside".
  const fs::path outside = tmp.write("outside", "");
  fs::create_symlink(outside, file);
  auto replaced = load_install_id(tmp.path());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
  EXPECT_EQ(tmp.read("install_id"), *replaced);
  EXPECT_EQ(tmp.read("outside"), "");

  // Both refusals name the file: one the start cannot replace, one it cannot write.
  fs::remove(file);
  fs::create_directory(file);
  auto folder = load_install_id(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().chain(),
            "cannot keep the installation id: " + file.string() + " is a folder");
  const fs::path none = tmp.path() / "no-such-folder";
  auto missing = load_install_id(none);
  ASSERT_FALSE(missing);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own error text after the colon open.
  EXPECT_EQ(missing.error().chain().rfind(
                "cannot write the installation id to " + (none / "install_id").string() + ": ", 0),
            0u)
      << missing.error().chain();
}

TEST(Folders, ComputerNameOrder) {
  // COMPUTERNAME comes before HOSTNAME, and its value is returned untrimmed. Once set, even to "",
  // it ends the search: the empty value gives no name rather than falling through to HOSTNAME.
  EXPECT_EQ(detect_computer_name(env_of({{"COMPUTERNAME", " pc "}, {"HOSTNAME", "h"}})), " pc ");
  EXPECT_EQ(detect_computer_name(env_of({{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}})), std::nullopt);
  EXPECT_EQ(detect_computer_name(env_of({{"HOSTNAME", "h"}})), "h");
  EXPECT_EQ(detect_computer_name(env_of({{"HOSTNAME", ""}})), std::nullopt);
  // One byte is held back from gethostname, because a name cut to fit may come without a
  // terminator; the zeroed last byte then supplies it.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  auto fallback = detect_computer_name(env_of({}));
  // With neither variable set, the system's host name is used. On a machine whose host name is
  // empty, nothing is asserted.
  if (host[0] != '\0') {
    EXPECT_EQ(fallback, std::string(host));
  }
}

TEST(Folders, DeviceRecord) {
  // The quoted PRETTY_NAME and the kernel release are joined with one space, without the quotes
  // and the line ending. A missing part is left out, and with both missing there is no version at
  // all.
  EXPECT_EQ(os_version_from("NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
                            "6.1.0-18-amd64\n"),
            "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64");
  EXPECT_EQ(os_version_from(std::nullopt, "6.1"), "6.1");
  EXPECT_EQ(os_version_from(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_TRUE(detect_os_version().has_value());

  auto d = make_device_info("pc", "Debian 6.1", "id");
  EXPECT_EQ(d.platform, "linux");
  EXPECT_EQ(d.agent_version, api::kAgentVersion);
  EXPECT_EQ(d.hostname, "pc");
  EXPECT_EQ(d.suggested_name, "pc");
  EXPECT_EQ(d.install_id, "id");
  // The suggested name comes from the host name, so without one there is no suggestion and no
  // placeholder is made up.
  EXPECT_EQ(make_device_info(std::nullopt, std::nullopt, "id").suggested_name, std::nullopt);
}

}  // namespace
}  // namespace tavrel::agent
