// Which folders the agent keeps its files in: the rule for one part of a folder's path, and the
// walk that applies it from "/" down.
#include "common/folder_trust.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// The rule takes ids as plain arguments, so this table needs neither real accounts nor privileges.
constexpr unsigned kUser = 1000;
constexpr unsigned kGroup = 1000;  // the user's primary group
// Serves both as a foreign owner and as a foreign group.
constexpr unsigned kOther = 1001;

// Feeds made-up facts to the rule alone, without touching the file system; the TrustedFolder tests
// below run the walk over real folders.
TEST(FolderTrust, OnePartOfThePath) {
  using enum FolderRole;
  struct Case {
    const char* what;
    // The initialisers read as link flag, folder flag, owner, group and mode bits.
    FolderPartFacts part;
    // Way is a part that is only passed through and may be root's or the user's; Own is a folder
    // the agent keeps for itself, which must be the user's.
    FolderRole role;
    // Empty means the part is accepted. The text carries no path; the walk puts that in front.
    std::optional<std::string> refusal;
  };
  // The sticky bit excuses a world-writable folder only when root owns it: 01777 passes for owner
  // 0 but not for kUser. Group write passes only for the user's primary group, so 0775 is fine
  // with kGroup and refused with group 0. Ownership decides before the mode does: another user's
  // 01777 folder is reported as foreign, not as writable.
  const Case cases[] = {
      {"root's folder", {false, true, 0, 0, 0755}, Way, std::nullopt},
      {"the user's folder", {false, true, kUser, kGroup, 0700}, Way, std::nullopt},
      {"root's sticky folder open to all (/tmp)", {false, true, 0, 0, 01777}, Way, std::nullopt},
      {"the user's folder open to the primary group (umask 002)",
       {false, true, kUser, kGroup, 0775},
       Way,
       std::nullopt},
      {"root's folder open to the user's primary group",
       {false, true, 0, kGroup, 0770},
       Way,
       std::nullopt},
      {"another user's folder",
       {false, true, kOther, kOther, 0755},
       Way,
       "belongs to another user"},
      {"another user's sticky folder",
       {false, true, kOther, kOther, 01777},
       Way,
       "belongs to another user"},
      {"root's folder open to all, not sticky",
       {false, true, 0, 0, 0777},
       Way,
       "is writable by other users"},
      {"the user's sticky folder open to all",
       {false, true, kUser, kGroup, 01777},
       Way,
       "is writable by other users"},
      {"the user's folder open to another group",
       {false, true, kUser, kOther, 0770},
       Way,
       "is writable by its group, which is not the user's own"},
      {"root's folder open to root's group",
       {false, true, 0, 0, 0775},
       Way,
       "is writable by its group, which is not the user's own"},
      {"a file on the way", {false, false, kUser, kGroup, 0600}, Way, "is not a folder"},
      {"the user's link (its mode means nothing)",
       {true, false, kUser, kGroup, 0777},
       Way,
       std::nullopt},
      {"root's link", {true, false, 0, 0, 0777}, Way, std::nullopt},
      {"another user's link",
       {true, false, kOther, kOther, 0777},
       Way,
       "is a link of another user"},
      {"an own folder, open to all (made 0700 after)",
       {false, true, kUser, kGroup, 0777},
       Own,
       std::nullopt},
      {"an own folder of root's", {false, true, 0, 0, 0700}, Own, "belongs to another user"},
      {"an own folder of another user",
       {false, true, kOther, kOther, 0700},
       Own,
       "belongs to another user"},
      {"a link as an own folder",
       {true, false, kUser, kGroup, 0777},
       Own,
       "is a symbolic link, not a folder of its own"},
      {"a file as an own folder", {false, false, kUser, kGroup, 0600}, Own, "is not a folder"},
  };
  for (const Case& c : cases) {
    // Comparing the whole optional checks acceptance and the exact wording at once.
    EXPECT_EQ(folder_part_refusal(c.part, c.role, kUser, kGroup), c.refusal) << c.what;
  }
}

// Works on real folders. The walk starts at "/", so the parts above the temporary folder have to
// pass the rule too.
class TrustedFolder : public ::testing::Test {
 protected:
  // Uses lstat, so a link would be reported itself and not its target. The mask 07777 keeps the
  // set-id and sticky bits, so a comparison with 0700 also proves that those are clear.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  test::TempDir temp_{"tavrel-trust"};
  // Must stay below temp_: members are initialised in the order of declaration, and this one reads
  // temp_.
  const fs::path dir_ = temp_.path();
};

