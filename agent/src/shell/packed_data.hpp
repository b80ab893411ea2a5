#pragma once

// The static data that the build step writes from the ui folder (see tools/pack_ui.cpp).

#include <cstddef>
#include <span>

namespace tavrel::shell::packed {

struct PackedFile {
  const char* key;
  std::span<const unsigned char> bytes;
};

// Interface files: key ("/app.js") and its Brotli stream.
extern const PackedFile kFiles[];
extern const std::size_t kFileCount;
// The hash sources of the folder's scripts, and the keys of its pages; each ends with nullptr.
extern const char* const kScriptHashes[];
extern const char* const kPages[];

}  // namespace tavrel::shell::packed
