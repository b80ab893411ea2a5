#pragma once

// The decisions of a PDF print on a GDI printer: the job's settings as DEVMODE members, how
// many passes make the copies, when a page turns the device's orientation, the size of each
// page on the device and of its bitmap, and the renderer's error words.

#include <cstdint>
#include <optional>
#include <string>

#include "printing/printer.hpp"
#include "printing/windows/devmode.hpp"

namespace tavrel::printing::win {

inline constexpr std::int16_t kOrientPortrait = 1;
inline constexpr std::int16_t kOrientLandscape = 2;
inline constexpr int kMaxRenderDpi = 600;

// Millimetres to tenths of a millimetre, halves away from zero, clamped to a short.
std::int16_t tenths_of_mm(double mm);

// The job's copies, collation, paper, orientation, colour and sides over the driver's
// current settings; members the job leaves unset keep the driver's values.
DevModeFields apply_settings(DevModeFields driver, const PrintSettings& settings);

// After the driver merged the settings: one pass when it took the copy count, else one pass
// per copy with the device making a single copy each time, so the total is what was asked.
struct CopyPlan {
  std::uint32_t passes = 1;
  std::optional<std::int16_t> device_copies;  // set: the DEVMODE copy count to use instead
};
CopyPlan plan_copies(std::uint32_t requested, std::int16_t merged_copies);

// Landscape when wider than tall.
std::int16_t page_orientation(float width_pt, float height_pt);
// The orientation to switch the device to before this page, if it differs from the current.
std::optional<std::int16_t> orientation_change(std::int16_t current, float width_pt,
                                               float height_pt);

struct PageGeometry {
  std::int32_t dest_width = 0;  // device pixels
  std::int32_t dest_height = 0;
  int render_dpi = 0;
  int bitmap_width = 0;  // rendered pixels, at least 1
  int bitmap_height = 0;
  friend bool operator==(const PageGeometry&, const PageGeometry&) = default;
};
PageGeometry page_geometry(float width_pt, float height_pt, int dpi_x, int dpi_y);

// FPDF_GetLastError codes as words; unknown codes count as the general error.
std::string pdfium_error_text(unsigned long code);

}  // namespace tavrel::printing::win
