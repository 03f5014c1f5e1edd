// The CardOS family's helpers, which the SetCOS and CardOS drivers share:
// normalised numbers, the access translation, the file parameters and the
// size rule.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "p11/card/drivers/card_cardos_family.h"
#include "tests/support/scripted_reader.h"

using testsupport::CScriptedReader;

namespace {

using Bytes = std::vector<uint8_t>;

// Exercises pure helpers that turn numbers and file attributes into the card's byte forms, with no
// reader exchange involved. The number form is a count byte followed by the value shifted left by
// that many bits, and the key component wraps this form in a marker and a length. The header test
// builds whole parameter blocks from a kind, an identifier, a size and access conditions. Sizes
// and lengths passed by pointer go in as room and come back as bytes used, so the tests reset them
// before each call.
TEST(CardOsNormalise, KnownValues) {
  const struct {
    const char* number;
    bool shift;
    const char* card;
  } cases[] = {
      {"010001", true, "07800080"}, {"010001", false, "00010001"}, {"80", true, "0080"},
      {"7F", true, "01FE"},         {"00FF", true, "08FF00"},      {"C3A5", true, "00C3A5"},
      {"0123", true, "079180"},
  };
  for (const auto& c : cases) {
    const Bytes in = CScriptedReader::Bytes(c.number);
    uint8_t out[8];
    size_t n = sizeof out;
    // With the shift, the value moves left until its top bit is set: 010001 moves by 7 and becomes
    // 07 800080. A leading zero byte counts as eight bits, so 00FF becomes 08 FF00. Without the
    // shift the count is 0 and the value is unchanged.
    ASSERT_EQ(CardOsNormaliseNumber(true, in.data(), in.size(), out, &n, c.shift), CKR_OK);
    EXPECT_EQ(CScriptedReader::Hex(out, n), c.card) << c.number;
    uint8_t back[8];
    size_t m = sizeof back;
    // The way back takes the shift from the count byte, so passing false here also restores values
    // that were made with true.
    ASSERT_EQ(CardOsNormaliseNumber(false, out, n, back, &m, false), CKR_OK);
    // A leading zero byte shifted out comes back as a trailing-zero-free
    // value of the same length.
    if (in[0] != 0) {
      EXPECT_EQ(CScriptedReader::Hex(back, m), c.number);
    }
  }
}

TEST(CardOsNormalise, RoundTripsAndErrors) {
  // The fixed seed gives the same 200 numbers on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    Bytes in(1 + random() % 130);
    for (uint8_t& b : in) b = static_cast<uint8_t>(random());
    // The exact round trip is checked only for values without a leading zero byte, as in the test
    // above.
    if (in[0] == 0) in[0] = 1;
    for (bool shift : {true, false}) {
      // The card form is one byte longer than the number, for the count.
      Bytes card(in.size() + 1);
      size_t n = card.size();
      ASSERT_EQ(CardOsNormaliseNumber(true, in.data(), in.size(), card.data(), &n, shift), CKR_OK);
      if (shift) {
        EXPECT_TRUE(card[1] & 0x80);
      }
      // In place: the value moves one byte to the front.
      size_t m = card.size();
      // Source and destination are the same buffer, so the helper must not overwrite a byte that
      // it still has to read.
      ASSERT_EQ(CardOsNormaliseNumber(false, card.data(), n, card.data(), &m, false), CKR_OK);
      ASSERT_EQ(m, in.size());
      EXPECT_EQ(Bytes(card.begin(), card.begin() + m), in);
    }
  }
  uint8_t out[4];
  size_t n = sizeof out;
  const uint8_t one[1] = {1};
  // Four refusals follow: an empty number, room for one byte where two are needed, a shift count
  // of 9 when 8 is the highest seen above, and a card form that is a lone count byte with no
  // number behind it.
  EXPECT_EQ(CardOsNormaliseNumber(true, one, 0, out, &n, true), CKR_DEVICE_ERROR);
  n = 1;
  EXPECT_EQ(CardOsNormaliseNumber(true, one, 1, out, &n, true), CKR_DEVICE_ERROR);
  const uint8_t badShift[3] = {9, 1, 2};
  n = sizeof out;
  EXPECT_EQ(CardOsNormaliseNumber(false, badShift, 3, out, &n, false), CKR_DEVICE_ERROR);
  n = sizeof out;
  EXPECT_EQ(CardOsNormaliseNumber(false, one, 1, out, &n, false), CKR_DEVICE_ERROR);
}

