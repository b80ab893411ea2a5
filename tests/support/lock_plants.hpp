#pragma once

// What may stand at a lock file's path in place of the file, each with the end of the refusal it
// brings ("lock file <path> <reason>"): a start that took any of them for a lock would run
// without one.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace tavrel::test {

struct LockPlant {
  const char* what;
  void (*make)(const std::filesystem::path& lock);
  const char* reason;
};

inline constexpr LockPlant kFolderAtLock{
    "a folder", [](const std::filesystem::path& lock) { std::filesystem::create_directory(lock); },
    "is a folder"};

// The link points to "a-file" beside the lock, made here.
inline constexpr LockPlant kLinkAtLock{"a link to a file",
                                       [](const std::filesystem::path& lock) {
                                         const auto file = lock.parent_path() / "a-file";
                                         std::ofstream(file) << "";
                                         std::filesystem::create_symlink(file, lock);
                                       },
                                       "is a symbolic link"};

// The link points to "none" beside the lock, which is never made.
inline constexpr LockPlant kDanglingLinkAtLock{"a link to nothing",
                                               [](const std::filesystem::path& lock) {
                                                 std::filesystem::create_symlink(
                                                     lock.parent_path() / "none", lock);
                                               },
                                               "is a symbolic link"};

inline constexpr LockPlant kFifoAtLock{
    "a FIFO", [](const std::filesystem::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
    "is not a regular file"};

}  // namespace tavrel::test
