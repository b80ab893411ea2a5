#include "shell/gtk/tray_pictures.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "shell/app_settings.hpp"
#include "shell/asset_table.hpp"
#include "shell/gtk/instance_lock.hpp"

namespace tavrel::shell {

namespace fs = std::filesystem;

namespace {

// Writes both pictures into `dir`, made (or checked to be) a private folder of this user's own.
Status write_into(const fs::path& dir, const TrayPictureFiles& files) {
  if (Status own = ensure_owned_private_dir(dir); !own) {
    const std::string& text = own.error().message();
    // The folder's own refusals name it already; the file system's texts do not.
    return Fail(text.find(dir.string()) != std::string::npos ? text : dir.string() + ": " + text);
  }
  for (const auto& [path, raw] :
       {std::pair{&files.normal, "tray-normal.png"}, std::pair{&files.alert, "tray-alert.png"}}) {
    const std::string_view png = packed_raw(raw);
    if (png.empty()) return Fail("no tray picture " + std::string(raw));
    // A link planted at the picture's path is replaced, never written through.
    if (Status written = write_atomic(*path, png); !written) {
      return Fail(path->string() + ": " + written.error().message());
    }
  }
  return {};
}

TrayPictureFiles files_in(const fs::path& dir) {
  return {dir / "tavrel-tray-normal.png", dir / "tavrel-tray-alert.png"};
}

}  // namespace

std::optional<TrayPictureFiles> write_tray_pictures(const fs::path& runtime_dir,
                                                    const fs::path& cache_dir, std::string& why) {
  std::vector<fs::path> folders;
  // Another user who can enter the runtime folder could plant the pictures' folder or links in
  // it; such a folder is passed over for the cache.
  if (Status fit = check_runtime_dir(runtime_dir); fit) {
    folders.push_back(runtime_dir / (std::string(kIdentifier) + "-icons"));
  } else {
    why = fit.error().message();
  }
  if (!cache_dir.empty()) folders.push_back(cache_dir / std::string(kProductName) / "tray-icons");
  for (const fs::path& dir : folders) {
    const TrayPictureFiles files = files_in(dir);
    Status written = write_into(dir, files);
    if (written) return files;
    if (!why.empty()) why += "; ";
    why += written.error().message();
  }
  return std::nullopt;
}

}  // namespace tavrel::shell