TEST(CardOsHeader, ParametersOfEachKind) {
  const uint8_t access[kFileAccessCount] = {0xFF, 0x01, 0x02, 0x80, 0x04};
  uint8_t buffer[64];
  size_t n = sizeof buffer;
  ASSERT_EQ(CardOsFormatHeader("Card Siemens", kCardFileEf, 0x5001, 0x60, access, nullptr, 0,
                               &CardOsMapAccessCondition, buffer, &n),
            CKR_OK);
  // The block is 2 + 0x18 = 26 bytes: size, kind, identifier, the 85 field and the six access
  // bytes under 86. The same access array gives a different 86 field for each kind of file below.
  EXPECT_EQ(CScriptedReader::Hex(buffer, n),
            CScriptedReader::Hex(CScriptedReader::Bytes("6F18 81020060 820101 83025001 8503010000 "
                                                        "8606 00 00 10 F0 F0 F0")
                                     .data(),
                                 26));
  // The name has 20 bytes, but only the first 16 go into the 84 field. Those 18 extra bytes raise
  // the length from 0x18 to 0x2A.
  const uint8_t name[20] = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  n = sizeof buffer;
  ASSERT_EQ(CardOsFormatHeader("Card Siemens", kCardFileDf, 0x5015, 0x1000, access, name, sizeof name,
                               &CardOsMapAccessCondition, buffer, &n),
            CKR_OK);
  EXPECT_EQ(CScriptedReader::Hex(buffer, n),
            "6F2A"
            "81021000"
            "820138"
            "83025015"
            "8503030000"
            "8606"
            "00"
            "00"
            "F0"
            "40"
            "F0F0"
            "8410" +
                CScriptedReader::Hex(name, 16));
  n = sizeof buffer;
  ASSERT_EQ(CardOsFormatHeader("Card Siemens", kCardFileKey, 0x4B01, 0x200, access, nullptr, 0,
                               &CardOsMapAccessCondition, buffer, &n),
            CKR_OK);
  // The first 13 bytes are the outer header, size, kind and identifier; the comparison starts at
  // the 85 field, where a key file differs.
  EXPECT_EQ(CScriptedReader::Hex(buffer + 13, 13),
            "8503010000"
            "8606"
            "200000F0F0F0");
  // A buffer below 64 bytes is refused outright, even though this header would need only 26.
  n = 63;
  EXPECT_EQ(CardOsFormatHeader("Card Siemens", kCardFileEf, 1, 1, access, nullptr, 0,
                               &CardOsMapAccessCondition, buffer, &n),
            CKR_DEVICE_ERROR);
  n = sizeof buffer;
  // The size field has two bytes, so 0x10000 is the first size that can't be written.
  EXPECT_EQ(CardOsFormatHeader("Card Siemens", kCardFileEf, 1, 0x10000, access, nullptr, 0,
                               &CardOsMapAccessCondition, buffer, &n),
            CKR_DEVICE_ERROR);
}

// The result is the smallest 64 * k - 32 that holds the size: 33 is past 32 and goes to 96, and
// 936 is past 928 and goes to 992. The last row crosses 32 bits, so the result must be a 64-bit
// value.
TEST(CardOsSizes, TheFormSixtyFourKMinusThirtyTwo) {
  EXPECT_EQ(CardOsRoundFileSize(0), 32u);
  EXPECT_EQ(CardOsRoundFileSize(32), 32u);
  EXPECT_EQ(CardOsRoundFileSize(33), 96u);
  EXPECT_EQ(CardOsRoundFileSize(96), 96u);
  EXPECT_EQ(CardOsRoundFileSize(97), 160u);
  EXPECT_EQ(CardOsRoundFileSize(936), 992u);
  EXPECT_EQ(CardOsRoundFileSize(872), 928u);
  EXPECT_EQ(CardOsRoundFileSize(0xFFFFFFFFull), 0x100000020ull);
}

TEST(CardOsKeyComponent, RoomAndMarkers) {
  const uint8_t e[3] = {0x01, 0x00, 0x01};
  uint8_t buffer[8];
  // The output is the marker 80, the length 04 and the shifted number 07 800080, six bytes that
  // exactly fill the room. The returned pointer is where the next component would go.
  uint8_t* end = CardOsAppendKeyComponent("Card Siemens", e, 3, buffer, 6, true);
  ASSERT_EQ(end, buffer + 6);
  EXPECT_EQ(CScriptedReader::Hex(buffer, 6), "800407800080");
  // One byte less room, an empty number or a null buffer each give a null pointer, which a caller
  // must check before it appends more.
  EXPECT_EQ(CardOsAppendKeyComponent("Card Siemens", e, 3, buffer, 5, true), nullptr);
  EXPECT_EQ(CardOsAppendKeyComponent("Card Siemens", e, 0, buffer, 8, true), nullptr);
  EXPECT_EQ(CardOsAppendKeyComponent("Card Siemens", e, 3, nullptr, 8, true), nullptr);
}

}  // namespace
