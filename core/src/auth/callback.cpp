#include "auth/callback.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <cstdint>
#include <vector>

#include "common/utf8.hpp"
#include "i18n/translate.hpp"

namespace tavrel::auth {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that is_hex accepts; anything else falls through to the last line and gives
// a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Changes A to Z only, whatever the locale, so the bytes of multi-byte characters pass through
// untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives at least one part even for empty input, so callers may use back() unchecked. A trailing
// dot yields an empty last part: "a." gives "a" and "". The parts point into the caller's string.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// An IPv4 number of the URL standard: decimal, "0x" hex or "0" octal; none when it is not one.
// Values past 2^32 are clamped (any of them is out of range for every part).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // A lone "0" is too short for either prefix and stays decimal. "0x" with nothing after it leaves
  // no digits to read and counts as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    // The cap keeps a long run of digits from wrapping round to a small, valid-looking value: at
    // most 2^40 * 16 + 15 is computed, which fits in 64 bits.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // All digits is enough, even when the number is malformed: "a.08" is no valid octal, yet it must
  // reach valid_ipv4 and be refused there, not pass as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // Also keeps the shift below in range, since it relies on one to four numbers.
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  // The last number fills all the bytes the earlier ones leave. "127.1" has two numbers, so the
  // last may take 8 * (5 - 2) = 24 bits; with four numbers the limit is 256.
  return numbers.back() < (std::uint64_t{1} << (8 * (5 - numbers.size())));
}

// '%' is in the set because this runs after decoding: one still there was a broken escape or came
// from an escaped "%25".
bool is_forbidden_domain_code_point(unsigned char c) {
  static constexpr std::string_view kForbidden = " #/:<>?@[\\]^|%";
  return c <= 0x1F || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// The host parser of the URL standard for a special URL's host. Hosts that need the IDNA
// mapping (characters beyond ASCII, or an "xn--" label) count as failures: no browser's
// callback carries one, and either way such a request gets the 404 answer.
Status check_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return Fail("invalid URL: unclosed IPv6 address");
    const std::string inner(input.substr(1, input.size() - 2));
    boost::system::error_code ec;
    // Asio's parser accepts a zone after '%', as in "fe80::1%1", which a URL host may not have, so
    // it is refused beforehand.
    if (inner.find('%') != std::string::npos) return Fail("invalid URL: invalid IPv6 address");
    (void)boost::asio::ip::make_address_v6(inner, ec);
    if (ec) return Fail("invalid URL: invalid IPv6 address");
    return {};
  }
  // Decoded once and before any check, so an escaped spelling is judged by what it stands for:
  // "%78n--a" is caught as "xn--a". An escape cut short stays as it is.
  std::string decoded;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
      decoded += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      decoded += input[i];
    }
  }
  const std::string domain = ascii_lower(decoded);
  for (std::string_view label : split_dots(domain)) {
    if (label.starts_with("xn--")) return Fail("invalid URL: international domain name");
  }
  for (char c : domain) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return Fail("invalid URL: international domain name");
    if (is_forbidden_domain_code_point(b)) return Fail("invalid URL: invalid domain character");
  }
  if (domain.empty()) return Fail("invalid URL: empty host");
  if (ends_in_a_number(domain) && !valid_ipv4(domain)) {
    return Fail("invalid URL: invalid IPv4 address");
  }
  return {};
}

// "..", ".%2e", "%2e." and "%2e%2e" (any letter case of the escapes), and "." or "%2e".
bool is_double_dot(std::string_view seg) {
  const std::string s = ascii_lower(seg);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}
bool is_single_dot(std::string_view seg) {
  return seg == "." || ascii_lower(seg) == "%2e";
}

bool is_path_separator(char c) {
  return c == '/' || c == '\\';
}

// A '+' becomes a space while "%2B" gives a real plus; malformed escapes are kept literally.
std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  // Repaired only once all bytes are together, as one character can span several escapes: "%C5%9F"
  // is a single letter.
  return utf8::repair(bytes);
}

// Inserts `body` as it stands, so the caller must pass finished HTML.
std::string page(std::string_view body) {
  return "<html><body style='font-family:-apple-system,Segoe UI,sans-serif;text-align:center;"
         "padding-top:80px'>" +
         std::string(body) + "</body></html>";
}

}  // namespace

// Takes the second whitespace-separated word: "GET /callback?code=x HTTP/1.1" gives
// "/callback?code=x". With fewer than two words the answer is "/".
std::string request_target(std::string_view first_read) {
  const std::string text = utf8::repair(first_read);
  std::vector<std::string_view> words;
  // npos means "between words"; otherwise this is where the current word began.
  std::size_t start = std::string::npos;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Step step = utf8::decode_next(std::string_view(text).substr(i));
    const bool space = utf8::is_space(step.code_point.value_or(utf8::kReplacement));
    if (space && start != std::string::npos) {
      words.emplace_back(text.data() + start, i - start);
      start = std::string::npos;
      if (words.size() == 2) break;
    } else if (!space && start == std::string::npos) {
      start = i;
    }
    i += step.length;
  }
  // A word that runs to the end of the text has no space to close it, so it is added here.
  if (start != std::string::npos && words.size() < 2)
    words.emplace_back(text.data() + start, text.size() - start);
  return words.size() < 2 ? std::string("/") : std::string(words[1]);
}

