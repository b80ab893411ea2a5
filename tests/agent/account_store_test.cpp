/*
 * Checks how the account list and the device tokens are stored, read, migrated and removed. The
 * fixture gives its tests a temporary directory and an in-memory credential store, and the tests
 * change fields of the store or of the fake to switch a source off or make it refuse. Injected
 * write faults show what survives a failed save. The last test uses the real store factory
 * instead, with a bus address where nothing answers.
 */
#include "host/account_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "common/log.hpp"
#include "common/write_fault.hpp"
#include "memory_credentials.hpp"
#include "temp_dir.hpp"

namespace tavrel::agent {
namespace {
namespace fs = std::filesystem;

// Builds an expected record. Its realtime values are those of kRecord, so reg("c1", "a@b") equals
// what parsing kRecord gives. The device token stays empty, because none is read from
// accounts.json.
Registration reg(std::string id, std::optional<std::string> email = std::nullopt,
                 std::string name = "PC") {
  return Registration{std::move(id), std::move(name),
                      api::RealtimeConfig{"wss://rt", "key", "topic"}, std::move(email), ""};
}

// Serves both as the whole text of device.json and, put in brackets, as an accounts.json with one
// account.
const char* kRecord =
    R"({"computer_id":"c1","computer_name":"PC","realtime":{"url":"wss://rt","key":"key","topic":"topic"},"account_email":"a@b"})";

// Each test gets a fresh fixture, so files and secrets do not carry over. `creds` is shared with
// the store, which lets a test look at what the store put there. Both it and `dir` must stay
// declared before `store`, whose initialiser uses them.
struct StoreTest : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<test::MemoryCredentials> creds = std::make_shared<test::MemoryCredentials>();
  AccountStore store = [&] {
    AccountStore s;
    s.data_dir = dir.path();
    s.spool_dir = dir.path() / "spool";
    s.credentials = creds;
    return s;
  }();

  // Names of the account files set aside in `dir`. They are found by prefix, so the tests do not
  // depend on what follows it.
  std::vector<std::string> aside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      auto n = e.path().filename().string();
      if (n.rfind("accounts.json.bad-", 0) == 0) out.push_back(n);
    }
    return out;
  }
};

// Each row gives the files present and what must come of them: the accounts returned, whether
// accounts.json is set aside and whether device.json is migrated. Rows run in directories of their
// own.
TEST_F(StoreTest, LoadTable) {
  // The defaults let a row name only what matters to it.
  struct Case {
    const char* name = "";
    std::optional<std::string> accounts{};  // accounts.json's text, when there is one
    bool device_json = false;               // an older device.json beside it
    std::vector<Registration> expected{};
    bool moved_aside = false;  // accounts.json is set aside as unreadable
  };
  const std::string ok = std::string("[") + kRecord + "]";
  // An empty array is a valid list and keeps device.json out of play, whereas an unreadable file
  // lets it step in. One bad spot rejects the whole file: trailing text, a member given twice, an
  // e-mail of the wrong type. Unknown members are skipped, and realtime may also be an array in
  // the order url, key, topic.
  const Case cases[] = {
      {.name = "empty array, device.json unread", .accounts = "[]", .device_json = true},
      {.name = "no realtime, with device.json",
       .accounts = R"([{"computer_id":"x","computer_name":"PC"}])",
       .device_json = true,
       .expected = {reg("c1", "a@b")},
       .moved_aside = true},
      {.name = "no realtime, no device.json",
       .accounts = R"([{"computer_id":"x","computer_name":"PC"}])",
       .moved_aside = true},
      {.name = "trailing text", .accounts = ok + " x", .moved_aside = true},
      {.name = "white space around",
       .accounts = " \r\n" + ok + "\t\n",
       .expected = {reg("c1", "a@b")}},
      {.name = "member given twice",
       .accounts =
           R"([{"computer_id":"x","computer_id":"y","computer_name":"PC","realtime":{"url":"u","key":"k","topic":"t"}}])",
       .moved_aside = true},
      {.name = "realtime member given twice",
       .accounts =
           R"([{"computer_id":"x","computer_name":"PC","realtime":{"url":"u","url":"v","key":"k","topic":"t"}}])",
       .moved_aside = true},
      {.name = "e-mail null and absent, extras skipped",
       .accounts =
           R"([{"computer_id":"a","computer_name":"PC","realtime":{"url":"wss://rt","key":"key","topic":"topic"},"account_email":null,"device_token":"secret"},
           {"computer_id":"a","computer_name":"PC","realtime":["wss://rt","key","topic"]}])",
       .expected = {reg("a"), reg("a")}},
      {.name = "e-mail of another type",
       .accounts =
           R"([{"computer_id":"a","computer_name":"PC","realtime":{"url":"u","key":"k","topic":"t"},"account_email":3}])",
       .moved_aside = true},
      {.name = "not an array", .accounts = kRecord, .moved_aside = true},
      {.name = "no accounts.json, device.json",
       .device_json = true,
       .expected = {reg("c1", "a@b")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    // A copy, so the row's directory does not leak into the fixture's store.
    AccountStore s = store;
    s.data_dir = d.path();
    if (c.accounts) d.write("accounts.json", *c.accounts);
    if (c.device_json) d.write("device.json", kRecord);
    log::Capture capture;
    EXPECT_EQ(load_accounts(s), c.expected);
    // One WARN for a file set aside and none otherwise; a plain migration is silent at this level.
    EXPECT_EQ(capture.lines("WARN", log::kState).size(), c.moved_aside ? 1u : 0u);
    // device.json counts only when accounts.json is absent or was set aside. In the first row
    // accounts.json is "[]", so this is false and device.json must still be there.
    bool migrated = (!c.accounts || c.moved_aside) && c.device_json;
    EXPECT_EQ(d.exists("device.json"), c.device_json && !migrated);
    if (migrated) {
      // The migrated list must be on disk in the current format, not just returned.
      EXPECT_EQ(d.read("accounts.json"), write_accounts(c.expected));
    }
    if (c.moved_aside) {
      int bad = 0;
      for (const auto& e : fs::directory_iterator(d.path())) {
        if (e.path().filename().string().rfind("accounts.json.bad-", 0) == 0) {
          ++bad;
          std::ifstream in(e.path(), std::ios::binary);
          std::string kept((std::istreambuf_iterator<char>(in)), {});
          EXPECT_EQ(kept, *c.accounts);  // nothing of the unreadable file is lost
        }
      }
      EXPECT_EQ(bad, 1);
    }
  }
}

