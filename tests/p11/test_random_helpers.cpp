// The random helpers: character classes, the Luhn check digit against a
// reference walk, non-zero bytes and the kinds that keep nothing.
#include <gtest/gtest.h>

#include <string>

#include "p11/random_helpers.h"

namespace {

// The Luhn check: every second digit from the right doubled.
bool LuhnValid(const std::string& digits) {
  // The sum is plain decimal arithmetic, so the string must hold ASCII digits only; an empty
  // string sums to 0 and would count as valid.
  int sum = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    int d = digits[digits.size() - 1 - i] - '0';
    // i counts from the right, so the check digit at i = 0 is not doubled. A doubled value above 9
    // loses 9, which equals adding its two digits: 7 becomes 14 and counts as 5, so "75" sums to 5
    // + 5 = 10.
    if (i % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  return sum % 10 == 0;
}

TEST(RandomHelpers, LuhnCheckDigitOfKnownNumbers) {
  struct Case {
    std::string text;
    char digit;
  };
  // The '?' holds the place the helper overwrites. "9?" gives 18 - 9 = 9 and so needs 1; "?" has
  // nothing before it and needs 0.
  for (const Case& c : {Case{"7992739871?", '3'}, Case{"?", '0'}, Case{"7?", '5'},
                        Case{"453201511283036?", '6'}, Case{"000000000000000?", '0'}, Case{"9?", '1'}}) {
    std::string text = c.text;
    LuhnCheckDigit(reinterpret_cast<unsigned char*>(text.data()), text.size());
    EXPECT_EQ(text.back(), c.digit) << c.text;
    EXPECT_TRUE(LuhnValid(text)) << text;
  }
}

TEST(RandomHelpers, DigitsEndInALuhnDigit) {
  for (int round = 0; round < 50; ++round) {
    unsigned char out[16];
    ASSERT_EQ(RandomText(kRandomDigits, out, sizeof(out)), CKR_OK);
    const std::string text(reinterpret_cast<char*>(out), sizeof(out));
    EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
    EXPECT_TRUE(LuhnValid(text)) << text;
  }
}

TEST(RandomHelpers, ClassesKeepOnlyTheirCharacters) {
  unsigned char out[400];
  ASSERT_EQ(RandomText(kRandomUpper | kRandomLower, out, sizeof(out)), CKR_OK);
  const std::string letters(reinterpret_cast<char*>(out), sizeof(out));
  EXPECT_EQ(letters.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  // Over 400 characters, a missing case by pure chance is practically ruled out, so these two
  // checks don't make the test flaky.
  EXPECT_NE(letters.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_NE(letters.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  ASSERT_EQ(RandomText(kRandomNonZero, out, sizeof(out)), CKR_OK);
  for (unsigned char c : out) EXPECT_NE(c, 0);
  // Letters with the Luhn bit: the last character is a digit.
  ASSERT_EQ(RandomText(kRandomUpper | kRandomLuhn, out, 8), CKR_OK);
  // Only the class of the last character is checked, because letters have no value in LuhnValid.
  EXPECT_TRUE(out[7] >= '0' && out[7] <= '9');
}

TEST(RandomHelpers, AKindThatKeepsNothingIsRefusedNotLooped) {
  unsigned char out[4];
  // The Luhn bit shapes the last character but names no class to draw the others from, so alone it
  // is refused just like 0.
  EXPECT_EQ(RandomText(kRandomLuhn, out, sizeof(out)), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(RandomText(0, out, sizeof(out)), CKR_ARGUMENTS_BAD);
}

TEST(RandomHelpers, FillTakesTheCapacityAndSeedAccepts) {
  CBuffer buffer;
  ASSERT_EQ(buffer.Reserve(33), CKR_OK);
  ASSERT_EQ(RandomFill(kRandomAnyByte, buffer), CKR_OK);
  // RandomFill takes its size from the reserved capacity: 33 bytes reserved become a length of 33.
  EXPECT_EQ(buffer.GetLength(), 33u);
  CBuffer other;
  ASSERT_EQ(other.Reserve(33), CKR_OK);
  ASSERT_EQ(RandomFill(kRandomAnyByte, other), CKR_OK);
  EXPECT_NE(buffer.Compare(other), 0);
  EXPECT_EQ(RandomSeedBuffer(buffer), CKR_OK);
}

}  // namespace
