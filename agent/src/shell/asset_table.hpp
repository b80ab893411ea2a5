#pragma once

// The embedded interface files: each one Brotli stream under its key, plus the hash sources that
// the page's content security policy needs. Immutable; unpacked anew on every request.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::shell {

enum class HashKind { Script, Style };

struct PolicyHash {
  HashKind kind;
  std::string source;  // "'sha256-<base64>'"
};

class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::map<std::string, std::span<const unsigned char>, std::less<>> files,
             std::vector<PolicyHash> policy_hashes,
             std::map<std::string, std::vector<PolicyHash>, std::less<>> page_hashes);

  // The file's bytes; none when the key is absent or its stream does not unpack.
  std::optional<std::string> get(std::string_view key) const;
  // policy_hashes followed by the page's own list.
  std::vector<PolicyHash> hashes_for(std::string_view page_key) const;

  const std::map<std::string, std::span<const unsigned char>, std::less<>>& files() const {
    return files_;
  }

 private:
  std::map<std::string, std::span<const unsigned char>, std::less<>> files_;
  std::vector<PolicyHash> policy_hashes_;
  std::map<std::string, std::vector<PolicyHash>, std::less<>> page_hashes_;
};

// The table that the build packed from the ui folder.
const AssetTable& packed_assets();

// A file compiled in as it is ("tray-normal.png", "bridge.js"); empty when there is none.
std::string_view packed_raw(std::string_view name);

// Unpacks one complete Brotli stream; none when it is damaged or truncated.
std::optional<std::string> brotli_decode(std::span<const unsigned char> stream);

}  // namespace tavrel::shell