// device.json may go only once accounts.json is in place. With the rename failing, the accounts
// still load but the old file stays; the next load, without the fault, completes the migration.
TEST_F(StoreTest, MigrationThatCannotSaveKeepsDeviceJson) {
  dir.write("device.json", kRecord);
  {
    // The block bounds the fault's life, so the load after it saves normally.
    test_hooks::WriteAtomicFault fault(test_hooks::WriteStep::Rename);
    EXPECT_EQ(load_accounts(store), std::vector<Registration>{reg("c1", "a@b")});
  }
  EXPECT_TRUE(dir.exists("device.json"));
  EXPECT_FALSE(dir.exists("accounts.json"));
  EXPECT_EQ(load_accounts(store), std::vector<Registration>{reg("c1", "a@b")});
  EXPECT_FALSE(dir.exists("device.json"));
}

// Pins the written form byte by byte: two spaces of indent, a fixed order of members, a missing
// e-mail written as null, and no newline at the end.
TEST_F(StoreTest, GoldenBytes) {
  EXPECT_EQ(write_accounts({}), "[]");
  ASSERT_TRUE(save_accounts(store, {}));
  EXPECT_EQ(dir.read("accounts.json"), "[]");

  EXPECT_EQ(write_accounts({reg("c1")}),
            "[\n"
            "  {\n"
            "    \"computer_id\": \"c1\",\n"
            "    \"computer_name\": \"PC\",\n"
            "    \"realtime\": {\n"
            "      \"url\": \"wss://rt\",\n"
            "      \"key\": \"key\",\n"
            "      \"topic\": \"topic\"\n"
            "    },\n"
            "    \"account_email\": null\n"
            "  }\n"
            "]");

  // The name holds a quote, a tab, a backslash and control character 1, which must all be escaped,
  // while the Turkish letters go out as plain UTF-8.
  Registration odd = reg("c-2", "ü@ş.tr", "Çalışma \"odası\"\t\\\x01");
  // Must not reach the file: the expected text below has no member for it.
  odd.device_token = "never-written";
  std::string two = write_accounts({reg("c1"), odd});
  EXPECT_EQ(two,
            "[\n"
            "  {\n"
            "    \"computer_id\": \"c1\",\n"
            "    \"computer_name\": \"PC\",\n"
            "    \"realtime\": {\n"
            "      \"url\": \"wss://rt\",\n"
            "      \"key\": \"key\",\n"
            "      \"topic\": \"topic\"\n"
            "    },\n"
            "    \"account_email\": null\n"
            "  },\n"
            "  {\n"
            "    \"computer_id\": \"c-2\",\n"
            "    \"computer_name\": \"Çalışma \\\"odası\\\"\\t\\\\\\u0001\",\n"
            "    \"realtime\": {\n"
            "      \"url\": \"wss://rt\",\n"
            "      \"key\": \"key\",\n"
            "      \"topic\": \"topic\"\n"
            "    },\n"
            "    \"account_email\": \"ü@ş.tr\"\n"
            "  }\n"
            "]");
  // Parsing yields an empty token, so the expected record has to lose its own before the
  // comparison.
  odd.device_token.clear();
  auto back = parse_accounts(two);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<Registration>{reg("c1"), odd}));
}

