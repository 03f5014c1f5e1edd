/*
 * Checks the conversion between Windows-1254 bytes and UTF-8 in both directions, with iconv as the
 * reference for the whole table and literal bytes for the edge cases. Towards UTF-8, a byte
 * without a character becomes U+FFFD. Towards the code page, text that cannot be converted is
 * refused as a whole and the output keeps its old value. The label test covers text that may
 * arrive in either encoding.
 */
#include <gtest/gtest.h>

#include <string>

#include "cardwatch/cp1254.h"
#include "tests/cardwatch/cardwatch_test_support.h"

namespace {

// The bytes the code page leaves without a character.
const std::string kUndefined = "\x81\x8D\x8E\x8F\x90\x9D\x9E";

TEST(Cp1254, TheTableAgreesWithIconvForEveryByte) {
  testsupport::TempTree tree;
  std::string defined;
  // The counter is an int because a char could not reach the bound 0x100. Of the 224 values, 0x7F
  // and the seven undefined bytes drop out, which leaves 216.
  for (int b = 0x20; b < 0x100; ++b) {
    if (b != 0x7F && kUndefined.find(static_cast<char>(b)) == std::string::npos)
      defined += static_cast<char>(b);
  }
  testsupport::WriteFile(tree.Path("in"), defined);
  cwtest::RunResult iconv = cwtest::Shell("iconv -f CP1254 -t UTF-8 " + tree.Path("in"));
  ASSERT_EQ(iconv.status, 0) << iconv.output;
  EXPECT_EQ(cardwatch::Cp1254ToUtf8(defined), iconv.output);
  // Each way back gives the bytes again.
  std::string back;
  ASSERT_TRUE(cardwatch::Utf8ToCp1254(iconv.output, &back));
  EXPECT_EQ(back, defined);
  // One byte at a time, since iconv gives a single status for its whole input.
  for (char undefined : kUndefined) {
    testsupport::WriteFile(tree.Path("in"), std::string(1, undefined));
    EXPECT_NE(cwtest::Shell("iconv -f CP1254 -t UTF-8 " + tree.Path("in") + " 2>/dev/null").status, 0);
    EXPECT_EQ(cardwatch::Cp1254ToUtf8(std::string(1, undefined)), "\xEF\xBF\xBD");
  }
}

TEST(Cp1254, TheTurkishLettersHaveTheirBytes) {
  const std::pair<const char*, unsigned char> letters[] = {
      {"Ü", 0xDC}, {"Ş", 0xDE}, {"Ö", 0xD6}, {"Ğ", 0xD0}, {"İ", 0xDD}, {"Ç", 0xC7},
      {"ü", 0xFC}, {"ş", 0xFE}, {"ö", 0xF6}, {"ğ", 0xF0}, {"ı", 0xFD}, {"ç", 0xE7},
  };
  for (const auto& [letter, byte] : letters) {
    std::string out;
    ASSERT_TRUE(cardwatch::Utf8ToCp1254(letter, &out)) << letter;
    EXPECT_EQ(out, std::string(1, static_cast<char>(byte))) << letter;
  }
}

TEST(Cp1254, TextThatIsNotUtf8OrNotInTheCodePageIsRefused) {
  const char* refused[] = {
      "Ж",                 // a letter of another code page
      "\xF0\x9F\x94\x91",  // outside the basic plane
      "\xC3",              // cut short
      "\xC0\xAF",          // overlong
      "\xED\xA0\x80",      // a surrogate
      "\xF8\x88\x80\x80\x80",
      "abc\x80",
  };
  for (const char* text : refused) {
    // The preset value shows that a refusal writes nothing, not even the valid "abc" before a
    // stray 0x80.
    std::string out = "kept";
    EXPECT_FALSE(cardwatch::Utf8ToCp1254(text, &out)) << text;
    EXPECT_EQ(out, "kept");
  }
  std::string out;
  ASSERT_TRUE(cardwatch::Utf8ToCp1254("€ şifre", &out));
  EXPECT_EQ(out, "\x80 \xFEifre");
  ASSERT_TRUE(cardwatch::Utf8ToCp1254("", &out));
  EXPECT_EQ(out, "");
}

TEST(Cp1254, LabelsShowAsUtf8WhicheverWayTheModuleGaveThem) {
  EXPECT_EQ(cardwatch::DisplayText("Şifre"), "Şifre");
  // 0xDE would open a two-byte UTF-8 sequence, but "i" cannot continue it, so the text is read as
  // Windows-1254, where 0xDE is "Ş".
  EXPECT_EQ(cardwatch::DisplayText("\xDEifre"), "Şifre");
  EXPECT_EQ(cardwatch::DisplayText("plain"), "plain");
  EXPECT_EQ(cardwatch::DisplayText(std::string("a\0b", 3)), std::string("a\0b", 3));
}

}  // namespace
