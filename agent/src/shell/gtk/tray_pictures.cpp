#include "shell/gtk/tray_pictures.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/folder_trust.hpp"
#include "shell/app_settings.hpp"
#include "shell/asset_table.hpp"
#include "shell/gtk/instance_lock.hpp"

namespace tavrel::shell {

namespace fs = std::filesystem;

namespace {

TrayPictureFiles files_in(const fs::path& dir) {
  return {dir / "tavrel-tray-normal.png", dir / "tavrel-tray-alert.png"};
}

// Writes both pictures into `dir`, whose last `own_parts` parts are made (or checked to be)
// private folders of this user's own. They are written through the folder opened by that check:
// a folder renamed or a link put in its place afterwards cannot lead them elsewhere.
Status write_into(const fs::path& dir, std::size_t own_parts, const TrayPictureFiles& files) {
  auto folder = open_trusted_folder(dir, own_parts, true);
  if (!folder) return Fail(folder.error());
  for (const auto& [path, raw] :
       {std::pair{&files.normal, "tray-normal.png"}, std::pair{&files.alert, "tray-alert.png"}}) {
    const std::string_view png = packed_raw(raw);
    if (png.empty()) return Fail("no tray picture " + std::string(raw));
    // A link planted at the picture's path is replaced, never written through.
    if (Status written = write_atomic_at(folder->fd(), path->filename().string(), png); !written) {
      return Fail(path->string() + ": " + written.error().message());
    }
  }
  return {};
}

struct Candidate {
  fs::path dir;
  std::size_t own_parts;
};

}  // namespace

std::optional<TrayPictureFiles> write_tray_pictures(const fs::path& runtime_dir,
                                                    const fs::path& cache_dir, std::string& why) {
  std::vector<Candidate> folders;
  // Another user who can enter the runtime folder could plant the pictures' folder or links in
  // it; such a folder is passed over for the cache.
  if (Status fit = check_runtime_dir(runtime_dir); fit) {
    folders.push_back({runtime_dir / (std::string(kIdentifier) + "-icons"), 1});
  } else {
    why = fit.error().message();
  }
  if (!cache_dir.empty()) {
    folders.push_back({cache_dir / std::string(kProductName) / "tray-icons", 2});
  }
  for (const auto& [dir, own_parts] : folders) {
    const TrayPictureFiles files = files_in(dir);
    Status written = write_into(dir, own_parts, files);
    if (written) return files;
    if (!why.empty()) why += "; ";
    why += written.error().message();
  }
  return std::nullopt;
}

}  // namespace tavrel::shell
