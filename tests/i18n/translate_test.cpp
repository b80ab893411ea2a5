/*
 * Checks the translation state that install_translations sets for all threads: a table and a
 * language, which translate, translate_with and lang then read. Tests install the compiled table
 * or a small JSON literal and compare the text returned for a Turkish key; a key without a usable
 * entry comes back as itself. Placeholder filling is tested apart, without a table.
 */
#include "i18n/translate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "i18n/strings/compiled_table.hpp"

namespace tavrel::i18n {
namespace {

class Translate : public ::testing::Test {
 protected:
  // The installed table and language outlive a test, so each one ends by putting back an empty
  // table and Turkish. Otherwise NothingInstalledIsTurkish would depend on the order in which the
  // tests run.
  void TearDown() override { install_translations({}, "tr"); }
  static void use(std::string lang) {
    install_translations(parse_translations(compiled_strings_json()), std::move(lang));
  }
};

TEST_F(Translate, NothingInstalledIsTurkish) {
  EXPECT_EQ(lang(), "tr");
  EXPECT_EQ(translate("Giriş iptal edildi."), "Giriş iptal edildi.");
}

TEST_F(Translate, TurkishNeverLooksUp) {
  use("tr");
  EXPECT_EQ(translate_with("Hazır · {count} yazıcı · {accounts} hesap",
                           {{"count", 3u}, {"accounts", 2u}}),
            "Hazır · 3 yazıcı · 2 hesap");
  EXPECT_EQ(translate("not a key"), "not a key");
}

TEST_F(Translate, LooksUpInTheInstalledLanguage) {
  use("en");
  EXPECT_EQ(lang(), "en");
  EXPECT_EQ(translate_with("Hazır · {count} yazıcı · {accounts} hesap",
                           {{"count", 3u}, {"accounts", 2u}}),
            "Ready · 3 printers · 2 accounts");
  EXPECT_EQ(translate("Bağlanıyor…"), "Connecting…");
  use("de");
  EXPECT_EQ(translate("Tavrel'yu Aç"), "Tavrel öffnen");
  // Not a key: the text comes back as written.
  EXPECT_EQ(translate("482 913"), "482 913");
  EXPECT_EQ(translate("bu bilgisayar hesaptan kaldırıldı"), "bu bilgisayar hesaptan kaldırıldı");
}

TEST_F(Translate, MissingLanguageGivesTheTurkishText) {
  install_translations(parse_translations(R"({"Merhaba":{"de":"Hallo"},"Boş":{"en":""}})"), "fr");
  EXPECT_EQ(translate("Merhaba"), "Merhaba");
  install_translations(parse_translations(R"({"Merhaba":{"de":"Hallo"},"Boş":{"en":""}})"), "en");
  EXPECT_EQ(translate("Boş"), "");  // an empty translation is a translation
}

TEST_F(Translate, BrokenTableStaysTurkish) {
  install_translations(parse_translations("{not json"), "en");
  EXPECT_EQ(translate("Bağlanıyor…"), "Bağlanıyor…");
  // A holds a number under "en" and falls back to its key, and B is a list instead of an object.
  // Neither stops C from loading, so a bad entry does not cost the rest of the table.
  install_translations(parse_translations(R"({"A":{"en":1},"B":[],"C":{"en":"c"}})"), "en");
  EXPECT_EQ(translate("A"), "A");
  EXPECT_EQ(translate("C"), "c");
}

TEST(FillPlaceholders, Table) {
  struct Case {
    std::string text;
    std::initializer_list<Placeholder> values;
    std::string want;
  };
  // Pairs are applied one after the other over the whole text: "{a} {b}" first becomes "{b} {b}",
  // then "2 2". The last row is the largest unsigned 64-bit value, which a signed conversion would
  // garble.
  const Case cases[] = {
      {"{a} and {b}", {{"a", "1"}, {"b", "2"}}, "1 and 2"},
      {"{a}{a}", {{"a", "x"}}, "xx"},
      // Values go in literally: no "$&" back-references, braces are not placeholders again.
      {"v={a}", {{"a", "$&"}}, "v=$&"},
      {"v={a}", {{"a", "$1 \\1 {a}"}}, "v=$1 \\1 {a}"},
      // A later pair also replaces its placeholder inside an earlier value.
      {"{a} {b}", {{"a", "{b}"}, {"b", "2"}}, "2 2"},
      {"{a} {c}", {{"b", "x"}}, "{a} {c}"},
      {"{a}", {{"a", std::uint64_t{18446744073709551615u}}}, "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_placeholders(c.text, c.values), c.want) << c.text;
}

// Lookups on other threads while the table is replaced: the tsan build checks the hand-over.
TEST_F(Translate, InstallWhileLookingUp) {
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([] {
      for (int n = 0; n < 2000; ++n) {
        std::string t = translate("Bağlanıyor…");
        ASSERT_TRUE(t == "Bağlanıyor…" || t == "Connecting…") << t;
      }
    });
  }
  const Translations table = parse_translations(compiled_strings_json());
  // Even rounds install Turkish and odd ones English, so a reader may meet either text but no
  // third. The last round, 19, leaves English for TearDown to undo.
  for (int n = 0; n < 20; ++n) install_translations(table, n % 2 ? "en" : "tr");
  for (auto& r : readers) r.join();
}

}  // namespace
}  // namespace tavrel::i18n
