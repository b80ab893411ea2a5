// The setup step's work on the files of earlier runs: device tokens, spool clean-up, the legacy
// journal.
#include "state/shared_parts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "common/log.hpp"
#include "engine/file_names.hpp"
#include "temp_dir.hpp"

namespace tavrel::agent {
namespace {

namespace fs = std::filesystem;

// A credential store holding what the test puts in; `broken` makes every call fail.
class FakeCredentials : public CredentialStore {
 public:
  Status set(const std::string& user, const std::string& secret) override {
    secrets[user] = secret;
    return {};
  }
  Result<std::optional<std::string>> get(const std::string& user) override {
    if (broken) return Fail("no secret service");
    auto it = secrets.find(user);
    if (it == secrets.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status remove(const std::string& user) override {
    secrets.erase(user);
    return {};
  }
  std::map<std::string, std::string> secrets;
  bool broken = false;
};

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "spool");
    store.data_dir = dir / "data";
    store.spool_dir = dir / "spool";
    store.credentials = credentials;
  }

  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static Registration account(std::string id) {
    Registration r;
    r.computer_id = std::move(id);
    r.computer_name = "Ofis";
    return r;
  }
  std::vector<std::pair<std::string, std::string>> started(std::vector<Registration> stored) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : accounts_with_tokens(store, std::move(stored))) {
      out.emplace_back(r.computer_id, r.device_token);
    }
    return out;
  }

  test::TempDir temp{"tavrel-setup"};
  const fs::path dir = temp.path();
  std::shared_ptr<FakeCredentials> credentials = std::make_shared<FakeCredentials>();
  AccountStore store;
};

using Started = std::vector<std::pair<std::string, std::string>>;

TEST_F(SetupTest, DeviceTokens) {
  // One from the credential store (as stored), one from its token file (trimmed); a secret
  // with a byte outside visible ASCII (blanks too) is refused, and its account does not start.
  credentials->secrets["c1"] = "tok-1";
  credentials->secrets["c4"] = " tok-4 ";
  write(device_token_path(store.data_dir, "c2"), "tok-2\n");
  EXPECT_EQ(started({account("c1"), account("c2"), account("c4")}),
            (Started{{"c1", "tok-1"}, {"c2", "tok-2"}}));

  // A token file of white space only, and the legacy file with two accounts: nobody starts.
  write(device_token_path(store.data_dir, "c2"), " \n\t");
  write(store.data_dir / ".device_token", "legacy\n");
  credentials->secrets.clear();
  EXPECT_EQ(started({account("c2"), account("c3")}), Started{});

  // The legacy file serves a single stored account, trimmed; a failing store falls through.
  credentials->broken = true;
  EXPECT_EQ(started({account("c3")}), (Started{{"c3", "legacy"}}));
  EXPECT_EQ(started({account("c2")}), Started{});  // its own blank file wins over the legacy one
}

// A token file that is a link (here to a file of the user's that holds a token) or anything
// else but a regular file is never read: its account stays out of the run, and one WARN says
// which file was refused and why.
TEST_F(SetupTest, TokenFileThatIsNotARegularFileIsRefusedWithAWarn) {
  write(dir / "elsewhere", "tok-elsewhere\n");
  fs::create_symlink(dir / "elsewhere", device_token_path(store.data_dir, "c5"));
  ASSERT_EQ(::mkfifo(device_token_path(store.data_dir, "c6").c_str(), 0600), 0);
  write(device_token_path(store.data_dir, "c7"), "tok-7");
  ASSERT_EQ(::chmod(device_token_path(store.data_dir, "c7").c_str(), 0600), 0);
  log::Capture capture;
  EXPECT_EQ(started({account("c5"), account("c6"), account("c7")}), (Started{{"c7", "tok-7"}}));
  EXPECT_EQ(capture.lines("WARN", log::kState),
            (std::vector<std::string>{
                "WARN tavrel_agent::state: token file .device_token-c5 refused: a symbolic link",
                "WARN tavrel_agent::state: token file .device_token-c6 refused: not a regular "
                "file, too large or unreadable"}));
}

