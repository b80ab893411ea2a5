#pragma once

// Where the tray's pictures are written: AppIndicator takes them as files, named by absolute
// path, so the compiled-in PNGs go into a private folder of this user's own.

#include <filesystem>
#include <optional>
#include <string>

namespace tavrel::shell {

struct TrayPictureFiles {
  std::filesystem::path normal;
  std::filesystem::path alert;
};

// The folder of the pictures: <runtime>/<identifier>-icons when the runtime folder is this
// user's own with mode 0700, else <cache>/Tavrel/tray-icons. Each candidate's path must pass
// open_trusted_folder, its own folders the user's, not links; the pictures are written through
// the folder it opened, each replacing what is at its path without following it. None when no
// candidate takes them (`why` then says what each refused): the tray goes on without its pictures.
std::optional<TrayPictureFiles> write_tray_pictures(const std::filesystem::path& runtime_dir,
                                                    const std::filesystem::path& cache_dir,
                                                    std::string& why);

}  // namespace tavrel::shell
