#pragma once

// What the loopback listener makes of one request of the browser, and the answers it writes.
// Pure functions: the listener (loopback.hpp) only moves bytes.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavrel::auth {

// The request target: the second word of the first read (words split at Unicode white space),
// or "/" when there are fewer than two. The method is not looked at, so POST works like GET.
std::string request_target(std::string_view first_read);

struct CallbackRequest {
  bool is_callback = false;         // the path is exactly "/callback"
  std::optional<std::string> code;  // the first "code" of the query; may be empty
};

// Reads "http://127.0.0.1" + target as a URL (dot segments resolved). Fails with the URL
// parser's text when the target does not make a URL.
Result<CallbackRequest> parse_callback_target(std::string_view target);

// The value of the first pair named `name` of a form-encoded query: split at "&" (empty pieces
// skipped), at the first "=" of a piece, "+" a space, percent-escapes decoded, invalid UTF-8
// replaced; names compared after decoding.
std::optional<std::string> form_query_value(std::string_view query, std::string_view name);

// The answers, byte for byte. The page holds only our own texts: nothing of the request is
// ever echoed into it.
std::string callback_page_answer(bool with_code);
std::string not_found_answer();

}  // namespace tavrel::auth
