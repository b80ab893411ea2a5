/*
 * Feeds language_from_env small made-up environments and checks the language code it picks, so the
 * result does not depend on the variables of the machine running the test. Each table row becomes
 * a lookup function through env_of, and the row's variables also serve as the label printed on a
 * failure.
 */
#include "i18n/language.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tavrel::i18n {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the lookup stays usable after env_of returns. An absent name gives
  // nullopt and a variable set to nothing gives an empty string, which lets the table cover both
  // cases.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct LanguageCase {
  std::map<std::string, std::string> env;
  std::string_view want;
};

TEST(DetectLanguage, LocaleTable) {
  const LanguageCase cases[] = {
      {{{"LANG", "tr_TR.UTF-8"}}, "tr"},
      {{{"LANG", "en_GB"}}, "en"},
      {{{"LANG", "EN_us"}}, "en"},
      {{{"LANG", "ar_SA"}}, "ar"},
      {{{"LANG", "es_ES"}}, "es"},
      {{{"LANG", "fr_CA.UTF-8"}}, "fr"},
      {{{"LANG", "de_DE@euro"}}, "de"},
      {{{"LANG", "de"}}, "de"},
      {{{"LANG", "pt_BR"}}, "en"},
      {{{"LANG", "zh-Hans-CN"}}, "en"},
      {{{"LANG", "nl"}}, "en"},
      {{{"LANG", "-de"}}, "en"},
      {{{"LANG", "C"}}, "en"},
      {{{"LANG", "C.UTF-8"}}, "en"},
      {{{"LANG", "POSIX"}}, "en"},
      {{{"LANG", ""}}, "en"},
      {{}, "en"},
      // Only the first name of the list counts, even when a later one is one of the six.
      {{{"LANGUAGE", "nl:de"}, {"LANG", "de_DE.UTF-8"}}, "en"},
      {{{"LANGUAGE", "fr:nl"}}, "fr"},
      {{{"LANGUAGE", ":de"}}, "en"},
      // An empty variable is skipped; set ones are taken in order.
      {{{"LANGUAGE", ""}, {"LANG", "de_DE.UTF-8"}}, "de"},
      {{{"LC_ALL", "es_ES.UTF-8"}, {"LC_MESSAGES", "fr_FR"}, {"LANG", "de_DE"}}, "es"},
      {{{"LC_MESSAGES", "fr_FR"}, {"LANG", "de_DE"}}, "fr"},
      {{{"LC_ALL", "C"}, {"LANG", "de_DE"}}, "en"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(language_from_env(env_of(c.env)), c.want) << label;
  }
}

}  // namespace
}  // namespace tavrel::i18n
