// The TBC80 driver against scripted readers: chunk sizes in words, SELECT
// with its fetched answer and word sizes, READ BINARY at word offsets, the
// PINs, the GPK key commands and the status-word map.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p11/card/card_drivers.h"
#include "p11/card/drivers/card_bull.h"
#include "tests/support/scripted_reader.h"

using testsupport::CScriptedReader;
using testsupport::Path;

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the driver byte for byte without a card. An exchange test builds a Card, queues the
// expected commands with their answers, calls the driver and then asks the reader whether the
// script ran out with nothing left over and nothing extra. The order of a script is therefore part
// of the rule under test, such as VERIFY before UPDATE BINARY or before the key commands. Calls
// that must be refused early are checked by an empty list of sent commands, or by a script that
// has no step for them.
const Bytes kAtr = CScriptedReader::Bytes("3B680000432000CF0C7A0102");

std::string Repeat(const std::string& hex, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex;
  return out;
}

// The PIN is stored already padded to eight bytes with FF, and these eight bytes are what kVerify
// carries. The reference is 1, yet the expected VERIFY has P2 00, so a driver that used the
// reference would fail the script.
PinRecord Pin(uint8_t bit = kPinBitUser1) {
  PinRecord pin;
  const uint8_t stored[8] = {'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF};
  pin.Set(bit, stored, sizeof stored);
  pin.reference = 1;
  return pin;
}

// The reader is declared before the card because the card's constructor takes its address. Members
// are built in this order and destroyed in reverse, so the reader outlives the card.
struct Card {
  explicit Card(uint8_t protocol = 0, uint8_t maxTransfer = 255)
      : reader(protocol, maxTransfer), card(&reader, kAtr.data(), kAtr.size()) {}
  CScriptedReader reader;
  CCardBull card;
};

const std::string kVerify = "BC 20 00 00 08 31323334FFFFFFFF";

TEST(Tbc80Identify, TypeNamesAndChunksInWords) {
  Card c;
  EXPECT_EQ(c.card.type(), kCardTypeTbc80);
  EXPECT_STREQ(c.card.manufacturer(), "Bull");
  EXPECT_STREQ(c.card.model(), "TBC80");
  EXPECT_EQ(c.card.versionMajor(), 1);
  EXPECT_EQ(c.card.cla(), 0xBC);
  // Reads are addressed in words of four bytes, so the transfer limit is rounded down to a
  // multiple of four: 255 gives 63 words, or 252 bytes.
  EXPECT_EQ(c.card.readChunk(), 252);
  // Writes have a lower ceiling than reads: 192 here although 255 bytes could be transferred. With
  // a limit of 130 both chunks fall to 128.
  EXPECT_EQ(c.card.writeChunk(), 192);
  Card small(0, 130);
  EXPECT_EQ(small.card.readChunk(), 128);
  EXPECT_EQ(small.card.writeChunk(), 128);
  CK_MECHANISM_TYPE list[1] = {};
  CK_ULONG count = 0;
  // The count goes in as the room in the list and comes back as the number needed. Zero room with
  // a non-null list is an error, but still reports 1.
  EXPECT_EQ(c.card.GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(c.card.GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
  EXPECT_EQ(info.ulMaxKeySize, 1024u);
  EXPECT_EQ(c.card.SelectAid(nullptr, 0), CKR_FUNCTION_FAILED);
  std::unique_ptr<CCard> made =
      CardFamilyOf(CardFamilyId::kTbc80).create(&c.reader, kAtr.data(), kAtr.size());
  EXPECT_NE(dynamic_cast<CCardBull*>(made.get()), nullptr);
  char atrList[64];
  size_t size = sizeof atrList;
  ASSERT_EQ(CCardBull::GetAtrList(atrList, &size), CKR_OK);
  EXPECT_TRUE(
      CCard::MatchAtr(atrList, CScriptedReader::Hex(kAtr.data(), kAtr.size()).c_str(), std::strlen(atrList)));
  // Identity, mechanism queries, the factory and the refused SelectAid must all work without a
  // single command to the card.
  EXPECT_TRUE(c.reader.sent().empty());
}

TEST(Tbc80Select, TheLastAnswerIsFetchedAndItsSizeIsInWords) {
  Card c;
  CardPath keep;
  // A path is walked one identifier at a time, and only the last SELECT is followed by GET
  // RESPONSE, although each one answers a plain 9000. The last step belongs to the second Select:
  // its first identifier is refused, so the rest of that path is not sent.
  c.reader.Expect({{"BC A4 00 00 02 3F00", "9000"},
                   {"BC A4 00 00 02 5015", "9000"},
                   {"BC A4 00 00 02 4401", "9000"},
                   {"BC C0 00 00 0C", "620A0010 4401 01 0000000000 9000"},
                   {"BC A4 00 00 02 3F00", "6A82"}});
  ASSERT_EQ(c.card.Select(Path("3F0050154401", &keep)), CKR_OK);
  // The header holds 0x0010 words after 620A. The size is 16 * 4 = 64 bytes plus 8, hence 72.
  EXPECT_EQ(c.card.selectedFileSize(), 72u);
  EXPECT_EQ(c.card.Select(Path("3F0050154402", &keep)), CKR_PIN_INCORRECT);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

TEST(Tbc80Select, DataAtOnceAndTheApplicationWalk) {
  // T=1: Le goes with the data; an answer with data needs no GET RESPONSE,
  // and four bytes are no header.
  Card t1(1);
  CardPath keep;
  t1.reader.Expect({{"BC A4 00 00 02 3F00 00", "9000"},
                    {"BC A4 00 00 02 4331 00", "620A0091 4331 01 0000000000 9000"},
                    {"BC A4 00 00 02 4401 00", "620A0010 9000"}});
  ASSERT_EQ(t1.card.Select(Path("3F004331", &keep)), CKR_OK);
  // 0x0091 is 145 words: 145 * 4 + 8 = 588.
  EXPECT_EQ(t1.card.selectedFileSize(), 588u);
  ASSERT_EQ(t1.card.Select(Path("4401", &keep)), CKR_OK);
  // The four bytes 620A0010 are too short for a header, so the select succeeds and the size of the
  // previous file stays in place.
  EXPECT_EQ(t1.card.selectedFileSize(), 588u);
  EXPECT_TRUE(t1.reader.Done()) << t1.reader.Report();

  // A bare identifier: the application walked first as the eGate walks it
  // (GET RESPONSE with Le = SW2 after 61xx, nothing after 9000; its errors
  // are not the Select's), then the file with its header.
  for (const bool waits : {true, false}) {
    Card c;
    const Bytes app = CScriptedReader::Bytes("3F005015");
    ASSERT_EQ(c.card.SetApplicationPath(app.data(), app.size()), CKR_OK);
    std::vector<CScriptedReader::Step> steps = {{"BC A4 00 00 02 3F00", "9000"}};
    if (waits) {
      steps.push_back({"BC A4 00 00 02 5015", "6110"});
      // The fetch after the application's SELECT fails with 6F00 on purpose. The walk goes on and
      // the Select of 4401 must still return CKR_OK.
      steps.push_back({"BC C0 00 00 10", "6F00"});
    } else {
      steps.push_back({"BC A4 00 00 02 5015", "9000"});
    }
    steps.push_back({"BC A4 00 00 02 4401", "610C"});
    steps.push_back({"BC C0 00 00 0C", "620A0010 4401 01 0000000000 9000"});
    c.reader.Expect(steps);
    ASSERT_EQ(c.card.Select(Path("4401", &keep)), CKR_OK) << waits;
    EXPECT_EQ(c.card.selectedFileSize(), 72u);
    EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  }
}

// UPDATE BINARY takes its offset in bytes, unlike READ BINARY in the next test. The 200 bytes go
// out as 192 at offset 0 and 8 at offset 0x00C0, which is 192. The file holds 0x40 * 4 + 8 = 264
// bytes, so the second call, from 100 to 300, does not fit. It is refused only after SELECT and
// VERIFY, which is why the script ends with those steps and no D6.
TEST(Tbc80Write, ByteOffsetsBoundedByTheFile) {
  Card c;
  CardPath keep;
  const std::string select = "BC A4 00 00 02 4331";
  const std::string header = "620A0040 4331 01 0000000000 9000";  // 264 bytes
  c.reader.Expect({{select, "9000"},
                   {"BC C0 00 00 0C", header},
                   {kVerify, "9000"},
                   {"BC D6 00 00 C0 " + Repeat("11", 192), "9000"},
                   {"BC D6 00 C0 08 " + Repeat("11", 8), "9000"},
                   {select, "9000"},
                   {"BC C0 00 00 0C", header},
                   {kVerify, "9000"}});
  const Bytes bytes = CScriptedReader::Bytes(Repeat("11", 200));
  const DataBlob data{static_cast<uint32_t>(bytes.size()), const_cast<uint8_t*>(bytes.data())};
  PinRecord pin = Pin();
  ASSERT_EQ(c.card.Write(Path("4331", &keep), data, pin), CKR_OK);
  // Past the end: nothing written.
  EXPECT_EQ(c.card.Write(Path("4331", &keep, 100), data, pin), CKR_DEVICE_MEMORY);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

// P1 and P2 hold the offset in words. Byte 256 is word 0x40, and each chunk of 252 bytes advances
// it by 63 words: 0x40, 0x7F, 0xBE, 0xFD, then 0x13C, where the carry reaches P1. The fetch asks
// for 0C even though the card announced 12 in 6112, so the length is fixed and not taken from SW2.
TEST(Tbc80Read, WordOffsets) {
  Card c;
  CardPath keep;
  // A file of 0x200 words + 8 bytes, read from byte 256 on.
  c.reader.Expect({{"BC A4 00 00 02 4331", "6112"},
                   {"BC C0 00 00 0C", "62 0A 0200 4331 01 0000000000 9000"},
                   {"BC B0 00 40 FC", Repeat("11", 252) + "9000"},
                   {"BC B0 00 7F FC", Repeat("22", 252) + "9000"},
                   {"BC B0 00 BE FC", Repeat("33", 252) + "9000"},
                   {"BC B0 00 FD FC", Repeat("44", 252) + "9000"},
                   {"BC B0 01 3C FC", Repeat("55", 252) + "9000"}});
  uint8_t buffer[1260];
  DataBlob data{sizeof buffer, buffer};
  // An empty PIN record means that no VERIFY is sent before the read.
  PinRecord none;
  ASSERT_EQ(c.card.Read(Path("4331", &keep, 256), data, none, 0), CKR_OK);
  EXPECT_EQ(data.count, 1260u);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  // A byte offset between two words cannot be addressed.
  Card odd;
  // The offset is checked after the file is selected and its header fetched, so these two commands
  // are expected and no READ BINARY follows them.
  odd.reader.Expect(
      {{"BC A4 00 00 02 4331", "9000"}, {"BC C0 00 00 0C", "62 0A 0200 4331 01 0000000000 9000"}});
  DataBlob more{sizeof buffer, buffer};
  EXPECT_EQ(odd.card.Read(Path("4331", &keep, 2), more, none, 0), CKR_DEVICE_ERROR);
  EXPECT_TRUE(odd.reader.Done()) << odd.reader.Report();
}

TEST(Tbc80Pins, VerifyChangeAndWhatIsRefused) {
  Card c;
  PinRecord pin = Pin();
  PinRecord other = Pin();
  other.pin[0] = '9';
  PinRecord so = Pin(kPinBitSo);
  // ChangePin first verifies the old PIN. The 63C1 ends the first call before any change command.
  // In the second call the 9000 lets INS 24 follow, with the old and the new PIN as 16 bytes. The
  // two refused calls have no step, so they must send nothing.
  c.reader.Expect(
      {{kVerify, "63C1"}, {kVerify, "9000"}, {"BC 24 00 00 10 31323334FFFFFFFF 39323334FFFFFFFF", "9000"}});
  EXPECT_EQ(c.card.ChangePin(pin, other), CKR_PIN_INCORRECT);
  EXPECT_EQ(c.card.ChangePin(pin, other), CKR_OK);
  EXPECT_EQ(c.card.VerifyPin(so), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(c.card.UnlockPin(pin, other), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

TEST(Tbc80Pins, EveryReferenceIsPinZero) {
  Card c;
  for (const uint8_t bit : {kPinBitUser1, kPinBitUser2, kPinBitUser3}) {
    c.reader.Expect(kVerify, "9000");
    PinRecord pin = Pin(bit);
    // The reference takes a different value on each round, while the expected command stays the
    // same.
    pin.reference = static_cast<uint8_t>(bit + 0x80);
    EXPECT_EQ(c.card.VerifyPin(pin), CKR_OK);
  }
  PinRecord none;
  // A record without a PIN succeeds without a command; the script holds just the three steps of
  // the loop.
  EXPECT_EQ(c.card.VerifyPin(none), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

TEST(Tbc80Rsa, TheGpkKeyCommands) {
  const std::string block = Repeat("5A", 128);
  const std::string result = Repeat("A5", 128);
  Card c;
  // Here the PIN is verified before the key file is selected. The last three commands use class BA
  // instead of BC: one that sets up the operation, one that carries the 128 bytes, and a GET
  // RESPONSE for the result.
  c.reader.Expect({{kVerify, "9000"},
                   {"BC A4 00 00 02 3F00", "9000"},
                   {"BC A4 00 00 02 5015", "9000"},
                   {"BC A4 00 00 02 4B01", "9000"},
                   {"BC C0 00 00 0C", "62 0A 0080 4B01 11 0000000000 9000"},
                   {"BA A8 1C 01 04", "01010400 9000"},
                   {"BA AC 00 00 80 " + block, "9000"},
                   {"BA C0 00 00 80", result + "9000"}});
  CardPath keep;
  PinRecord pin = Pin();
  Bytes in = CScriptedReader::Bytes(block);
  uint8_t out[128];
  DataBlob input{128, in.data()};
  DataBlob output{sizeof out, out};
  ASSERT_EQ(c.card.Sign(CKM_RSA_X_509, Path("3F0050154B01", &keep), pin, input, output), CKR_OK);
  EXPECT_EQ(CScriptedReader::Hex(out, output.count), result);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  Card none;
  // Empty input is refused before the PIN is verified or the key selected, so this card sees no
  // traffic.
  DataBlob empty{0, in.data()};
  DataBlob roomy{sizeof out, out};
  EXPECT_EQ(none.card.Decrypt(CKM_RSA_X_509, Path("3F0050154B01", &keep), pin, empty, roomy),
            CKR_DATA_LEN_RANGE);
  EXPECT_TRUE(none.reader.sent().empty());
}

TEST(Tbc80StatusWords, TheMap) {
  struct Row {
    uint16_t sw;
    CK_RV rv;
  };
  // Success covers 91xx and 61xx as well as 9000, but not 9Fxx or 6Cxx. A missing file, 6A82,
  // shares its code with a wrong PIN, so a caller can't tell them apart by the result. 63C0, with
  // no tries left, is still a wrong PIN; the locked code comes from 6983.
  const Row rows[] = {
      {0x9000, CKR_OK},
      {0x9100, CKR_OK},
      {0x6110, CKR_OK},
      {0x9F08, CKR_DEVICE_ERROR},
      {0x6C00, CKR_DEVICE_ERROR},
      {0x9004, CKR_PIN_INCORRECT},
      {0x9804, CKR_PIN_INCORRECT},
      {0x6983, CKR_PIN_LOCKED},
      {0x63C0, CKR_PIN_INCORRECT},
      {0x6A82, CKR_PIN_INCORRECT},
      {0x6700, CKR_DEVICE_ERROR},
      {0x6282, CKR_DEVICE_ERROR},
      {0x6A84, CKR_DEVICE_MEMORY},
      {0x9404, CKR_DEVICE_ERROR},
  };
  Card c;
  for (const Row& r : rows) EXPECT_EQ(c.card.MapStatusWord(r.sw), r.rv) << std::hex << r.sw;
}

}  // namespace