TEST_F(SetupTest, SpoolCleanUp) {
  const fs::path spool = store.spool_dir;
  write(spool / "job-1.pdf", "x");
  write(spool / "stray", "y");
  fs::create_directories(spool / "acct" / "inner");
  write(spool / "acct" / "job-2.pdf", "z");
  write(dir / "outside.pdf", "keep me");
  fs::create_symlink(dir / "outside.pdf", spool / "link-to-file");
  fs::create_directory_symlink(spool / "acct", spool / "link-to-dir");
  fs::create_symlink(dir / "missing", spool / "dangling");
  fs::create_symlink(spool / "loop", spool / "loop");  // cannot be followed at all
  ASSERT_EQ(::mkfifo((spool / "fifo").c_str(), 0600), 0);

  clear_spool_dir(spool);
  EXPECT_FALSE(fs::exists(spool / "job-1.pdf"));
  EXPECT_FALSE(fs::exists(spool / "stray"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(spool / "link-to-file")));
  EXPECT_EQ(read(dir / "outside.pdf"), "keep me");  // the link went, not its target
  EXPECT_EQ(read(spool / "acct" / "job-2.pdf"), "z");
  EXPECT_TRUE(fs::is_directory(spool / "acct" / "inner"));
  // Every link goes, whatever it leads to (the folder it led to stays), and so does a FIFO.
  EXPECT_FALSE(fs::exists(fs::symlink_status(spool / "link-to-dir")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(spool / "dangling")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(spool / "fifo")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(spool / "loop")));
  clear_spool_dir(dir / "no-such-folder");  // ignored
}

// The spool folder renamed after its check and a link put in its place: the clean-up opens the
// folder without following it and deletes nothing where the link leads.
TEST_F(SetupTest, SpoolCleanUpNeverFollowsALinkInThePlaceOfTheFolder) {
  const fs::path documents = dir / "Documents";
  fs::create_directory(documents);
  write(documents / "letter.odt", "mine");
  fs::rename(store.spool_dir, dir / "spool.old");
  fs::create_directory_symlink(documents, store.spool_dir);

  clear_spool_dir(store.spool_dir);
  EXPECT_EQ(read(documents / "letter.odt"), "mine");
  EXPECT_TRUE(fs::is_symlink(store.spool_dir));
}

// A kill inside write_atomic leaves its temporary sibling (a copy of the journal with its
// claim tokens, of accounts.json); the next start removes those and nothing else.
TEST_F(SetupTest, StaleTemporariesOfAKilledWriteGo) {
  struct Env {
    const char* name;
    std::optional<std::string> old;
  };
  Env env[] = {{"XDG_DATA_HOME", {}}, {"XDG_CACHE_HOME", {}}};
  for (auto& e : env) {
    if (const char* v = std::getenv(e.name)) e.old = v;
  }
  ::setenv("XDG_DATA_HOME", (dir / "xdg-data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "xdg-cache").c_str(), 1);
  const fs::path data = dir / "xdg-data" / "Tavrel";
  fs::create_directories(data);
  write(data / "accounts.json", "[]");
  write(data / "accounts.tmp-AbC123", "[]");
  write(data / "journal-C1.tmp-x1Y2z3", "{}");
  write(data / "journal-C1.json", "{}");
  write(data / "notes.tmp", "mine");

  auto parts = prepare_shared_parts();
  for (auto& e : env) {
    if (e.old) {
      ::setenv(e.name, e.old->c_str(), 1);
    } else {
      ::unsetenv(e.name);
    }
  }
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_FALSE(fs::exists(data / "accounts.tmp-AbC123"));
  EXPECT_FALSE(fs::exists(data / "journal-C1.tmp-x1Y2z3"));
  EXPECT_EQ(read(data / "accounts.json"), "[]");
  EXPECT_EQ(read(data / "journal-C1.json"), "{}");
  EXPECT_EQ(read(data / "notes.tmp"), "mine");
}

TEST_F(SetupTest, LegacyJournal) {
  const fs::path legacy = store.data_dir / "journal.json";
  write(legacy, "[1]");
  move_legacy_journal(store.data_dir, {account("a"), account("b")});
  EXPECT_TRUE(fs::exists(legacy));

  write(engine::journal_path(store.data_dir, "a"), "[own]");
  move_legacy_journal(store.data_dir, {account("a")});
  EXPECT_EQ(read(engine::journal_path(store.data_dir, "a")), "[own]");  // never overwritten
  EXPECT_TRUE(fs::exists(legacy));

  move_legacy_journal(store.data_dir, {account("c/../x")});
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(read(engine::journal_path(store.data_dir, "c/../x")), "[1]");
  EXPECT_EQ(engine::journal_path(store.data_dir, "c/../x").parent_path(), store.data_dir);
}

TEST(SetupPaths, PdfiumFolder) {
  EXPECT_EQ(pdfium_dir_for("/opt/tavrel/tavrel-agent"), fs::path("/opt/tavrel/pdfium"));
  EXPECT_FALSE(pdfium_dir_for(fs::path()).has_value());
}

}  // namespace
}  // namespace tavrel::agent
