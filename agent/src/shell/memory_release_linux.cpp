#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "shell/memory_release.hpp"

namespace tavrel::shell {

namespace {

// Pages of read-only file mappings are asked out of this process; the kernel keeps every
// page's content (anonymous copies, such as relocated data, stay where they are) and only drops
// this process's hold on what it can read back from the file.
void page_out_file_mappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int lines = 0;
  while (std::getline(maps, line) && ++lines < 100000) {
    unsigned long long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) != 3) continue;
    const auto path = line.find('/');
    if (path == std::string::npos || perms[1] == 'w' || perms[3] != 'p') continue;
    (void)::madvise(reinterpret_cast<void*>(static_cast<std::uintptr_t>(start)),
                    static_cast<std::size_t>(end - start), MADV_PAGEOUT);
  }
}

}  // namespace

void release_unused_memory() {
  malloc_trim(0);
  // Off the main thread: reading the map and walking the pages takes a few milliseconds.
  std::thread(page_out_file_mappings).detach();
}

}  // namespace tavrel::shell