// The first parameter with that name wins. One without '=' gives an empty string, which differs
// from the nullopt of an absent name.
std::optional<std::string> form_query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view raw_name = piece.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Decoding comes after the split at '&' and '=', so an escaped separator stays in the value:
    // "a%26b" gives "a&b". Names are decoded too.
    if (form_decode(raw_name) == name) return form_decode(raw_value);
  }
  return std::nullopt;
}

// Fails only when the URL does not parse. A valid URL with another path succeeds with is_callback
// false and no code.
Result<CallbackRequest> parse_callback_target(std::string_view target) {
  // The URL standard's parser run over "http://127.0.0.1" + target, in its order: trailing C0
  // controls and spaces dropped (the target holds no tab or newline, being one word), the
  // authority up to the first "/", "\", "?" or "#", credentials up to its last "@", host, port,
  // then the path with its dot segments and the query. Only the outcome that matters here is
  // kept: whether the URL parses, its path and its query. The path and query are compared and
  // decoded without being percent-encoded first: encoding changes neither "/callback", nor a
  // dot segment, nor what form decoding gives back.
  while (!target.empty() && static_cast<unsigned char>(target.back()) <= 0x20) {
    target.remove_suffix(1);
  }
  const std::string input = "127.0.0.1" + std::string(target);
  const std::size_t authority_end = input.find_first_of("/\\?#");
  std::string_view authority = std::string_view(input).substr(0, authority_end);
  std::string_view rest = authority_end == std::string::npos
                              ? std::string_view()
                              : std::string_view(input).substr(authority_end);

  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return Fail("invalid URL: credentials without a host");
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  bool in_brackets = false;
  // Colons inside brackets belong to an IPv6 address; the first one outside starts the port.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host = authority.substr(0, i);
      port = authority.substr(i + 1);
      break;
    }
  }
  if (host.empty()) return Fail("invalid URL: empty host");
  if (port) {
    if (!std::all_of(port->begin(), port->end(), is_digit)) {
      return Fail("invalid URL: invalid port number");
    }
    // Leading zeros do not count towards the length: "000080" is port 80. An empty or all-zero
    // port leaves no digits and passes. Comparing as text is right here because both sides have
    // five digits.
    const std::string_view digits =
        port->substr(std::min(port->find_first_not_of('0'), port->size()));
    if (digits.size() > 5 || (digits.size() == 5 && digits > "65535")) {
      return Fail("invalid URL: port out of range");
    }
  }
  if (auto ok = check_host(host); !ok) return Fail(std::move(ok).error());

  // Path: segments split at "/" or "\", up to "?" or "#".
  if (!rest.empty() && is_path_separator(rest.front())) rest.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    const std::size_t end = rest.find_first_of("/\\?#");
    const std::string_view segment = rest.substr(0, end);
    // True when the segment is ended by '?', '#' or the end of input, rather than by a separator.
    const bool last = end == std::string_view::npos || !is_path_separator(rest[end]);
    // ".." at the root removes nothing. A dot segment in last place leaves an empty segment, as a
    // trailing slash does, so "/x/../callback" resolves to "callback" while "/callback/." does
    // not.
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (last) break;
    rest.remove_prefix(1);
  }
  std::optional<std::string_view> query;
  // The count drops the '?' itself: in "?code=1#x" the '#' is at 7, so 6 characters are taken.
  // Without a '#', npos - 1 is still huge and substr stops at the end.
  if (rest.starts_with('?')) query = rest.substr(1, rest.find('#') - 1);

  CallbackRequest out;
  // An exact match on the raw segment: "/Callback", "/callback/" and "/%63allback" are all other
  // paths.
  out.is_callback = segments.size() == 1 && segments.front() == "callback";
  if (out.is_callback && query) out.code = form_query_value(*query, "code");
  return out;
}

// Both outcomes are sent as 200; only the page text tells them apart.
std::string callback_page_answer(bool with_code) {
  const std::string body = with_code
                               ? "<h2>" + i18n::translate("Tavrel'ya giriş yapıldı") + "</h2><p>" +
                                     i18n::translate("Bu pencereyi kapatabilirsiniz.") + "</p>"
                               : "<h2>" + i18n::translate("Giriş tamamlanamadı") + "</h2>";
  const std::string html = page(body);
  // The length is counted in bytes, as HTTP requires, and taken from the finished page, since
  // translations vary in length and hold multi-byte letters.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
}

// The zero length tells the client that no body follows.
std::string not_found_answer() {
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace tavrel::auth
