// The switches the program starts with.
#include "shell/start_flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::shell {
namespace {

// Runs has_hidden_flag over a table of argument lists and expects true only where one element is
// exactly --hidden, at whatever position, the first included.
TEST(StartFlags, HiddenSwitch) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  };
  const Case cases[] = {
      {{"tavrel-agent"}, false},
      {{"tavrel-agent", "--hidden"}, true},
      {{"tavrel-agent", "x", "--hidden", "y"}, true},
      {{"--hidden"}, true},
      {{"tavrel-agent", "--Hidden"}, false},
      {{"tavrel-agent", "-hidden"}, false},
      {{"tavrel-agent", "---hidden"}, false},
      {{"tavrel-agent", "--hidden=1"}, false},
      {{"tavrel-agent", "--hidden "}, false},
      {{"tavrel-agent", "hidden"}, false},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    // The pointers borrow the strings of the case, which outlive argv; no null pointer ends the
    // list, unlike main's argv.
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(has_hidden_flag(argv), c.hidden) << c.args.back();
  }
}

}  // namespace
}  // namespace tavrel::shell
