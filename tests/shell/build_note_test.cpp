// The note an optimised test build shows in its version item.
#include "release/build_note.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::release {
namespace {

// An optimised build that trusts the test root or takes test-hook commands says so in its
// version item (and at start); a clean release and a debug build keep the plain text.
TEST(BuildNote, MarksOptimisedTestBuilds) {
  struct Case {
    BuildTraits build;
    std::string item;
  };
  const Case cases[] = {
      {{true, false, false}, "Sürüm 0.2.3"},
      {{false, true, true}, "Sürüm 0.2.3"},
      {{true, true, false}, "Sürüm 0.2.3 (test build: trusts the test root)"},
      {{true, false, true}, "Sürüm 0.2.3 (test build: takes test-hook commands)"},
      {{true, true, true},
       "Sürüm 0.2.3 (test build: trusts the test root, takes test-hook commands)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_item_text("0.2.3", c.build), c.item);
    EXPECT_EQ(test_build_note(c.build).has_value(), c.item != "Sürüm 0.2.3");
  }
}

}  // namespace
}  // namespace tavrel::release
