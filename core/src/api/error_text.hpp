#pragma once

// How backend and sign-in failures become the texts the user reads. Never fails: every input,
// an empty text included, gives a text in the user's language (or the text itself when the
// translation table does not hold it).

#include <cstdint>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "common/error.hpp"
#include "json/json.hpp"

namespace tavrel::api {

// The common mapping of a failure's display text: the three known backend codes, any
// "bağlantı hatası…" as the one network text, every other text through translate.
std::string common_error_text(std::string_view text);

// The common mapping of an error's own message (its causes are not added).
std::string any_error_message(const Error& error);
// The common mapping of the ApiError's display text.
std::string api_error_message(const ApiError& error);
// The six-digit code pairing's mapping: "update_required" and "retry_later" (with its wait)
// first, then the common mapping.
std::string code_error_message(const ApiError& error);

// The wait of a "retry_later" failure: the body's "message" string as an unsigned 64-bit
// decimal (an optional leading "+", digits only), else 60.
std::uint64_t retry_later_seconds(const json::Json& body);

}  // namespace tavrel::api
