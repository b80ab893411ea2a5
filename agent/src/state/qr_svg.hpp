#pragma once

// The QR code shown beside a QR pairing's code: encoded from the service's text and drawn as
// one self-contained SVG document, so the page can insert it as markup.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavrel::agent {

// Pixels per module for a symbol of `version` (1..40): max(1, ceil(220 / (N + 8))), N being the
// symbol's width in modules, so the image is never smaller than 220 pixels.
int qr_module_pixels(int version);
// The image's side in pixels: module pixels times the width with its 4-module quiet zone.
int qr_image_pixels(int version);

// The SVG of `text`'s UTF-8 bytes at error correction level M, in the smallest version that
// holds them (the level is never raised), mask by the standard's penalty rule. The only failure
// is "data too long".
Result<std::string> render_qr_svg(std::string_view text);

}  // namespace tavrel::agent
