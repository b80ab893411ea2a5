#pragma once

// A device token travels as a header value ("Authorization: Bearer {}"): a byte outside
// visible ASCII (a CR or LF above all) would end the header and start one of the sender's
// choosing. Such a token is refused wherever it enters, and no request is sent with it.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/json.hpp"

namespace tavrel::api {

// Every byte from "!" to "~" (an empty token passes: it has no byte to refuse).
bool is_header_safe_token(std::string_view token);

// The refusal; it never quotes the token.
inline constexpr std::string_view kBadTokenText =
    "the device token holds bytes other than visible ASCII";

// A record member holding a device token: a string whose bytes pass the rule above.
Result<std::string> read_device_token(const json::Json& value);

}  // namespace tavrel::api
