/*
 * Copies the DEVMODEW members between the driver's raw buffer and a plain struct. A caller reads
 * the fields, changes them and writes them back; bytes outside those members stay as the driver
 * left them.
 */
#include "printing/windows/devmode.hpp"

#include <cassert>
#include <cstring>

namespace tavrel::printing::win {

namespace {

template <class T>
T get(const DevModeBuffer& b, std::size_t at) {
  T v;
  // memcpy because a byte buffer promises no alignment for T and may not be read through a T
  // pointer.
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

template <class T>
void put(DevModeBuffer& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

}  // namespace

DevModeFields read_devmode(const DevModeBuffer& b) {
  assert(b.size() >= devmode_offset::kMinimumSize);
  namespace o = devmode_offset;
  // The values must follow the declaration order of DevModeFields, since the braces fill it by
  // position.
  return {get<std::uint32_t>(b, o::kFields),    get<std::int16_t>(b, o::kOrientation),
          get<std::int16_t>(b, o::kPaperSize),  get<std::int16_t>(b, o::kPaperLength),
          get<std::int16_t>(b, o::kPaperWidth), get<std::int16_t>(b, o::kCopies),
          get<std::int16_t>(b, o::kColor),      get<std::int16_t>(b, o::kDuplex),
          get<std::int16_t>(b, o::kCollate)};
}

void write_devmode(DevModeBuffer& b, const DevModeFields& f) {
  assert(b.size() >= devmode_offset::kMinimumSize);
  namespace o = devmode_offset;
  put(b, o::kFields, f.fields);
  put(b, o::kOrientation, f.orientation);
  put(b, o::kPaperSize, f.paper_size);
  put(b, o::kPaperLength, f.paper_length);
  put(b, o::kPaperWidth, f.paper_width);
  put(b, o::kCopies, f.copies);
  put(b, o::kColor, f.color);
  put(b, o::kDuplex, f.duplex);
  put(b, o::kCollate, f.collate);
}

}  // namespace tavrel::printing::win
