/*
 * Works out the numbers a Windows print needs: the DEVMODEW fields for the requested settings, the
 * copy plan, each page's orientation and its size in pixels. Settings are laid over fields the
 * caller already holds, and a field changed here gets its bit in the mask. Results are plain
 * values, so nothing is sent to a device from here.
 */
#include "printing/windows/page_setup.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace tavrel::printing::win {

namespace {

struct NamedPaper {
  std::string_view name;
  std::int16_t dm_paper;
};

// Case-sensitive names the phone app sends for the sizes every driver knows.
constexpr NamedPaper kNamedPapers[] = {
    {"A4", 9}, {"A3", 8}, {"A5", 11}, {"Legal", 5}, {"Letter", 1},
};

std::int32_t round_to_int32(double v) {
  double r = std::round(v);  // halves away from zero
  // Written as a negated comparison so that NaN lands here too. Casting NaN or an out-of-range
  // double to an integer is undefined behaviour.
  if (!(r >= std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

}  // namespace

// 215.9 mm gives 2159. Values beyond 16 bits are clamped, so 5000 mm gives 32767 instead of
// wrapping, and NaN gives the minimum.
std::int16_t tenths_of_mm(double mm) {
  double r = std::round(mm * 10.0);
  if (!(r >= -32768.0)) return -32768;
  if (r > 32767.0) return 32767;
  return static_cast<std::int16_t>(r);
}

DevModeFields apply_settings(DevModeFields dm, const PrintSettings& s) {
  dm.copies = static_cast<std::int16_t>(std::min<std::uint32_t>(s.copies, 32767));
  dm.collate = 1;
  dm.fields |= kDmCopies | kDmCollate;

  if (s.paper) {
    const PaperSpec& p = *s.paper;
    const NamedPaper* named = nullptr;
    for (const auto& np : kNamedPapers) {
      if (p.name && *p.name == np.name) named = &np;
    }
    if (named) {
      dm.paper_size = named->dm_paper;
      dm.fields |= kDmPaperSize;
    } else {
      dm.paper_size = 0;
      // The shorter side is always the width, and the orientation below carries the turn: 297 x
      // 210 mm becomes width 2100, length 2970 and landscape.
      dm.paper_width = tenths_of_mm(std::min(p.width_mm, p.height_mm));
      dm.paper_length = tenths_of_mm(std::max(p.width_mm, p.height_mm));
      dm.fields |= kDmPaperWidth | kDmPaperLength;
    }
    dm.orientation = p.height_mm < p.width_mm ? kOrientLandscape : kOrientPortrait;
    dm.fields |= kDmOrientation;
  }

  switch (s.color) {
    case ColorMode::Color:
      dm.color = 2;
      dm.fields |= kDmColor;
      break;
    case ColorMode::Mono:
      dm.color = 1;
      dm.fields |= kDmColor;
      break;
    // Unset touches neither the value nor its mask bit, so what the caller passed in stays.
    case ColorMode::Unset:
      break;
  }
  switch (s.duplex) {
    case DuplexMode::OneSided:
      dm.duplex = 1;
      dm.fields |= kDmDuplex;
      break;
    case DuplexMode::TwoSidedLong:
      dm.duplex = 2;
      dm.fields |= kDmDuplex;
      break;
    case DuplexMode::TwoSidedShort:
      dm.duplex = 3;
      dm.fields |= kDmDuplex;
      break;
    case DuplexMode::Unset:
      break;
  }
  return dm;
}

CopyPlan plan_copies(std::uint32_t requested, std::int16_t merged_copies) {
  // Compared as signed 64-bit, because a negative merged_copies would otherwise turn into a huge
  // unsigned number. A request for 5 with 1 merged gives 5 and the value 1; with 5 merged it gives
  // 1 and no value.
  if (static_cast<std::int64_t>(requested) > merged_copies) {
    return {requested, std::int16_t{1}};
  }
  return {1, std::nullopt};
}

std::int16_t page_orientation(float width_pt, float height_pt) {
  return width_pt > height_pt ? kOrientLandscape : kOrientPortrait;
}

std::optional<std::int16_t> orientation_change(std::int16_t current, float width_pt,
                                               float height_pt) {
  std::int16_t wanted = page_orientation(width_pt, height_pt);
  if (wanted == current) return std::nullopt;
  return wanted;
}

// Points are 1/72 inch, so a 595 pt width at 600 dpi gives a dest_width of 4958. The bitmap uses
// one capped resolution, taken from dpi_x, for both sides, so its pixels stay square even where
// the device's two resolutions differ. Each bitmap side is at least 1, even for an empty page.
PageGeometry page_geometry(float width_pt, float height_pt, int dpi_x, int dpi_y) {
  PageGeometry g;
  double w = width_pt, h = height_pt;
  g.dest_width = round_to_int32(w / 72.0 * dpi_x);
  g.dest_height = round_to_int32(h / 72.0 * dpi_y);
  g.render_dpi = std::min(dpi_x, kMaxRenderDpi);
  g.bitmap_width = std::max(1, round_to_int32(w / 72.0 * g.render_dpi));
  g.bitmap_height = std::max(1, round_to_int32(h / 72.0 * g.render_dpi));
  return g;
}

std::string pdfium_error_text(unsigned long code) {
  switch (code) {
    case 2:
      return "file error (2)";
    case 3:
      return "format error (3)";
    case 4:
      return "password error (4)";
    case 5:
      return "security error (5)";
    case 6:
      return "page error (6)";
    // Any code outside 2 to 6 gets this text, so the 1 in it is not necessarily the code passed
    // in.
    default:
      return "general error (1)";
  }
}

}  // namespace tavrel::printing::win
