#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "shell/gtk/memory_release.hpp"

namespace tavrel::shell {

namespace {

constexpr std::uint64_t kPresent = 1ull << 63;
constexpr std::uint64_t kFilePage = 1ull << 61;  // a page of the file, not a private copy

void drop(std::uintptr_t from, std::uintptr_t to) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): page bounds are reckoned as integers
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// In a private file mapping a page is either the file's own (it comes back from the file when
// touched again) or a private copy (relocated data, for one), which must stay: only runs of the
// file's own pages, as the page map shows them, are let go.
void drop_file_pages(int pagemap, std::uintptr_t start, std::uintptr_t end) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::uint64_t entries[512];
  std::uintptr_t run = 0;  // start of the current run of droppable pages, 0 when none
  for (std::uintptr_t at = start; at < end;) {
    const std::size_t count = std::min<std::size_t>(512, (end - at) / page);
    const ssize_t got = ::pread(pagemap, entries, count * sizeof entries[0],
                                static_cast<off_t>(at / page * sizeof entries[0]));
    if (got <= 0) break;
    const std::size_t n = static_cast<std::size_t>(got) / sizeof entries[0];
    for (std::size_t i = 0; i < n; ++i, at += page) {
      const bool own = (entries[i] & kPresent) && (entries[i] & kFilePage);
      if (own && run == 0) run = at;
      if (!own && run != 0) {
        drop(run, at);
        run = 0;
      }
    }
    if (n < count) break;
  }
  if (run != 0) drop(run, end);
}

void release_file_pages() {
  // Without the page map a private copy cannot be told from the file's own page: nothing goes.
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int lines = 0;
  while (std::getline(maps, line) && ++lines < 100000) {
    unsigned long long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) != 3) continue;
    const auto path = line.find('/');
    // Read-only private mappings of files only; never anything written or shared.
    if (path == std::string::npos || perms[1] == 'w' || perms[3] != 'p') continue;
    if (line.find("(deleted)") != std::string::npos) continue;
    drop_file_pages(pagemap, static_cast<std::uintptr_t>(start), static_cast<std::uintptr_t>(end));
  }
  ::close(pagemap);
}

}  // namespace

void release_unused_memory() {
  malloc_trim(0);
  // Off the main thread: reading the map and walking the pages takes a few milliseconds.
  std::thread(release_file_pages).detach();
}

}  // namespace tavrel::shell
