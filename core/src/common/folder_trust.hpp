#pragma once

// Which folders the agent may keep its files in: every part of the path, from "/" down, must be
// one that only this user (or root) can change, so that nobody else can rename a part and put
// something of theirs in its place after the check.

#include <filesystem>
#include <optional>
#include <string>

#include "common/files.hpp"
#include "common/result.hpp"

namespace tavrel {

// What lstat says of one part of a folder's path.
struct FolderPartFacts {
  bool is_link = false;
  bool is_folder = false;
  unsigned owner = 0;
  unsigned group = 0;
  unsigned mode = 0;  // permission bits with set-id and sticky
};

enum class FolderRole {
  Way,  // a part on the way: the user's or root's, that nobody else can change
  Own,  // one of the agent's own folders: a folder (not a link) of the user's own
};

// Why a part may not stand on the way to the agent's folders; none when it may. On the way, a
// part is the user's or root's; it is writable by others only when it is root's and sticky (as
// /tmp), by its group only when that group is the user's primary group (a user-private group, as
// Debian's umask 002 makes ~/.local 0775) or it is root's and sticky. A link on the way is judged
// by its owner alone (its mode means nothing); its target is judged part by part. An own folder's
// mode is not judged: the user's own folder is made 0700.
std::optional<std::string> folder_part_refusal(const FolderPartFacts& part, FolderRole role,
                                               unsigned user, unsigned primary_group);

// Walks the absolute path `dir` from "/" down, judging each part with folder_part_refusal as
// this process's user; the last `own_parts` parts of `dir` are the agent's own folders. A link
// on the way is followed (at most 40) when it passes, its target judged the same way. With
// `make`, a missing part is made with mode 0700 and an own folder of another mode is set to
// 0700. The result is the last folder opened for reading, reached without any path lookup
// after its check; else the folder's name and the reason, as "folder <dir>: <part> <reason>".
Result<FileHandle> open_trusted_folder(const std::filesystem::path& dir, std::size_t own_parts,
                                       bool make);

// open_trusted_folder with `make`, for a folder the agent keeps files in: it and any missing
// parts are made 0700, and the last `own_parts` parts (the agent's own folders) are real folders
// of the user's own with mode 0700.
Status ensure_owned_private_dir(const std::filesystem::path& dir, std::size_t own_parts = 1);

}  // namespace tavrel
