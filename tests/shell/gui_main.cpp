// The desktop suite's entry: GTK needs its display before any widget exists.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run this suite through run_gui.sh\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
