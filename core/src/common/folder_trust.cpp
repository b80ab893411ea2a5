/*
 * Reaches a folder by walking its path from "/" one part at a time and refusing at the first part
 * that fails its check. The entry function splits the path into a queue of steps, each with the
 * role it is judged by. A link's target goes to the front of that queue, so its parts pass the
 * same judgement before the walk goes on. The walk must enter the root first, because each step
 * looks its name up in the last folder held open.
 */
#include "common/folder_trust.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <system_error>
#include <vector>

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// As the kernel's own limit on links in one lookup.
constexpr int kMaxLinks = 40;

struct Step {
  std::string name;
  FolderRole role;
};

FolderPartFacts facts_of(const struct stat& st) {
  return {S_ISLNK(st.st_mode), S_ISDIR(st.st_mode), st.st_uid, st.st_gid, st.st_mode & 07777};
}

std::string os_text(int err) {
  return std::generic_category().message(err);
}

// Keeps a part directly below the root from being written as "//tmp".
std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The walk's state: the folders entered so far, each held open with its path's text, so that no
// part is looked up by path again once it has been judged.
class Walk {
 public:
  // The effective ids are taken because the kernel checks file access and assigns ownership by
  // them.
  Walk(const fs::path& dir, bool make)
      : dir_(dir.string()), make_(make), user_(::geteuid()), group_(::getegid()) {}

  // For /a/b this gives "folder /a/b: /a is not a folder" when /a fails, but "folder /a/b is not a
  // folder" when the last part does, so the path is not said twice.
  Failure<Error> refuse(const std::string& part, const std::string& reason) const {
    if (part == dir_) return Fail("folder " + dir_ + " " + reason);
    return Fail("folder " + dir_ + ": " + part + " " + reason);
  }

  // Also restarts the walk when a link's target is absolute, hence the clearing. The count of
  // links followed is kept, so a restart does not extend the limit.
  Status enter_root() {
    held_.clear();
    names_.clear();
    FileHandle root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!root.is_open() || ::fstat(root.fd(), &st) != 0) {
      return refuse("/", "cannot be opened: " + os_text(errno));
    }
    if (auto why = folder_part_refusal(facts_of(st), FolderRole::Way, user_, group_)) {
      return refuse("/", *why);
    }
    held_.push_back(std::move(root));
    names_.emplace_back("/");
    return {};
  }

  // Goes up by dropping the last descriptor, so the parent is the folder already judged. At "/" it
  // does nothing, as ".." of the root is the root.
  void leave() {
    if (held_.size() > 1) {
      held_.pop_back();
      names_.pop_back();
    }
  }

  // One part below the current folder: entered, or a link whose target's parts `todo` gets.
  Status step(const Step& step, std::deque<Step>& todo) {
    const int at = held_.back().fd();
    const std::string part = joined(names_.back(), step.name);
    const char* name = step.name.c_str();
    struct stat st {};
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !make_) return refuse(part, "cannot be read: " + os_text(errno));
      // EEXIST means someone else made the entry since the look above. It is accepted here only
      // because the next look fetches its facts and the usual judgement follows.
      if (::mkdirat(at, name, 0700) != 0 && errno != EEXIST) {
        return refuse(part, "cannot be made: " + os_text(errno));
      }
      if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return refuse(part, "cannot be read: " + os_text(errno));
      }
    }
    if (auto why = folder_part_refusal(facts_of(st), step.role, user_, group_)) {
      return refuse(part, *why);
    }
    // The walk stays in the folder that holds the link, which is where a relative target starts.
    // Only a link on the way gets here: for an own folder the judgement above has refused it.
    if (S_ISLNK(st.st_mode)) return follow(at, part, name, todo);
    // An own folder is opened for reading, so that its mode can be set through it.
    const int flags =
        O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | (step.role == FolderRole::Own ? O_RDONLY : O_PATH);
    // O_NOFOLLOW makes the open fail if a link has taken the folder's place since the first look.
    FileHandle next(::openat(at, name, flags));
    if (!next.is_open()) return refuse(part, "cannot be opened: " + os_text(errno));
    // What was opened is judged again: it may not be what the first look saw.
    if (::fstat(next.fd(), &st) != 0) return refuse(part, "cannot be read: " + os_text(errno));
    if (auto why = folder_part_refusal(facts_of(st), step.role, user_, group_)) {
      return refuse(part, *why);
    }
    // The comparison covers the set-id and sticky bits too, so 02700 is also reset to 0700.
    if (step.role == FolderRole::Own && make_ && (st.st_mode & 07777) != 0700 &&
        ::fchmod(next.fd(), 0700) != 0) {
      return refuse(part, "cannot be made 0700: " + os_text(errno));
    }
    held_.push_back(std::move(next));
    names_.push_back(part);
    return {};
  }

  // Opens "." of the last folder held, since that descriptor may be O_PATH, which cannot be read
  // from. No name is looked up anew, so it is the folder that was judged.
  Result<FileHandle> result() const {
    FileHandle out(::openat(held_.back().fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out.is_open()) return refuse(names_.back(), "cannot be opened: " + os_text(errno));
    return out;
  }

 private:
  Status follow(int at, const std::string& part, const char* name, std::deque<Step>& todo) {
    if (++links_ > kMaxLinks) return refuse(part, "leads through too many links");
    std::vector<char> buf(PATH_MAX);
    const ssize_t n = ::readlinkat(at, name, buf.data(), buf.size());
    if (n < 0) return refuse(part, "cannot be read as a link: " + os_text(errno));
    // readlinkat cuts a long target without an error, so a completely filled buffer may hold only
    // part of it and is refused.
    if (static_cast<std::size_t>(n) >= buf.size()) return refuse(part, "is a link too long");
    const fs::path target(std::string(buf.data(), static_cast<std::size_t>(n)));
    std::vector<Step> steps;
    for (const fs::path& p : target.relative_path()) {
      if (!p.empty()) steps.push_back({p.string(), FolderRole::Way});
    }
    // With "z" still to do, a link to "b/c" makes the queue b, c, z: the target is walked before
    // what followed the link.
    todo.insert(todo.begin(), steps.begin(), steps.end());
    if (target.is_absolute()) return enter_root();
    return {};
  }

  std::string dir_;
  bool make_;
  unsigned user_;
  unsigned group_;
  // Counted over the whole walk, so links that lead to each other end in a refusal at the 41st.
  int links_ = 0;
  // Grows and shrinks together with names_: the same index is the same folder, and index 0 is "/".
  // The names serve the error texts only.
  std::vector<FileHandle> held_;
  std::vector<std::string> names_;
};

}  // namespace

