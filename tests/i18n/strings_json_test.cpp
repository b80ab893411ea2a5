// The translation table is shared with the web interface, so its file is checked as a format:
// keys, languages, placeholders, markup and the exact layout.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "i18n/strings/compiled_table.hpp"
#include "i18n/translation_table.hpp"
#include "json/json.hpp"

namespace tavrel::i18n {
namespace {

namespace fs = std::filesystem;
const fs::path kSource = TAVREL_SOURCE_DIR;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::multiset<std::string> placeholders(const std::string& text) {
  static const std::regex re(R"(\{[a-z]+\})");
  std::multiset<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.insert(it->str());
  }
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The table's own layout: one member a line, one space of indent per level, ": " between name
// and value, no escapes but "\n", a final line feed.
std::string layout(const json::OrderedJson& table) {
  auto quoted = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
  };
  std::string out = "{\n";
  std::size_t i = 0;
  for (const auto& [key, langs] : table.items()) {
    out += " " + quoted(key) + ": {\n";
    std::size_t j = 0;
    for (const auto& [code, text] : langs.items()) {
      out += "  " + quoted(code) + ": " + quoted(text.get<std::string>());
      out += ++j < langs.size() ? ",\n" : "\n";
    }
    out += ++i < table.size() ? " },\n" : " }\n";
  }
  return out + "}\n";
}

class StringsJson : public ::testing::Test {
 protected:
  void SetUp() override {
    text = read_file(kSource / "ui" / "strings.json");
    table = json::OrderedJson::parse(text);
  }
  std::string text;
  json::OrderedJson table;
};

TEST_F(StringsJson, CompiledCopyIsByteIdentical) {
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(compiled_strings_json(), text);
}

TEST_F(StringsJson, KeysLanguagesAndTexts) {
  ASSERT_TRUE(table.is_object());
  EXPECT_EQ(table.size(), 113u);
  EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(text.find('\r'), std::string::npos);

  std::string previous;
  std::size_t product_keys = 0;
  for (const auto& [key, langs] : table.items()) {
    SCOPED_TRACE(key);
    // UTF-8 byte order is code-point order.
    EXPECT_LT(previous, key);
    previous = key;
    EXPECT_FALSE(key.empty());
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(key.front())));
    EXPECT_FALSE(std::isspace(static_cast<unsigned char>(key.back())));
    EXPECT_EQ(std::regex_search(key, std::regex(R"([ \t][ \t\n]|\n[ \t])")), false);

    ASSERT_TRUE(langs.is_object());
    std::vector<std::string> codes;
    for (const auto& [code, _] : langs.items()) codes.push_back(code);
    EXPECT_EQ(codes, (std::vector<std::string>{"ar", "de", "en", "es", "fr"}));

    const auto key_placeholders = placeholders(key);
    EXPECT_EQ(std::set<std::string>(key_placeholders.begin(), key_placeholders.end()).size(),
              key_placeholders.size());
    const bool product = key.find("Tavrel") != std::string::npos;
    product_keys += product;
    for (const auto& [code, value] : langs.items()) {
      SCOPED_TRACE(code);
      ASSERT_TRUE(value.is_string());
      const std::string t = value.get<std::string>();
      EXPECT_FALSE(t.empty());
      EXPECT_EQ(placeholders(t), key_placeholders);
      EXPECT_EQ(count(t, "\n\n"), count(key, "\n\n"));
      EXPECT_EQ(count(t, "\n"), count(key, "\n"));
      if (product) {
        EXPECT_NE(t.find("Tavrel"), std::string::npos);
      }
      // Markup: exactly the <b> pair of the key, in order, and no other tag.
      EXPECT_EQ(count(t, "<"), count(key, "<"));
      EXPECT_EQ(count(t, "<b>"), count(key, "<b>"));
      EXPECT_EQ(count(t, "</b>"), count(key, "</b>"));
      if (count(key, "<b>") == 1) {
        EXPECT_LT(t.find("<b>"), t.find("</b>"));
      }
      // Menu paths: Arabic joins the steps with a left arrow, the others as the key does.
      if (code == "ar") {
        EXPECT_EQ(count(t, "→"), 0u);
        EXPECT_EQ(count(t, "←"), count(key, "→"));
      } else {
        EXPECT_EQ(count(t, "→"), count(key, "→"));
      }
    }
  }
  EXPECT_EQ(product_keys, 15u);

  std::size_t marked = 0, broken = 0;
  for (const auto& [key, _] : table.items()) {
    marked += count(key, "<b>") == 1 && count(key, "</b>") == 1;
    broken += count(key, "\n\n") == 1;
  }
  EXPECT_EQ(marked, 3u);
  EXPECT_EQ(broken, 2u);
}

TEST_F(StringsJson, Layout) {
  EXPECT_EQ(layout(table), text);
}

// The table parses into the lookup with every key.
TEST_F(StringsJson, ParsesIntoTheLookup) {
  auto parsed = parse_translations(text);
  EXPECT_EQ(parsed.size(), 113u);
  EXPECT_EQ(lookup(parsed, "en", "Giriş doğrulanamadı."), "Sign-in couldn't be verified.");
}

// Every Turkish text the agent's code hands to the lookup as a literal is a key of the table.
TEST_F(StringsJson, EveryLiteralTheCodeTranslatesIsAKey) {
  // Adjacent literals ("a" "b") are one text, as the compiler joins them.
  static const std::regex call(R"re(translate(_with)?\(\s*((?:"[^"\\]*"\s*)+))re");
  static const std::regex piece(R"re("([^"\\]*)")re");
  std::size_t seen = 0;
  std::vector<std::string> missing;
  for (const char* dir : {"core/src", "agent/src"}) {
    if (!fs::exists(kSource / dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(kSource / dir)) {
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".hpp") continue;
      const std::string source = read_file(entry.path());
      for (auto it = std::sregex_iterator(source.begin(), source.end(), call);
           it != std::sregex_iterator(); ++it) {
        ++seen;
        const std::string literals = (*it)[2].str();
        std::string key;
        for (auto p = std::sregex_iterator(literals.begin(), literals.end(), piece);
             p != std::sregex_iterator(); ++p) {
          key += (*p)[1].str();
        }
        if (!table.contains(key)) missing.push_back(entry.path().string() + ": " + key);
      }
    }
  }
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(missing, std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrel::i18n
