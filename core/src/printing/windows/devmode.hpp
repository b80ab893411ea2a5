#pragma once

// The DEVMODEW members the back end reads and writes, at their fixed offsets in the driver's
// buffer. The buffer itself stays the driver's (its private part follows the public one), so
// the portable code edits it in place; the Windows build checks the offsets against <wingdi.h>.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrel::printing::win {

using DevModeBuffer = std::vector<unsigned char>;

namespace devmode_offset {
inline constexpr std::size_t kFields = 72;
inline constexpr std::size_t kOrientation = 76;
inline constexpr std::size_t kPaperSize = 78;
inline constexpr std::size_t kPaperLength = 80;
inline constexpr std::size_t kPaperWidth = 82;
inline constexpr std::size_t kCopies = 86;
inline constexpr std::size_t kColor = 92;
inline constexpr std::size_t kDuplex = 94;
inline constexpr std::size_t kCollate = 100;
// Every member above lies before this; a smaller buffer is not a DEVMODEW.
inline constexpr std::size_t kMinimumSize = 102;
}  // namespace devmode_offset

inline constexpr std::uint32_t kDmOrientation = 0x1;
inline constexpr std::uint32_t kDmPaperSize = 0x2;
inline constexpr std::uint32_t kDmPaperLength = 0x4;
inline constexpr std::uint32_t kDmPaperWidth = 0x8;
inline constexpr std::uint32_t kDmCopies = 0x100;
inline constexpr std::uint32_t kDmColor = 0x800;
inline constexpr std::uint32_t kDmDuplex = 0x1000;
inline constexpr std::uint32_t kDmCollate = 0x8000;

// The members, as values.
struct DevModeFields {
  std::uint32_t fields = 0;
  std::int16_t orientation = 0;
  std::int16_t paper_size = 0;
  std::int16_t paper_length = 0;
  std::int16_t paper_width = 0;
  std::int16_t copies = 0;
  std::int16_t color = 0;
  std::int16_t duplex = 0;
  std::int16_t collate = 0;
  friend bool operator==(const DevModeFields&, const DevModeFields&) = default;
};

// Both need a buffer of at least kMinimumSize bytes.
DevModeFields read_devmode(const DevModeBuffer& buffer);
void write_devmode(DevModeBuffer& buffer, const DevModeFields& f);

}  // namespace tavrel::printing::win
