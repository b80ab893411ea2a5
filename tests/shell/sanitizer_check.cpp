/*
 * Fails the running test, without ending it, if the given output holds a sanitizer report, and
 * quotes it.
 */
#include <gtest/gtest.h>

#include "gui_support.hpp"
#include "sanitizer_report.hpp"

namespace tavrel::test {

void expect_no_sanitizer_report(const std::string& output, const std::string& who) {
  if (auto report = sanitizer_report(output)) {
    ADD_FAILURE() << who << "'s output holds a sanitizer report:\n" << *report;
  }
}

}  // namespace tavrel::test
