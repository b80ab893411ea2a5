/*
 * Looks up each byte's high, then low, four bits in a digit table, so 10 gives "0a".
 */
#include "common/hex.hpp"

namespace tavrel {

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace tavrel
