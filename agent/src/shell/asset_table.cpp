/*
 * Gives access to files linked into the program, in two forms. Packed files stay compressed in an
 * AssetTable, which maps keys to byte spans and decodes a fresh copy on each get; packed_raw
 * instead returns views straight onto the linked bytes. packed_assets builds the one shared table
 * on first use from the arrays in packed, and hashes_for joins the hashes shared by all pages with
 * a page's own.
 */
#include "shell/asset_table.hpp"

#include <brotli/decode.h>

#include <memory>

#include "shell/packed_data.hpp"

// The files compiled in as they are (agent/src/shell/CMakeLists.txt, cmake/Embed.cmake).
extern "C" const char tavrel_tray_normal_png_begin[];
extern "C" const char tavrel_tray_normal_png_end[];
extern "C" const char tavrel_tray_alert_png_begin[];
extern "C" const char tavrel_tray_alert_png_end[];
extern "C" const char tavrel_bridge_js_begin[];
extern "C" const char tavrel_bridge_js_end[];

namespace tavrel::shell {

// The spans are borrowed, not copied, so the bytes they point to must outlive the table.
AssetTable::AssetTable(std::map<std::string, std::span<const unsigned char>, std::less<>> files,
                       std::vector<PolicyHash> policy_hashes,
                       std::map<std::string, std::vector<PolicyHash>, std::less<>> page_hashes)
    : files_(std::move(files)),
      policy_hashes_(std::move(policy_hashes)),
      page_hashes_(std::move(page_hashes)) {}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  auto it = files_.find(key);
  if (it == files_.end()) return std::nullopt;
  return brotli_decode(it->second);
}

// A page key that is not listed still gets the shared hashes.
std::vector<PolicyHash> AssetTable::hashes_for(std::string_view page_key) const {
  std::vector<PolicyHash> out = policy_hashes_;
  if (auto it = page_hashes_.find(page_key); it != page_hashes_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::optional<std::string> brotli_decode(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  const uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  char buffer[16384];
  // Each round offers the whole buffer again, so the output may be larger than 16384 bytes. The
  // decoder itself moves next_in and avail_in forward, so the next round carries on where the
  // input stopped.
  for (;;) {
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buffer);
    std::size_t avail_out = sizeof buffer;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    // avail_out is now the space left over: with 6384 bytes left, 10000 were written and are
    // appended.
    out.append(buffer, sizeof buffer - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean it is not one complete stream.
      if (avail_in != 0) return std::nullopt;
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or input ended before the stream did
  }
}

const AssetTable& packed_assets() {
  static const AssetTable table = [] {
    std::map<std::string, std::span<const unsigned char>, std::less<>> files;
    for (std::size_t i = 0; i < packed::kFileCount; ++i) {
      // emplace keeps the first entry if a key comes twice.
      files.emplace(packed::kFiles[i].key, packed::kFiles[i].bytes);
    }
    std::vector<PolicyHash> hashes;
    // This list and kPages end with a null pointer instead of carrying a count.
    for (const char* const* h = packed::kScriptHashes; *h; ++h) {
      hashes.push_back({HashKind::Script, *h});
    }
    // The pages have no inline script or style element, so their own lists are empty.
    std::map<std::string, std::vector<PolicyHash>, std::less<>> pages;
    for (const char* const* p = packed::kPages; *p; ++p)
      pages.emplace(*p, std::vector<PolicyHash>{});
    return AssetTable(std::move(files), std::move(hashes), std::move(pages));
  }();
  return table;
}

std::string_view packed_raw(std::string_view name) {
  struct Raw {
    std::string_view name;
    const char* begin;
    const char* end;
  };
  static constexpr Raw kRaw[] = {
      {"tray-normal.png", tavrel_tray_normal_png_begin, tavrel_tray_normal_png_end},
      {"tray-alert.png", tavrel_tray_alert_png_begin, tavrel_tray_alert_png_end},
      {"bridge.js", tavrel_bridge_js_begin, tavrel_bridge_js_end},
  };
  for (const Raw& raw : kRaw) {
    // The length is the distance between the two linked symbols, so zero bytes inside a PNG do not
    // cut the view short.
    if (raw.name == name) return {raw.begin, static_cast<std::size_t>(raw.end - raw.begin)};
  }
  return {};
}

}  // namespace tavrel::shell
