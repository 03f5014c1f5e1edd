/*
 * Checks how the suite picks a language and hands out its texts and window titles, and how
 * placeholders in a text are filled in. Language() is state shared by the whole program, so the
 * fixture resets it before and after each test; the brand is set first because titles carry the
 * product name. A test then selects a language or configures one and resets, and reads texts back
 * by id through Text and Title, whose size argument plays the caller's buffer. TextFillIn at the
 * end needs neither fixture nor language.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/language.h"
#include "tests/support/support.h"

namespace {

class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BrandInitializeFrom(tree_.Path("vrnp11.so"));  // no branding module: "Varnel"
    Language().Reset();
  }
  void TearDown() override { Language().Reset(); }

  // The buffer starts full of 'X', so a missing terminator or a text that was not written would
  // show in the result. The result becomes a std::string while the buffer still exists.
  std::string Text(uint32_t id, size_t size = 256) {
    std::vector<char> buffer(size, 'X');
    return Language().GetString(id, buffer.data(), buffer.size());
  }
  std::string Title(uint32_t id, size_t size = 256) {
    std::vector<char> buffer(size, 'X');
    return Language().GetTitle(id, buffer.data(), buffer.size());
  }

  testsupport::TempTree tree_;
};

TEST_F(LanguageTest, GermanUntilOneIsSelected) {
  EXPECT_EQ(Language().CurrentId(), 0x407);
  // Ids from 2000 show their number as E and from 2100 as M, counted within the hundred: 2003
  // gives (E3), 2150 gives (M50). Captions such as 1005 carry none.
  EXPECT_EQ(Text(2003), "Vorgang abgebrochen. (E3)");
  EXPECT_EQ(Text(1005), "Fehler");
}

TEST_F(LanguageTest, SelectionIgnoresLetterCase) {
  EXPECT_TRUE(Language().SelectLanguage("english (UNITED states)"));
  EXPECT_EQ(Text(2003), "Operation canceled. (E3)");
  // A name that matches nothing, or an empty one, returns false and leaves the earlier selection
  // in force.
  EXPECT_FALSE(Language().SelectLanguage("Klingon"));
  EXPECT_FALSE(Language().SelectLanguage(""));
  EXPECT_EQ(Language().CurrentId(), 0x409);                   // kept
  EXPECT_TRUE(Language().SelectLanguage("TÜRKçe") == false);  // case folding is ASCII only
  EXPECT_TRUE(Language().SelectLanguage("türkçe"));
  EXPECT_EQ(Text(2004), "Bellek yetersiz. (E4)");
}

TEST_F(LanguageTest, MissingTextsComeFromEnglish) {
  ASSERT_TRUE(Language().SelectLanguage("polski"));
  EXPECT_EQ(Text(2006), "Hasło jest błędne. (E6)");
  EXPECT_EQ(Text(2038),
            "Nowe hasło i jego potwierdzenie nie są zgodne. Wpisz nowe hasło w obu polach tekstowych. (E38)");
  EXPECT_EQ(Text(2150), "Only in English. (M50)");  // the test's own text, English only
  EXPECT_EQ(Text(4711), "");                        // nowhere
  EXPECT_TRUE(Language().HasString(2038));
  EXPECT_FALSE(Language().HasString(4711));
}

// Blind empties GetString, and a title shrinks to the product name alone, just as it does for an
// id without a text.
TEST_F(LanguageTest, BlindShowsNoTexts) {
  ASSERT_TRUE(Language().SelectLanguage("BLIND"));
  EXPECT_EQ(Language().CurrentId(), kLanguageBlind);
  EXPECT_EQ(Text(2003), "");
  EXPECT_EQ(Text(1005), "");
  EXPECT_EQ(Title(1005), "Varnel");
  EXPECT_TRUE(Language().HasString(2003));  // the text exists, it is just not shown
}

TEST_F(LanguageTest, TitlesCarryTheProductName) {
  ASSERT_TRUE(Language().SelectLanguage("English (United States)"));
  EXPECT_EQ(Title(1005), "Error - Varnel");
  EXPECT_EQ(Title(2003), "Operation canceled. - Varnel");  // no number in titles
  EXPECT_EQ(Title(4711), "Varnel");
  // Eight bytes hold seven characters and the terminator, so "Error - Varnel" stops after the
  // dash.
  EXPECT_EQ(Title(1005, 8), "Error -");
}

// The number is added whole or not at all. For 2003 the text, " (E3)" and the terminator need 25
// bytes, yet 25 is refused, because the rule is the stricter length + 6 < size. When the number is
// dropped, the text alone may still be cut, as to "Operation" in 10 bytes.
TEST_F(LanguageTest, NumbersOnlyWhereThereIsRoom) {
  ASSERT_TRUE(Language().SelectLanguage("English (United States)"));
  const struct {
    uint32_t id;
    size_t size;
    const char* expected;
  } cases[] = {
      {2003, 26, "Operation canceled. (E3)"},  // 19 characters + 6 < 26
      {2003, 25, "Operation canceled."},
      {2003, 10, "Operation"},
      {2099, 256, "Last error text. (E99)"},
      {2097, 256, " (E97)"},  // an empty text still shows its number
      {2197, 256, " (M97)"},
      {2097, 6, ""},
      {2199, 256, "Long message id. (M99)"},  // trailing blanks go first
      {2150, 256, "Only in English. (M50)"},
      {1007, 256, "Information"},
      {2003, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Text(c.id, c.size), c.expected);
  }
}

TEST_F(LanguageTest, CutsAtACharacterBoundary) {
  ASSERT_TRUE(Language().SelectLanguage("Polski"));
  // Three bytes leave two for text: "B" and half of "ł". The half is dropped, since it would be
  // invalid UTF-8; a fourth byte lets the letter in whole.
  EXPECT_EQ(Text(1005, 3), "B");  // "ł" takes two bytes
  EXPECT_EQ(Text(1005, 4), "Bł");
}

TEST_F(LanguageTest, EnumeratesTheNamedRowsInTableOrder) {
  std::vector<std::string> names;
  char name[64];
  // The loop has no step of its own: EnumLanguages moves index on through the pointer and returns
  // false at the end.
  for (int index = 0; Language().EnumLanguages(name, sizeof name, &index);) names.push_back(name);
  const std::vector<std::string> expected = {
      "Deutsch", "English (United States)", "Français", "Norsk (nynorsk)",
      "Polski",  "Português (Portugal)",    "Svenska",  "Türkçe"};
  EXPECT_EQ(names, expected);  // the neutral table has no name; Blind is not offered
  int past = 10;
  EXPECT_FALSE(Language().EnumLanguages(name, sizeof name, &past));
}

TEST_F(LanguageTest, CurrentLanguageFromTheConfiguration) {
  // "Ç" and "ç" differ in their UTF-8 bytes and only ASCII letters are folded, so this name does
  // not match.
  ASSERT_EQ(ConfigSetString("Language", "Current", "FRANÇAIS"), kConfigOk);
  Language().Reset();
  EXPECT_EQ(Language().CurrentId(), 0x407);  // no match: the first row stays
  ASSERT_EQ(ConfigSetString("Language", "Current", "français"), kConfigOk);
  Language().Reset();
  EXPECT_EQ(Text(2005), "Carte à puce absente. (E5)");
  // A selection replaces the configured one until the next reset.
  ASSERT_TRUE(Language().SelectLanguage("svenska"));
  EXPECT_EQ(Text(2005), "Smartkortet saknas. (E5)");
  Language().Reset();
  EXPECT_EQ(Text(2005), "Carte à puce absente. (E5)");
}

}  // namespace

// Inserted values are not searched again, so the "%s" inside "CN=100%s" survives. Placeholders
// without a value stay as they are, values without a placeholder are ignored, and "%%" has no
// special meaning.
TEST(TextFillInTest, FillsThePlaceholdersLeftToRightAndNeverAValue) {
  const struct {
    const char* text;
    const char* placeholder;
    std::initializer_list<std::string_view> values;
    const char* filled;
  } cases[] = {
      {"%s\nThumbprint: %s", "%s", {"CN=100%s", "AB12"}, "CN=100%s\nThumbprint: AB12"},
      {"Unmount %s", "%s", {"D:"}, "Unmount D:"},
      {"No placeholder", "%s", {"x"}, "No placeholder"},
      {"%s and %s", "%s", {"one"}, "one and %s"},
      {"%s", "%s", {"a", "b"}, "a"},
      {"%d day(s) left, %s", "%d", {"3"}, "3 day(s) left, %s"},
      {"100%% %s", "%s", {""}, "100%% "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TextFillIn(c.text, c.placeholder, c.values), c.filled);
  }
}
