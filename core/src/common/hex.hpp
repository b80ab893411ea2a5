#pragma once

#include <span>
#include <string>

namespace tavrel {

// The bytes as lower-case hexadecimal, two digits a byte, most significant digit first.
std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace tavrel
