// Where the tray's pictures go: only into a folder of this user's own, never through a link, and
// a folder that takes none costs the tray its pictures, not the start.
#include "shell/gtk/tray_pictures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>

#include "shell/app_settings.hpp"
#include "temp_dir.hpp"

namespace tavrel::shell {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool is_png_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
         read(p).starts_with("\x89PNG");
}

class TrayPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(run);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(secret) << "secret";
  }

  std::optional<TrayPictureFiles> write(const fs::path& runtime) {
    why.clear();
    return write_tray_pictures(runtime, cache, why);
  }

  test::TempDir temp{"tavrel-pictures"};
  const fs::path run = temp.path() / "run";
  const fs::path cache = temp.path() / "cache";
  const fs::path icons = run / (std::string(kIdentifier) + "-icons");
  const fs::path cache_icons = cache / "Tavrel" / "tray-icons";
  const fs::path secret = temp.path() / "secret";
  std::string why;
};

TEST_F(TrayPictures, AnOwnPrivateRuntimeFolderTakesThem) {
  auto files = write(run);
  ASSERT_TRUE(files) << why;
  EXPECT_EQ(files->normal, icons / "tavrel-tray-normal.png");
  EXPECT_EQ(files->alert, icons / "tavrel-tray-alert.png");
  EXPECT_TRUE(is_png_file(files->normal));
  EXPECT_TRUE(is_png_file(files->alert));
  EXPECT_FALSE(fs::exists(cache));
}

// A runtime folder that cannot be entered or written, or one that others may enter: the cache's
// private folder takes the pictures instead.
TEST_F(TrayPictures, ARuntimeFolderNotOursAloneSendsThemToTheCache) {
  const fs::path file = temp.path() / "a-file";
  std::ofstream(file) << "";
  for (const auto& [what, runtime, mode] :
       {std::tuple{"under a file", file / "run", fs::perms::owner_all},
        std::tuple{"shared", run, fs::perms::all | fs::perms::sticky_bit},
        std::tuple{"open to the group", run, fs::perms::owner_all | fs::perms::group_all}}) {
    SCOPED_TRACE(what);
    fs::permissions(run, mode, fs::perm_options::replace);
    auto files = write(runtime);
    ASSERT_TRUE(files) << why;
    EXPECT_EQ(files->normal, cache_icons / "tavrel-tray-normal.png");
    EXPECT_TRUE(is_png_file(files->normal));
    EXPECT_TRUE(is_png_file(files->alert));
    EXPECT_FALSE(fs::exists(icons));
    EXPECT_NE(why.find("runtime folder " + runtime.string()), std::string::npos) << why;
  }
  // A runtime folder of ours in a folder that others may change: they could rename it and put
  // a folder of theirs in its place.
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path shared = temp.path() / "shared";
  fs::create_directories(shared / "run");
  fs::permissions(shared, fs::perms::all, fs::perm_options::replace);
  fs::permissions(shared / "run", fs::perms::owner_all, fs::perm_options::replace);
  auto files = write(shared / "run");
  ASSERT_TRUE(files) << why;
  EXPECT_EQ(files->normal, cache_icons / "tavrel-tray-normal.png");
  EXPECT_EQ(why, "runtime folder " + (shared / "run").string() + ": " + shared.string() +
                     " is writable by other users");
  EXPECT_TRUE(fs::is_empty(shared / "run"));

  // Nothing takes them: none, with every refusal.
  fs::remove_all(cache);
  std::ofstream(cache) << "";
  EXPECT_FALSE(write(file / "run"));
  EXPECT_NE(why.find(cache_icons.string()), std::string::npos) << why;
}

// Links planted where the pictures go: a picture replaces a link at its path, and a link in place
// of the folder is passed over; what they point to is never written.
TEST_F(TrayPictures, PlantedLinksAreNeverFollowed) {
  fs::create_directory(icons);
  fs::create_symlink(secret, icons / "tavrel-tray-normal.png");
  auto files = write(run);
  ASSERT_TRUE(files) << why;
  EXPECT_TRUE(is_png_file(icons / "tavrel-tray-normal.png"));
  EXPECT_EQ(read(secret), "secret");

  fs::remove_all(icons);
  const fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, icons);
  files = write(run);
  ASSERT_TRUE(files) << why;
  EXPECT_EQ(files->normal, cache_icons / "tavrel-tray-normal.png");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_NE(why.find("is a symbolic link"), std::string::npos) << why;
}

}  // namespace
}  // namespace tavrel::shell