std::optional<std::string> folder_part_refusal(const FolderPartFacts& part, FolderRole role,
                                               unsigned user, unsigned primary_group) {
  if (role == FolderRole::Own) {
    if (part.is_link) return "is a symbolic link, not a folder of its own";
    if (!part.is_folder) return "is not a folder";
    if (part.owner != user) return "belongs to another user";
    return std::nullopt;
  }
  if (part.owner != user && part.owner != 0) {
    return part.is_link ? "is a link of another user" : "belongs to another user";
  }
  // Must come before the mode checks: Linux reports links as 0777, which would be refused as
  // writable by others.
  if (part.is_link) return std::nullopt;
  if (!part.is_folder) return "is not a folder";
  // In root's sticky folder (/tmp) others may add entries but not rename or remove ours.
  const bool sticky_of_root = part.owner == 0 && (part.mode & S_ISVTX) != 0;
  // Root's /tmp with mode 1777 passes, while 0777 is refused, and so is a 1777 folder of the
  // user's own.
  if ((part.mode & S_IWOTH) != 0 && !sticky_of_root) return "is writable by other users";
  if ((part.mode & S_IWGRP) != 0 && !sticky_of_root && part.group != primary_group) {
    return "is writable by its group, which is not the user's own";
  }
  return std::nullopt;
}

Result<FileHandle> open_trusted_folder(const fs::path& dir, std::size_t own_parts, bool make) {
  Walk walk(dir, make);
  if (!dir.is_absolute()) return walk.refuse(dir.string(), "is not an absolute path");
  std::vector<std::string> given;
  for (const fs::path& p : dir.relative_path()) {
    if (!p.empty()) given.push_back(p.string());
  }
  // Without this limit the unsigned subtraction below would wrap, and no part would count as an
  // own folder.
  if (own_parts > given.size()) own_parts = given.size();
  std::deque<Step> todo;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // With four parts and own_parts 2, the parts at index 2 and 3 are own folders.
    const bool own = i >= given.size() - own_parts;
    // The loop below handles these two names without judging them, so an own folder so named would
    // escape its check.
    if (own && (given[i] == "." || given[i] == "..")) {
      return walk.refuse(dir.string(), "does not end in a folder's name");
    }
    todo.push_back({given[i], own ? FolderRole::Own : FolderRole::Way});
  }
  if (Status root = walk.enter_root(); !root) return Fail(root.error());
  while (!todo.empty()) {
    const Step next = std::move(todo.front());
    todo.pop_front();
    if (next.name == ".") continue;
    if (next.name == "..") {
      walk.leave();
      continue;
    }
    if (Status entered = walk.step(next, todo); !entered) return Fail(entered.error());
  }
  return walk.result();
}

// The handle is closed on return; the caller learns only whether the walk succeeded.
Status ensure_owned_private_dir(const fs::path& dir, std::size_t own_parts) {
  auto folder = open_trusted_folder(dir, own_parts, true);
  if (!folder) return Fail(folder.error());
  return {};
}

}  // namespace tavrel
