/*
 * Screens a device token, raw or read from JSON, byte by byte.
 */
#include "api/device_token.hpp"

#include <algorithm>

#include "json/record.hpp"

namespace tavrel::api {

bool is_header_safe_token(std::string_view token) {
  // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above '~').
  return std::all_of(token.begin(), token.end(), [](char c) { return c >= '!' && c <= '~'; });
}

Result<std::string> read_device_token(const json::Json& value) {
  auto text = json::Reader<std::string>::read(value);
  if (!text) return text;
  if (!is_header_safe_token(*text)) return Fail("invalid value: " + std::string(kBadTokenText));
  return text;
}

}  // namespace tavrel::api
