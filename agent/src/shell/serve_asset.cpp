/*
 * Answers a web view request out of an asset table. serve_asset has request_key turn the URL into
 * a normalised key, tries that key and its fallbacks in the table, then picks the content type
 * and, for a page, extends the policy with the hashes stored for it. Sniffed bytes decide the type
 * first; the request's extension counts only when sniffing finds nothing. The functions keep no
 * state between calls.
 */
#include "shell/serve_asset.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace tavrel::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass and never decodes its own output: "%2541" becomes "%41". An escape needs two
// hex digits after the percent sign, so a final "%4" and "%zz" are copied as they stand.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string AssetResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

// Query and fragment are cut before decoding, so an encoded "%3F" stays part of the path. A URL
// that does not start with origin leaves the path empty and so yields "/index.html".
std::string request_key(std::string_view url, std::string_view origin) {
  url = url.substr(0, std::min(url.find_first_of("?#"), url.size()));
  std::string_view path;
  if (url.substr(0, origin.size()) == origin) path = url.substr(origin.size());
  // One trailing slash goes, so "/docs/" and "/docs" share the key "/docs", and a bare "/" becomes
  // empty and gets the index page below.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(path));
  std::string_view rest = decoded;
  if (rest.empty()) {
    rest = "index.html";
  } else if (rest.front() == '/') {
    rest.remove_prefix(1);
  }
  std::string key;
  std::size_t start = 0;
  // Splits at either kind of slash and drops empty and "." segments: "a//b\./c" becomes "/a/b/c".
  // Once no slash is left, start moves to size + 1, which ends the loop.
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view segment = rest.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      key += '/';
      key += segment;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::string sniff_content_type(std::string_view b) {
  struct Signature {
    std::string_view magic;
    std::size_t offset;
    std::string_view type;
  };
  // Tried in order, and the first match wins. WEBP and WAVE sit at offset 8, behind the RIFF tag
  // and length. The icon and TrueType entries give an explicit length because a string_view made
  // from a plain literal ends at its first zero byte.
  static constexpr std::array<Signature, 24> kSignatures{{
      {"\x89PNG\r\n\x1A\n", 0, "image/png"},
      {"\xFF\xD8\xFF", 0, "image/jpeg"},
      {"GIF87a", 0, "image/gif"},
      {"GIF89a", 0, "image/gif"},
      {"WEBP", 8, "image/webp"},
      {"BM", 0, "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), 0, "image/x-icon"},
      {"%PDF-", 0, "application/pdf"},
      {"PK\x03\x04", 0, "application/zip"},
      {"\x1F\x8B", 0, "application/gzip"},
      {"7z\xBC\xAF\x27\x1C", 0, "application/x-7z-compressed"},
      {"wOFF", 0, "font/woff"},
      {"wOF2", 0, "font/woff2"},
      {std::string_view("\x00\x01\x00\x00\x00", 5), 0, "font/ttf"},
      {"OTTO", 0, "font/otf"},
      {"ID3", 0, "audio/mpeg"},
      {"OggS", 0, "audio/ogg"},
      {"fLaC", 0, "audio/x-flac"},
      {"WAVE", 8, "audio/x-wav"},
      {"ftyp", 4, "video/mp4"},
      {"\x1A\x45\xDF\xA3", 0, "video/webm"},
      {"\x7F"
       "ELF",
       0, "application/x-executable"},
      {"MZ", 0, "application/vnd.microsoft.portable-executable"},
      {"\x00asm", 0, "application/wasm"},
  }};
  for (const auto& s : kSignatures) {
    // The size test must come first, since substr throws when the offset lies past the end, as
    // offset 8 would for a 3-byte file.
    if (b.size() >= s.offset + s.magic.size() && b.substr(s.offset, s.magic.size()) == s.magic) {
      return std::string(s.type);
    }
  }
  if (b.substr(0, 2) == "#!") return "text/x-shellscript";

  // The white space of content sniffing: no vertical tab.
  std::string_view text = utf8::trim_ascii_start(b, " \t\n\r\f");
  static constexpr std::array<std::string_view, 17> kHtmlStarts{"<!DOCTYPE HTML",
                                                                "<HTML",
                                                                "<HEAD",
                                                                "<SCRIPT",
                                                                "<IFRAME",
                                                                "<H1",
                                                                "<DIV",
                                                                "<FONT",
                                                                "<TABLE",
                                                                "<A",
                                                                "<STYLE",
                                                                "<TITLE",
                                                                "<B",
                                                                "<BODY",
                                                                "<BR",
                                                                "<P",
                                                                "<!--"};
  for (std::string_view tag : kHtmlStarts) {
    // The character after the tag must be a space or ">", so "<a>" counts as HTML while
    // "<article>" does not match "<A". The size test keeps that index in range.
    if (text.size() > tag.size() && utf8::starts_with_ascii_ci(text, tag) &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html";
    }
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml";
  return {};
}

// For bytes without a known signature, only the last path segment is searched for a dot:
// "/v1.2/readme" has no extension and gives "text/html", "/app.min.js" gives "text/javascript".
// The comparison is case-sensitive.
std::string content_type_for(std::string_view bytes, std::string_view requested_path) {
  if (std::string sniffed = sniff_content_type(bytes); !sniffed.empty()) return sniffed;
  std::string_view path = requested_path.substr(0, requested_path.find_first_of("?#"));
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  return "text/html";
}

// Parses the policy into an ordered list of directives, adds the hashes and joins the list again.
// With one script hash S, "default-src 'self';" becomes "default-src 'self'; script-src 'self' S";
// the empty part after the last semicolon vanishes.
std::string page_policy(std::string_view policy, const std::vector<PolicyHash>& hashes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = std::min(policy.find(';', start), policy.size());
    std::string_view part = policy.substr(start, end - start);
    std::vector<std::string> words;
    std::size_t p = 0;
    while (p < part.size()) {
      while (p < part.size() && std::isspace(static_cast<unsigned char>(part[p]))) ++p;
      std::size_t q = p;
      while (q < part.size() && !std::isspace(static_cast<unsigned char>(part[q]))) ++q;
      if (q > p) words.emplace_back(part.substr(p, q - p));
      p = q;
    }
    if (!words.empty()) {
      std::string name = words.front();
      words.erase(words.begin());
      auto same = std::find_if(directives.begin(), directives.end(),
                               [&](const auto& d) { return d.first == name; });
      // A repeated directive keeps its first position but takes the sources of the later one.
      if (same != directives.end()) {
        same->second = std::move(words);
      } else {
        directives.emplace_back(std::move(name), std::move(words));
      }
    }
    start = end + 1;
  }

  auto add = [&](std::string_view directive, HashKind kind) {
    std::vector<std::string> sources;
    for (const auto& h : hashes) {
      if (h.kind == kind) sources.push_back(h.source);
    }
    // Without hashes of this kind the directive stays as it was and is not created.
    if (sources.empty()) return;
    auto d = std::find_if(directives.begin(), directives.end(),
                          [&](const auto& x) { return x.first == directive; });
    if (d == directives.end()) {
      directives.emplace_back(std::string(directive), std::vector<std::string>{});
      // emplace_back may move the vector's storage and invalidate iterators, so d is taken afresh.
      d = directives.end() - 1;
    }
    // A script-src or style-src directive replaces default-src for its kind, so a newly created
    // one needs 'self' to keep the page's own files loadable.
    if (std::find(d->second.begin(), d->second.end(), "'self'") == d->second.end()) {
      d->second.emplace_back("'self'");
    }
    d->second.insert(d->second.end(), sources.begin(), sources.end());
  };
  add("script-src", HashKind::Script);
  add("style-src", HashKind::Style);

  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

AssetResponse serve_asset(std::string_view url, const AssetTable& table, std::string_view origin,
                          std::string_view policy) {
  std::string key = request_key(url, origin);
  std::optional<std::string> bytes;
  std::string served;
  // For "/about" the tries are "/about", "/about.html", "/about/index.html" and "/index.html".
  // Each candidate is a copy, so the winner can be moved into served while key stays intact for
  // the content type and the error text.
  for (std::string candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if ((bytes = table.get(candidate))) {
      served = std::move(candidate);
      break;
    }
  }

  AssetResponse r;
  if (!bytes) {
    r.status = 500;
    r.headers = {{"Access-Control-Allow-Origin", std::string(origin)},
                 {"Content-Type", "text/plain"}};
    r.body = "no interface file for " + key + " and no page to fall back on";
    return r;
  }
  // The requested path (decoded, as the key holds it), not the key that served the bytes.
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  r.headers.emplace_back("Content-Type", content_type_for(*bytes, key));
  // Judged by the key that was served, so a fallback page for "/about" still gets a policy, with
  // the hashes stored under that page's own key. Other files skip the UTF-8 repair, which would
  // damage binary data.
  if (ends_with(served, ".html")) {
    r.headers.emplace_back("Content-Security-Policy",
                           page_policy(policy, table.hashes_for(served)));
    r.body = utf8_lossy(*bytes);
  } else {
    r.body = std::move(*bytes);
  }
  r.served_key = std::move(served);
  return r;
}

}  // namespace tavrel::shell
