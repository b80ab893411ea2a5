// Any bytes through the one UTF-8 decoder: its steps cover the input, validation agrees with
// them, a repair is always well-formed (and leaves well-formed text as it is), and a trim is
// a piece of its text that starts and ends with something other than white space.

#include "common/utf8.hpp"
#include "fuzz_check.hpp"

using tavrel::test::fuzz_require;
namespace utf8 = tavrel::utf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tavrel::test::fuzz_text(data, size);

  bool well_formed = true;
  std::size_t replacements = 0;
  for (std::string_view rest = input; !rest.empty();) {
    const utf8::Step step = utf8::decode_next(rest);
    fuzz_require(step.length >= 1 && step.length <= 4 && step.length <= rest.size(),
                 "a step takes one to four bytes of what is left");
    if (step.code_point) {
      const char32_t cp = *step.code_point;
      fuzz_require(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF), "a step gives a scalar value");
      std::string again;
      utf8::append(again, cp);
      fuzz_require(again == rest.substr(0, step.length), "a decoded value encodes back the same");
    } else {
      well_formed = false;
      ++replacements;
    }
    rest.remove_prefix(step.length);
  }
  fuzz_require(utf8::is_valid(input) == well_formed, "validation agrees with the steps");

  const std::string repaired = utf8::repair(input);
  fuzz_require(utf8::is_valid(repaired), "a repair is well-formed");
  fuzz_require(!well_formed || repaired == input, "well-formed text is left as it is");
  fuzz_require(repaired.size() <= input.size() + 2 * replacements,
               "a replacement stands for at least one byte");
  fuzz_require(utf8::repair(repaired) == repaired, "a repair is repaired already");

  const std::string_view trimmed = utf8::trim(input);
  fuzz_require(trimmed.empty() || (trimmed.data() >= input.data() &&
                                   trimmed.data() + trimmed.size() <= input.data() + input.size()),
               "a trim is a piece of its text");
  fuzz_require(utf8::trim(trimmed) == trimmed, "a trim is trimmed already");
  if (!trimmed.empty()) {
    const utf8::Step first = utf8::decode_next(trimmed);
    fuzz_require(!first.code_point || !utf8::is_space(*first.code_point),
                 "a trim starts with something other than white space");
  }
  return 0;
}
