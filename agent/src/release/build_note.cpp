/*
 * Describes a build from its compile-time switches and puts the resulting note, if there is one,
 * after the translated version text.
 */
#include "release/build_note.hpp"

#include "i18n/translate.hpp"

namespace tavrel::release {

BuildTraits this_build() {
  return {TAVREL_BUILD_OPTIMISED != 0, TAVREL_BUILD_TEST_ROOT != 0, TAVREL_BUILD_TEST_HOOKS != 0};
}

std::optional<std::string> test_build_note(const BuildTraits& build) {
  if (!build.optimised || (!build.test_root && !build.test_hooks)) return std::nullopt;
  std::string note = "test build: ";
  if (build.test_root) note += "trusts the test root";
  // The comma appears only between two parts; with hooks alone the note reads "test build: takes
  // test-hook commands".
  if (build.test_root && build.test_hooks) note += ", ";
  if (build.test_hooks) note += "takes test-hook commands";
  return note;
}

std::string version_item_text(std::string_view version, const BuildTraits& build) {
  std::string text = i18n::translate_with("Sürüm {version}", {{"version", std::string(version)}});
  if (auto note = test_build_note(build)) text += " (" + *note + ")";
  return text;
}

}  // namespace tavrel::release
