// The soft token's info value and the rules for new PINs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "common/pkcs11/pkcs11_api.h"
#include "common/pkcs11/vsc.h"

namespace {

struct PinCase {
  const char* pin;
  unsigned minimum;
  unsigned maximum;
  uint8_t type;
  unsigned long expected;
};

// Shown by its values, never by the struct's bytes (a pointer among them).
void PrintTo(const PinCase& c, std::ostream* out) {
  *out << '"' << c.pin << "\" " << c.minimum << ".." << c.maximum << " type 0x" << std::hex
       << static_cast<unsigned>(c.type) << std::dec;
}

// The PINs of the table are letters and digits, so each case is named by
// its type, PIN and length range.
std::string PinCaseName(const ::testing::TestParamInfo<PinCase>& info) {
  char type[8];
  std::snprintf(type, sizeof type, "%02x", info.param.type);
  return std::string("Type") + type + "_" + info.param.pin + "_" + std::to_string(info.param.minimum) + "to" +
         std::to_string(info.param.maximum);
}

class NewPin : public ::testing::TestWithParam<PinCase> {};

TEST_P(NewPin, RulesOfItsType) {
  const PinCase& c = GetParam();
  EXPECT_EQ(VscCheckNewPin(c.pin, strlen(c.pin), c.minimum, c.maximum, c.type), c.expected) << c.pin;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NewPin,
    ::testing::Values(
        // Type 2: alphabetical runs in any case, digits, repeats, keyboard columns.
        PinCase{"xabcz1", 4, 8, 2, CKR_PIN_INVALID}, PinCase{"xABCz1", 4, 8, 2, CKR_PIN_INVALID},
        PinCase{"a1m5x8", 4, 8, 2, CKR_OK}, PinCase{"a1234b", 4, 8, 2, CKR_PIN_INVALID},
        PinCase{"k1m7t6", 4, 8, 2, CKR_OK}, PinCase{"x1m7t6q0", 4, 8, 2, CKR_OK},
        PinCase{"x1mmmt", 4, 8, 2, CKR_PIN_INVALID}, PinCase{"p1QAZ7", 4, 8, 2, CKR_PIN_INVALID},
        PinCase{"k1m73", 4, 8, 2, CKR_PIN_INVALID},
        // The last two characters count toward the digit rule.
        PinCase{"km73", 4, 8, 2, CKR_OK}, PinCase{"k739", 4, 8, 2, CKR_PIN_INVALID},
        // Type 3 ignores sequences; bit 7 changes nothing.
        PinCase{"qwerty", 4, 8, 3, CKR_OK}, PinCase{"qwer11", 4, 8, 3, CKR_OK},
        PinCase{"qweee1", 4, 8, 3, CKR_PIN_INVALID}, PinCase{"xabcz1", 4, 8, 0x82, CKR_PIN_INVALID},
        PinCase{"qwerty", 4, 8, 0x83, CKR_OK},
        // Types 0, 1 and others: length only.
        PinCase{"aaaa", 4, 8, 0, CKR_OK}, PinCase{"1234", 4, 8, 1, CKR_OK},
        PinCase{"abc", 4, 8, 5, CKR_PIN_LEN_RANGE}, PinCase{"abcdefghi", 4, 8, 0, CKR_PIN_LEN_RANGE},
        PinCase{"a1m5x8q2z", 4, 8, 2, CKR_PIN_LEN_RANGE}, PinCase{"abcdefghi", 4, 8, 3, CKR_PIN_LEN_RANGE},
        // Shorter than three characters: no windows.
        PinCase{"ab", 2, 8, 2, CKR_OK}),
    PinCaseName);

TEST(NewPinRules, DigitsCountTheWholePin) {
  EXPECT_TRUE(VscCheckDigits("ab12", 4, 0, 2));
  EXPECT_FALSE(VscCheckDigits("a123", 4, 0, 2));
  EXPECT_FALSE(VscCheckDigits("abcd", 4, 1, 2));
}

TEST(NewPinRules, RepeatsAndSequences) {
  EXPECT_TRUE(VscCheckRepeats("xx111", 5));
  EXPECT_FALSE(VscCheckRepeats("x11x1", 5));
  EXPECT_TRUE(VscCheckSequences("zzmju", 5));
  EXPECT_FALSE(VscCheckSequences("zkzkz", 5));
  // The blanks belong to the text.
  EXPECT_TRUE(VscCheckSequences("9 9", 3));
}

TEST(InfoValue, DecodesThreeToThirtyFiveBytes) {
  const uint8_t three[] = {4, 8, 0x82};
  SoftTokenInfoValue info;
  ASSERT_TRUE(VscDecodeInfo(three, sizeof(three), &info));
  EXPECT_EQ(info.minPinLength, 4);
  EXPECT_EQ(info.maxPinLength, 8);
  EXPECT_EQ(info.pinType, 0x82);
  EXPECT_TRUE(info.name.empty());
  uint8_t longer[36] = {2, 32, 0};
  EXPECT_FALSE(VscDecodeInfo(longer, 36, &info));
  EXPECT_TRUE(VscDecodeInfo(longer, 35, &info));
  EXPECT_FALSE(VscDecodeInfo(longer, 2, &info));
}

TEST(InfoValue, NameIsCutAtACharacterBoundary) {
  SoftTokenInfoValue info;
  info.name = std::string(40, 'n');
  uint8_t out[kVscInfoMaxLength];
  EXPECT_EQ(VscEncodeInfo(info, out), 35u);
  // 31 ASCII bytes and a two-byte character would need 33 bytes.
  info.name = std::string(31, 'n') + "\xc3\xa4";
  EXPECT_EQ(VscEncodeInfo(info, out), 34u);
  SoftTokenInfoValue back;
  ASSERT_TRUE(VscDecodeInfo(out, 34, &back));
  EXPECT_EQ(back.name, std::string(31, 'n'));
}

}  // namespace
