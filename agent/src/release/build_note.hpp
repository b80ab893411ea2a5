#pragma once

// A build made for tests can carry what no user's program may: trust in the test root, whose
// private key lies in the source tree, and the test-hook socket that takes commands. An
// optimised build with either (the benchmarks', say) says so at start and in the tray's version
// item, so that it is never taken for a release.

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::release {

struct BuildTraits {
  bool optimised = false;  // Release or MinSizeRel
  bool test_root = false;
  bool test_hooks = false;
};

// This program's build, fixed when it was configured.
BuildTraits this_build();

// "test build: trusts the test root, takes test-hook commands" (or one of the two); none for a
// build without either, and for a debug build, which is never handed out.
std::optional<std::string> test_build_note(const BuildTraits& build);

// The version item's text: translate_with("Sürüm {version}"), then the note in brackets.
std::string version_item_text(std::string_view version, const BuildTraits& build = this_build());

}  // namespace tavrel::release