// A full save and an update of one account both report the failed rename and leave the old bytes
// untouched. A later save then works as usual.
TEST_F(StoreTest, FailedRenameKeepsTheTarget) {
  ASSERT_TRUE(save_accounts(store, {reg("c1")}));
  const std::string before = dir.read("accounts.json");
  {
    test_hooks::WriteAtomicFault fault(test_hooks::WriteStep::Rename);
    EXPECT_FALSE(save_accounts(store, {reg("c1"), reg("c2")}));
    EXPECT_FALSE(update_account(store, reg("c1", "new@x")));
  }
  EXPECT_EQ(dir.read("accounts.json"), before);
  ASSERT_TRUE(save_accounts(store, {reg("c2")}));
  EXPECT_EQ(load_accounts(store), std::vector<Registration>{reg("c2")});
  // Runs after the failed saves and the good one, so none of them may leave a temporary file
  // behind.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// An id can occur twice in the list. The update replaces the first "a" at its place and leaves the
// second as it was; an unknown id counts as success and adds nothing.
TEST_F(StoreTest, UpdateReplacesTheFirstOfItsIdOnly) {
  ASSERT_TRUE(save_accounts(store, {reg("a"), reg("b"), reg("a")}));
  ASSERT_TRUE(update_account(store, reg("a", "x@y", "New")));
  EXPECT_EQ(load_accounts(store),
            (std::vector<Registration>{reg("a", "x@y", "New"), reg("b"), reg("a")}));
  const std::string before = dir.read("accounts.json");
  ASSERT_TRUE(update_account(store, reg("unknown")));
  EXPECT_EQ(dir.read("accounts.json"), before);
}

// The steps build on each other: the list holds a, b, a, then b alone, then nothing, and each
// removal starts from what the one before it left.
TEST_F(StoreTest, RemoveAccount) {
  // Unknown id among others: the file is rewritten unchanged, that id's token goes anyway.
  ASSERT_TRUE(save_accounts(store, {reg("a"), reg("b"), reg("a")}));
  // The token of the unlisted id lies in both places, so the checks below show that each is
  // cleared.
  creds->secrets["zz"] = "t";
  dir.write(".device_token-zz", "t");
  const std::string before = dir.read("accounts.json");
  remove_account(store, "zz");
  EXPECT_EQ(dir.read("accounts.json"), before);
  EXPECT_FALSE(dir.exists(".device_token-zz"));
  EXPECT_FALSE(creds->secret("zz"));

  // Both records of one id go.
  creds->secrets["a"] = "ta";
  remove_account(store, "a");
  EXPECT_EQ(load_accounts(store), std::vector<Registration>{reg("b")});
  EXPECT_FALSE(creds->secret("a"));

  // The last account: accounts.json and the legacy token go.
  dir.write(".device_token", "legacy");
  remove_account(store, "b");
  EXPECT_FALSE(dir.exists("accounts.json"));
  EXPECT_FALSE(dir.exists(".device_token"));

  // Nothing stored at all: still no file afterwards, and no failure.
  remove_account(store, "b");
  EXPECT_FALSE(dir.exists("accounts.json"));
}

// Other characters are dropped, not replaced, so "a/b:c_d" gives "abcd". With the slash gone, the
// id cannot add a directory to the path.
TEST(TokenFileName, IdKeepsOnlyLettersDigitsAndDash) {
  EXPECT_EQ(device_token_path("/data", "a/b:c_d"), fs::path("/data/.device_token-abcd"));
}

// Reading trims white space around the token, while storing writes the bytes exactly as given, so
// the trimming belongs to the reader alone.
TEST_F(StoreTest, TokenFiles) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  // The no-break space (C2 A0) and U+3000 are trimmed like ASCII blanks. A blank file gives an
  // empty string, which differs from the nullopt for bytes that are not UTF-8 (a lone FF) and for
  // a missing file.
  const Case cases[] = {
      {"tok\n", "tok"},
      {"\xC2\xA0 tok \u3000\r\n", "tok"},
      {" \n\t", ""},
      {"to\xFFk", std::nullopt},
  };
  for (const auto& c : cases) {
    dir.write("t", c.bytes);
    EXPECT_EQ(read_token_file(dir / "t"), c.text) << c.bytes;
  }
  EXPECT_EQ(read_token_file(dir / "missing"), std::nullopt);

  // With the credential store switched off, the token has to go to its file.
  store.use_credential_store = false;
  ASSERT_TRUE(store_device_token(store, "id/1:_x", "  exact token\n"));
  // "id/1:_x" loses the slash, the colon and the underscore.
  const fs::path file = dir / ".device_token-id1x";
  EXPECT_EQ(dir.read(".device_token-id1x"), "  exact token\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Read and write for the owner, nothing for anybody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Switched off means untouched: no copy may land in the credential store either.
  EXPECT_TRUE(creds->secrets.empty());
}

// A token file open to others is closed to them when it is read, with one WARN that names the
// file and its mode, never the token.
TEST_F(StoreTest, TokenFileOpenToOthersIsSetTo0600WhenRead) {
  dir.write(".device_token-a", "file-token\n");
  const fs::path file = dir / ".device_token-a";
  // Sets the mode outright, so the umask of the test run plays no part.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  store.use_credential_store = false;
  log::Capture capture;
  EXPECT_EQ(lookup_device_token(store, "a", 1), "file-token");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The wider mask takes in the set-id and sticky bits too, which must be clear.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The file is already 0600 this time, so the second lookup must not add to the single WARN
  // expected below.
  EXPECT_EQ(lookup_device_token(store, "a", 1), "file-token");
  EXPECT_EQ(capture.lines("WARN", log::kState),
            std::vector<std::string>{"WARN tavrel_agent::state: token file .device_token-a had "
                                     "mode 0644; set to 0600"});
}

// A link (even to a good file) or a FIFO in place of accounts.json or of a token file is an
// unreadable file: accounts.json is moved aside as it is and reads as absent, the token file
// gives no token; neither read blocks or follows the link.
TEST_F(StoreTest, PlantedFilesReadAsUnreadable) {
  // The content is valid, so an empty result can only come from refusing the link, not from the
  // text behind it.
  const std::string good = std::string("[") + kRecord + "]";
  dir.write("elsewhere.json", good);
  dir.write("elsewhere-token", "tok");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  // An ordinary open of a FIFO for reading waits for a writer, and there is none here, so a reader
  // that merely opened the path would hang the test.
  const Case cases[] = {
      {"link to a good file",
       [&](const fs::path& p) { fs::create_symlink(dir / "elsewhere.json", p); }},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant(dir / "accounts.json");
    EXPECT_TRUE(load_accounts(store).empty());
    // `symlink_status` does not follow links, so this checks that the planted name itself is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "accounts.json")));
    ASSERT_EQ(aside().size(), 1u);
    // Cleared so that the next case again finds exactly one file set aside.
    fs::remove(dir / aside()[0]);

    const fs::path token = device_token_path(dir.path(), "c1");
    c.plant(token);
    EXPECT_EQ(read_token_file(token), std::nullopt);
    fs::remove(token);
  }
  // The file behind the link was neither moved nor changed.
  EXPECT_EQ(dir.read("elsewhere.json"), good);
}

// Sources are added one by one, and each new one hides those before it: the legacy file, the
// account's token file, then the credential store. The last argument of the lookup is the number
// of stored accounts.
TEST_F(StoreTest, TokenLookupOrder) {
  dir.write(".device_token", " legacy\n");
  // One account stored: the legacy file stands in for a missing token file.
  EXPECT_EQ(lookup_device_token(store, "a", 1), "legacy");
  // The legacy file's name carries no id, so with two accounts it stands in for neither.
  EXPECT_EQ(lookup_device_token(store, "a", 2), std::nullopt);
  // An empty token file does not lead on to the legacy file.
  dir.write(".device_token-a", "\n");
  // read_token_file gives an empty string for such a file; the lookup turns that into no token.
  EXPECT_EQ(lookup_device_token(store, "a", 1), std::nullopt);
  dir.write(".device_token-a", "file-token\n");
  EXPECT_EQ(lookup_device_token(store, "a", 1), "file-token");
  // The credential store comes first, its secret taken as it is.
  creds->secrets["a"] = "cred";
  EXPECT_EQ(lookup_device_token(store, "a", 1), "cred");
  // Switching the credential store off brings the file's token back, so the lookups before it left
  // the file alone.
  store.use_credential_store = false;
  EXPECT_EQ(lookup_device_token(store, "a", 1), "file-token");
}

// A token that could not travel as a header value is refused where it is read, in a token
// file or in the credential store: the account is left out of the run, with a WARN that does
// not quote the token.
TEST_F(StoreTest, TokenOutsideVisibleAsciiIsRefused) {
  log::Capture capture;
  // A line break, a space, DEL and a letter outside ASCII. Each token starts with Q, the letter
  // the last loop searches for to prove that no WARN quotes a token.
  const std::string bad[] = {"Qz\r\nX-Injected: yes", "Qz Qz", "Qz\x7F", "Q\xC3\xB6z"};
  for (const auto& token : bad) {
    SCOPED_TRACE(token);
    // The secret of the round before would be looked up first, and the token file would go
    // untested.
    creds->secrets.clear();
    dir.write(".device_token-a", token + "\n");
    EXPECT_EQ(lookup_device_token(store, "a", 1), std::nullopt);
    // The file now holds a good token, so nullopt below shows that a refused secret does not lead
    // on to the file.
    dir.write(".device_token-a", "file-token\n");
    creds->secrets["a"] = token;
    EXPECT_EQ(lookup_device_token(store, "a", 1), std::nullopt);
  }
  // The token file written here is 0644 at first, which has a WARN of its own.
  auto warned = capture.lines("WARN", log::kState);
  std::erase_if(warned, [](const std::string& l) { return l.find(" had mode ") != l.npos; });
  // Each token is refused once from the file and once from the credential store: 4 tokens make 8
  // lines.
  ASSERT_EQ(warned.size(), 2 * std::size(bad));
  for (const auto& line : warned) EXPECT_EQ(line.find('Q'), std::string::npos) << line;
}

// An account's token should lie in one place only. Wherever the new one lands, the old copy in the
// other place has to go, or a later lookup could return it.
TEST_F(StoreTest, ANewTokenRetiresTheStaleCopyInTheOtherPlace) {
  creds->secrets["a"] = "old-token";
  // The fake now refuses to take a secret, so the token goes to its file. The old secret must then
  // be removed, since the credential store is read before the file and would win.
  creds->refuse_set = true;
  ASSERT_TRUE(store_device_token(store, "a", "new-token"));
  EXPECT_EQ(dir.read(".device_token-a"), "new-token");
  EXPECT_FALSE(creds->secret("a"));
  EXPECT_EQ(lookup_device_token(store, "a", 1), "new-token");

  creds->refuse_set = false;
  ASSERT_TRUE(store_device_token(store, "b", "b-token"));
  EXPECT_EQ(creds->secret("b"), "b-token");
  EXPECT_FALSE(dir.exists(".device_token-b"));

  // The store takes the token of an account paired before through the file: the file goes, so
  // a start without a keyring cannot read the stale token.
  ASSERT_TRUE(store_device_token(store, "a", "newer-token"));
  EXPECT_EQ(creds->secret("a"), "newer-token");
  EXPECT_FALSE(dir.exists(".device_token-a"));
  store.use_credential_store = false;
  // Neither a token file nor a legacy file is left, so without the credential store there is
  // nothing to find.
  EXPECT_EQ(lookup_device_token(store, "a", 1), std::nullopt);
  store.use_credential_store = true;

  creds->refuse_set = true;
  // Now both places fail: the credential store refuses and the file cannot be written. The call
  // must report that, since the token is stored nowhere.
  test_hooks::WriteAtomicFault fault(test_hooks::WriteStep::Write);
  EXPECT_FALSE(store_device_token(store, "c", "c-token"));
}

TEST_F(StoreTest, NoSecretServiceFallsBackToTheTokenFile) {
  // Nothing answers on this bus: libsecret fails, the token goes to its file.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  // Unlike the fixture's store, this one brings its own credential store, so the fallback is tried
  // against the real library and not the fake.
  AccountStore real = make_account_store(dir.path(), dir / "spool");
  ASSERT_TRUE(store_device_token(real, "acc-1", "tok-1"));
  EXPECT_EQ(dir.read(".device_token-acc-1"), "tok-1");
  EXPECT_EQ(lookup_device_token(real, "acc-1", 1), "tok-1");
  // Removal meets the same unreachable credential store and must still delete the token file.
  remove_account(real, "acc-1");
  EXPECT_FALSE(dir.exists(".device_token-acc-1"));
}

}  // namespace
}  // namespace tavrel::agent
