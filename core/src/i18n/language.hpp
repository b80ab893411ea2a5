#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::i18n {

// The six languages of the user texts; anything else is shown in English.
// Reduces one language name ("tr_TR.UTF-8", "en-GB", "EN_us", "de@euro") to its code: the part
// before the first "-", "_", "." or "@", ASCII letters lower-cased; "en" unless it is one of the
// six.
std::string_view language_code(std::string_view name);

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The user's display language from the locale environment: the first of LANGUAGE (a colon list,
// of which only the first name counts), LC_ALL, LC_MESSAGES and LANG that is set and not empty.
// "C" and "POSIX" name no language. Nothing usable gives "en".
std::string_view language_from_env(const EnvLookup& env);

}  // namespace tavrel::i18n
