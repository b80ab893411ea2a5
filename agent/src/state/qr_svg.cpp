/*
 * Encodes text as a QR symbol and writes it out as SVG markup. The encoder picks the version, the
 * version fixes the module size in whole pixels, and the drawing loop places each dark module with
 * that size. Both size helpers count the quiet zone, so the image side and the module offsets
 * agree.
 */
#include "state/qr_svg.hpp"

#include <cstdint>
#include <optional>
#include <qrcodegen.hpp>
#include <stdexcept>
#include <vector>

namespace tavrel::agent {

namespace {

constexpr int kQuietZone = 4;
constexpr int kMinImagePixels = 220;

int symbol_modules(int version) {
  return 17 + 4 * version;
}

std::vector<qrcodegen::QrSegment> segments_of(std::string_view text) {
  // The library's C-string entry would stop at an embedded NUL; such text goes as raw bytes.
  if (text.find('\0') == std::string_view::npos) {
    // Picks a denser numeric or alphanumeric mode when the whole text allows it, and bytes
    // otherwise.
    return qrcodegen::QrSegment::makeSegments(std::string(text).c_str());
  }
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return {qrcodegen::QrSegment::makeBytes(bytes)};
}

}  // namespace

int qr_module_pixels(int version) {
  const int width = symbol_modules(version) + 2 * kQuietZone;
  // Division rounded up: version 1 is 21 modules, 29 with the quiet zone, so 248 / 29 gives 8
  // pixels and a 232-pixel image; rounding down would give 7 and only 203.
  const int u = (kMinImagePixels + width - 1) / width;
  return u < 1 ? 1 : u;
}

int qr_image_pixels(int version) {
  return qr_module_pixels(version) * (symbol_modules(version) + 2 * kQuietZone);
}

Result<std::string> render_qr_svg(std::string_view text) {
  std::optional<qrcodegen::QrCode> qr;
  try {
    qr.emplace(qrcodegen::QrCode::encodeSegments(segments_of(text), qrcodegen::QrCode::Ecc::MEDIUM,
                                                 qrcodegen::QrCode::MIN_VERSION,
                                                 qrcodegen::QrCode::MAX_VERSION, -1,
                                                 /*boostEcl=*/false));
  } catch (const qrcodegen::data_too_long&) {
    return Fail("data too long");
  } catch (const std::length_error&) {
    // A segment longer than the format can count is too long as well.
    return Fail("data too long");
  }

  const int u = qr_module_pixels(qr->getVersion());
  const std::string s = std::to_string(qr_image_pixels(qr->getVersion()));
  const std::string us = std::to_string(u);

  std::string svg;
  svg.reserve(std::size_t{64} * 1024);
  svg += R"(<?xml version="1.0" standalone="yes"?>)";
  svg += R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + s + R"(" height=")" +
         s + R"(" viewBox="0 0 )" + s + " " + s + R"(" shape-rendering="crispEdges">)";
  svg += R"(<rect x="0" y="0" width=")" + s + R"(" height=")" + s + R"(" fill="#fff"/>)";
  svg += R"(<path fill="#000" d=")";
  const int size = qr->getSize();
  for (int row = 0; row < size; ++row) {
    for (int col = 0; col < size; ++col) {
      // Light modules need no drawing, since the white background shows through. The library takes
      // the column first.
      if (!qr->getModule(col, row)) continue;
      // The offset by the quiet zone keeps the border white. In version 1 the top left module
      // becomes "M32 32h8v8H32V32": right, down, then back to the starting x and y.
      const std::string x = std::to_string((col + kQuietZone) * u);
      const std::string y = std::to_string((row + kQuietZone) * u);
      // NOLINTNEXTLINE(performance-inefficient-string-concatenation): one QR code per pairing
      svg += 'M' + x + ' ' + y + 'h' + us + 'v' + us + 'H' + x + 'V' + y;
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

}  // namespace tavrel::agent
