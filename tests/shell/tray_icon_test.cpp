// The two tray pictures as compiled in, pixel by pixel: a 44 x 44 RGBA printer seen from the
// front on a clear background, black in the normal picture and red (220, 38, 38) in the alert one.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shell/asset_table.hpp"

namespace tavrel::shell {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

struct Box {
  int x0, y0, x1, y1;  // inclusive
  bool holds(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

// The printer: the outline of a sheet above (2 px, its lower edge hidden in the body), the solid
// body with two 3 x 3 holes, the outline of a sheet below (2 px, coming out of the body).
bool drawn(int x, int y) {
  const Box sheet_above{12, 4, 31, 13}, above_inside{14, 6, 29, 13};
  const Box body{4, 14, 39, 29}, hole_a{30, 18, 32, 20}, hole_b{34, 18, 36, 20};
  const Box sheet_below{12, 30, 31, 40}, below_inside{14, 30, 29, 38};
  if (body.holds(x, y)) return !hole_a.holds(x, y) && !hole_b.holds(x, y);
  if (sheet_above.holds(x, y)) return !above_inside.holds(x, y);
  if (sheet_below.holds(x, y)) return !below_inside.holds(x, y);
  return false;
}

using PixbufPtr = std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)>;

PixbufPtr decode(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return PixbufPtr(pixbuf, &g_object_unref);
}

void expect_picture(const char* name, Rgb colour) {
  SCOPED_TRACE(name);
  const std::string_view png = packed_raw(name);
  ASSERT_GT(png.size(), 33u);
  // IHDR: 8 bits per channel, colour type 6 (RGBA), not interlaced.
  EXPECT_EQ(static_cast<unsigned char>(png[24]), 8);
  EXPECT_EQ(static_cast<unsigned char>(png[25]), 6);
  EXPECT_EQ(static_cast<unsigned char>(png[28]), 0);

  PixbufPtr pixbuf = decode(png);
  ASSERT_TRUE(pixbuf);
  ASSERT_EQ(gdk_pixbuf_get_width(pixbuf.get()), 44);
  ASSERT_EQ(gdk_pixbuf_get_height(pixbuf.get()), 44);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf.get()), 4);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  int wrong = 0;
  for (int y = 0; y < 44; ++y) {
    for (int x = 0; x < 44; ++x) {
      const guchar* p = pixels + y * stride + x * 4;
      const bool ok = drawn(x, y)
                          ? p[0] == colour.r && p[1] == colour.g && p[2] == colour.b && p[3] == 255
                          : p[3] == 0;
      if (!ok && ++wrong <= 5) {
        ADD_FAILURE() << "pixel " << x << "," << y << " is " << int(p[0]) << "," << int(p[1]) << ","
                      << int(p[2]) << "," << int(p[3]) << (drawn(x, y) ? ", drawn" : ", clear");
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(TrayPictures, PrinterInOpaqueBlackAndRed) {
  // The shape itself: the holes lie inside the body and are clear, the sheets are outlines.
  EXPECT_FALSE(drawn(31, 19));
  EXPECT_TRUE(drawn(29, 19) && drawn(33, 19) && drawn(31, 17) && drawn(31, 21));
  EXPECT_FALSE(drawn(20, 8));
  EXPECT_FALSE(drawn(20, 34));
  EXPECT_FALSE(drawn(0, 0));
  expect_picture("tray-normal.png", {0, 0, 0});
  expect_picture("tray-alert.png", {220, 38, 38});
}

}  // namespace
}  // namespace tavrel::shell