// Missing parts are made 0700; the own folders are tightened to 0700 and the parts above them
// are left as they are.
TEST_F(TrustedFolder, MakesWhatIsMissingAndClosesTheOwnFolders) {
  // With a count of 2 the own folders are the last two parts, "Tavrel" and "spool"; "cache" is
  // merely on the way.
  const fs::path spool = dir_ / "cache" / "Tavrel" / "spool";
  ASSERT_TRUE(ensure_owned_private_dir(spool, 2));
  // All three were missing, so even "cache", which is not an own folder, starts out as 0700.
  for (const fs::path& p : {dir_ / "cache", spool.parent_path(), spool}) EXPECT_EQ(mode(p), 0700u);

  ::chmod((dir_ / "cache").c_str(), 0755);
  ::chmod(spool.parent_path().c_str(), 0777);
  ::chmod(spool.c_str(), 0777);
  // The modes going in are 0755, 0777 and 0777. "cache" passes as a way part because neither group
  // nor others can write to it, and the two own folders are accepted despite being open, since
  // they get closed here.
  ASSERT_TRUE(ensure_owned_private_dir(spool, 2));
  EXPECT_EQ(mode(dir_ / "cache"), 0755u);
  EXPECT_EQ(mode(spool.parent_path()), 0700u);
  EXPECT_EQ(mode(spool), 0700u);

  // Without making, nothing is made or changed.
  ::chmod(spool.c_str(), 0755);
  // The last argument turns making off, and with it the tightening: an own folder at 0755 is
  // opened as it is.
  ASSERT_TRUE(open_trusted_folder(spool, 1, false));
  EXPECT_EQ(mode(spool), 0755u);
  auto missing = open_trusted_folder(spool / "none", 1, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "folder " + (spool / "none").string() + " cannot be read: No such file or directory");
  // The failed lookup must not have created the folder as a side effect.
  EXPECT_FALSE(fs::exists(spool / "none"));
}

TEST_F(TrustedFolder, RefusesWhatIsNotAFolderOfItsOwn) {
  std::ofstream(dir_ / "file") << "x";
  // Without a count the last part is still held to the rule for own folders, as the refused link
  // further down shows.
  auto file = ensure_owned_private_dir(dir_ / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "folder " + (dir_ / "file").string() + " is not a folder");
  // Here the part that fails is not the folder asked for, so the message names both: first the
  // requested path, then the part that stopped the walk.
  auto under = ensure_owned_private_dir(dir_ / "file" / "sub");
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().message(), "folder " + (dir_ / "file" / "sub").string() + ": " +
                                         (dir_ / "file").string() + " is not a folder");

  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "linked");
  // As the last part the link would be the own folder itself, and there a link is refused even
  // though the user owns it and it leads to a good folder.
  auto linked = ensure_owned_private_dir(dir_ / "linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "folder " + (dir_ / "linked").string() +
                                          " is a symbolic link, not a folder of its own");

  // A link on the way to an own folder is followed; what it leads to must pass as well.
  ASSERT_TRUE(ensure_owned_private_dir(dir_ / "linked" / "Tavrel"));
  // The new folder lands in the link's target.
  EXPECT_TRUE(fs::is_directory(dir_ / "elsewhere" / "Tavrel"));
  // "linked/.." comes back to dir_, because the target "elsewhere" lies there, so the path ends at
  // the folder made just above.
  auto relative = open_trusted_folder(dir_ / "linked" / ".." / "elsewhere" / "Tavrel", 1, false);
  EXPECT_TRUE(relative) << relative.error().message();

  // The link names itself, relative to the folder that holds it, so following it never arrives
  // anywhere. The walk has to give up with an error and not hang.
  fs::create_directory_symlink("loop", dir_ / "loop");
  auto loop = ensure_owned_private_dir(dir_ / "loop" / "Tavrel");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "folder " + (dir_ / "loop" / "Tavrel").string() + ": " +
                                        (dir_ / "loop").string() + " leads through too many links");

  // The walk begins at "/", so a path that does not start there is refused.
  EXPECT_FALSE(ensure_owned_private_dir("relative/Tavrel"));
}

TEST_F(TrustedFolder, AnOwnFolderOfAnotherUserIsRefused) {
  fs::create_directory(dir_ / "theirs");
  // Giving a folder away normally takes root's rights, so an ordinary run skips here. For root,
  // with effective id 0, the folder goes to user 1, which is neither root nor the caller.
  if (::chown((dir_ / "theirs").c_str(), ::geteuid() + 1, ::getegid()) != 0) {
    GTEST_SKIP() << "cannot give a folder to another user here";
  }
  auto theirs = ensure_owned_private_dir(dir_ / "theirs");
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().message(),
            "folder " + (dir_ / "theirs").string() + " belongs to another user");
}

}  // namespace
}  // namespace tavrel
