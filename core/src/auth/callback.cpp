#include "auth/callback.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <vector>

#include "i18n/translate.hpp"

namespace tavrel::auth {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `s[i]`, or 0 with `skip` set to the maximal invalid
// prefix (at least one byte) that one U+FFFD stands for.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& skip) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  skip = 1;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char x = b(i + k);
    const bool ok = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    if (!ok) return 0;
    skip = k + 1;
  }
  return len;
}

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k]));
  };
  switch (len) {
    case 1:
      return b(i);
    case 2:
      return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

// The White_Space property of Unicode.
bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

void percent_encode_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Makes the target acceptable to an RFC 3986 parser the way a URL-standard parser treats it:
// bytes it would percent-encode are encoded, a "%" without two hex digits stands for itself,
// and a backslash before the query is a path separator.
std::string url_standard_target(std::string_view target) {
  static constexpr std::string_view kEncode = "\"<>\\^`{|}[]";
  std::string out;
  out.reserve(target.size());
  bool in_path = true;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const auto c = static_cast<unsigned char>(target[i]);
    if (c == '?' || c == '#') in_path = false;
    if (c == '\\' && in_path) {
      out += '/';
    } else if (c == '%') {
      if (i + 2 < target.size() && is_hex(target[i + 1]) && is_hex(target[i + 2])) {
        out += '%';
      } else {
        out += "%25";
      }
    } else if (c <= 0x20 || c >= 0x7F ||
               kEncode.find(static_cast<char>(c)) != std::string_view::npos) {
      percent_encode_byte(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_single_dot(std::string_view seg) {
  return seg == "." || seg == "%2e" || seg == "%2E";
}
bool is_double_dot(std::string_view seg) {
  if (seg == "..") return true;
  if (seg.size() == 4 && (seg.starts_with(".%") || seg.ends_with("%."))) {
    std::string_view esc = seg.starts_with(".%") ? seg.substr(1) : seg.substr(0, 3);
    return esc == "%2e" || esc == "%2E";
  }
  return seg.size() == 6 && (seg.substr(0, 3) == "%2e" || seg.substr(0, 3) == "%2E") &&
         (seg.substr(3) == "%2e" || seg.substr(3) == "%2E");
}

// The path of a special URL with its dot segments resolved, as the URL standard does.
std::string resolve_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty()) return "/";
  std::string_view rest = path.substr(1);  // the path always begins with "/"
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(seg)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string joined;
  for (std::string_view seg : out) joined.append("/").append(seg);
  return joined.empty() ? "/" : joined;
}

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
  return utf8_lossy(bytes);
}

std::string page(std::string_view body) {
  return "<html><body style='font-family:-apple-system,Segoe UI,sans-serif;text-align:center;"
         "padding-top:80px'>" +
         std::string(body) + "</body></html>";
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t skip = 1;
    const std::size_t len = valid_sequence(bytes, i, skip);
    if (len == 0) {
      out += kReplacement;
      i += skip;
    } else {
      out.append(bytes, i, len);
      i += len;
    }
  }
  return out;
}

std::string request_target(std::string_view first_read) {
  const std::string text = utf8_lossy(first_read);
  std::vector<std::string_view> words;
  std::size_t start = std::string::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t skip = 1;
    const std::size_t len = std::max<std::size_t>(valid_sequence(text, i, skip), 1);
    const bool space = is_unicode_space(decode_at(text, i, len));
    if (space && start != std::string::npos) {
      words.emplace_back(text.data() + start, i - start);
      start = std::string::npos;
      if (words.size() == 2) break;
    } else if (!space && start == std::string::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string::npos && words.size() < 2)
    words.emplace_back(text.data() + start, text.size() - start);
  return words.size() < 2 ? std::string("/") : std::string(words[1]);
}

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
    if (form_decode(raw_name) == name) return form_decode(raw_value);
  }
  return std::nullopt;
}

Result<CallbackRequest> parse_callback_target(std::string_view target) {
  const std::string text = "http://127.0.0.1" + url_standard_target(target);
  auto url = boost::urls::parse_uri(text);
  if (!url) return Fail("invalid URL: " + url.error().message());
  // After the authority a path begins with "/": text that does not is a port that is no
  // number, which the generic grammar would take for a path.
  if (!url->encoded_path().empty() && !url->encoded_path().starts_with('/')) {
    return Fail("invalid port number");
  }
  CallbackRequest out;
  out.is_callback = resolve_dot_segments(url->encoded_path()) == "/callback";
  if (out.is_callback && url->has_query()) {
    out.code = form_query_value(url->encoded_query(), "code");
  }
  return out;
}

std::string callback_page_answer(bool with_code) {
  const std::string body = with_code ? "<h2>" + translate("Tavrel'ya giriş yapıldı") + "</h2><p>" +
                                           translate("Bu pencereyi kapatabilirsiniz.") + "</p>"
                                     : "<h2>" + translate("Giriş tamamlanamadı") + "</h2>";
  const std::string html = page(body);
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
}

std::string not_found_answer() {
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace tavrel::auth
