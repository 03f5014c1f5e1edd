// The eGate driver against scripted readers: identity, selection one
// identifier at a time, PINs, the chained RSA operation, file headers and
// their access nibbles, PIN files, the key record files and deletion, byte
// for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p11/card/card_drivers.h"
#include "p11/card/drivers/card_common.h"
#include "p11/card/drivers/card_egate.h"
#include "p11/card/drivers/card_status_maps.h"
#include "tests/support/scripted_reader.h"

using testsupport::CScriptedReader;
using testsupport::Path;

namespace {

using Bytes = std::vector<uint8_t>;

// Handed to each driver built here. The identity test also matches its hex text against the
// driver's own ATR list, so a replacement value must still match that list.
const Bytes kAtr = CScriptedReader::Bytes("3B951840FF6201020304");

// Counts copies of the text, not digits: Repeat("AB", 18) gives 36 digits, which is 18 bytes on
// the wire.
std::string Repeat(const std::string& hex, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex;
  return out;
}

std::string HexOf(const Bytes& b) { return CScriptedReader::Hex(b.data(), b.size()); }

// Consecutive values make a shifted, dropped or wrongly ordered byte visible in a comparison. The
// cast wraps past FF, so Sequence(256, 0x80) runs from 80 to FF and then from 00 to 7F.
Bytes Sequence(size_t n, uint8_t start = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// Works on its own copy, so the caller can go on comparing with the original. The tests use it to
// turn a number with its high byte first into the low-byte-first order that the card commands
// carry.
Bytes Reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// The PIN is "1234" zero-filled to eight bytes, because the commands carry the full eight. The
// reference turns up as P2 of VERIFY. With the defaults the record produces exactly the kVerify
// command, so a change to either must be made in both places.
PinRecord UserPin(uint8_t reference = 1, uint8_t bit = kPinBitUser1) {
  PinRecord pin;
  const uint8_t stored[8] = {'1', '2', '3', '4', 0, 0, 0, 0};
  pin.Set(bit, stored, sizeof stored);
  pin.reference = reference;
  return pin;
}

// A SELECT answer of the card: 00 00 size fid type, access bytes.
std::string Fci(uint16_t size, const std::string& fid = "0012", const std::string& type = "01") {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", size);
  // The parts add up to 2 + 2 + 2 + 1 + 4 + 2 + 3 = 16 bytes. That is why the scripts announce the
  // answer with 6110 and fetch it with a GET RESPONSE of length 10 hex; a part of another length
  // would break both.
  return std::string("0000") + text + fid + type + "00000000" + "0103" + "000000";
}

// The reader must be declared before the driver: members are built in declaration order, and the
// driver's constructor receives the reader's address. Destruction runs the other way, so the
// reader also outlives the driver.
struct Card {
  explicit Card(uint8_t protocol = 0, uint8_t maxTransfer = 255)
      : reader(protocol, maxTransfer), card(&reader, kAtr.data(), kAtr.size()) {}
  CScriptedReader reader;
  CCardEgate card;
};

// The VERIFY that UserPin() with its defaults leads to: reference 1 in P2, then the eight stored
// bytes.
const std::string kVerify = "C0 20 00 01 08 3132333400000000";

// ----- identity ----------------------------------------------------------------------

TEST(EgateIdentify, TypeNamesVersionAndChunks) {
  Card c;
  EXPECT_EQ(c.card.type(), kCardTypeEgate);
  EXPECT_STREQ(c.card.manufacturer(), "Axalto");
  EXPECT_STREQ(c.card.model(), "Axalto eGate");
  EXPECT_EQ(c.card.versionMajor(), 1);
  EXPECT_EQ(c.card.versionMinor(), 0);
  EXPECT_EQ(c.card.cla(), 0xC0);
  // Reading follows the reader's limit, while writing takes the smaller of that limit and 192. A
  // limit of 255 therefore gives 255 and 192, and a limit of 130 gives 130 for both.
  EXPECT_EQ(c.card.readChunk(), 255);
  EXPECT_EQ(c.card.writeChunk(), 192);
  Card small(0, 130);
  EXPECT_EQ(small.card.readChunk(), 130);
  EXPECT_EQ(small.card.writeChunk(), 130);
  // Building the driver and asking for its properties must not talk to the card.
  EXPECT_TRUE(c.reader.sent().empty());
  // The factory's eGate row builds this driver; its list is the family's.
  std::unique_ptr<CCard> made =
      CardFamilyOf(CardFamilyId::kEgate).create(&c.reader, kAtr.data(), kAtr.size());
  // The factory returns the base class, so the cast is what shows that the concrete driver was
  // made.
  EXPECT_NE(dynamic_cast<CCardEgate*>(made.get()), nullptr);
  char list[64];
  size_t size = sizeof list;
  ASSERT_EQ(CCardEgate::GetAtrList(list, &size), CKR_OK);
  EXPECT_TRUE(CCard::MatchAtr(list, HexOf(kAtr).c_str(), std::strlen(list)));
}

TEST(EgateIdentify, MechanismsAndTheirInformation) {
  Card c;
  CK_MECHANISM_TYPE list[2] = {};
  // The array has two places but the count claims one, which forces the short-buffer answer. That
  // call also stores the needed count of 2, and the second call relies on it.
  CK_ULONG count = 1;
  EXPECT_EQ(c.card.GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(c.card.GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(list[0], CKM_RSA_PKCS_KEY_PAIR_GEN);
  EXPECT_EQ(list[1], CKM_RSA_X_509);
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(c.card.GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 512u);
  EXPECT_EQ(info.ulMaxKeySize, 2048u);
  EXPECT_EQ(info.flags, 0x67B01u);
  // Information exists for raw RSA alone. Key pair generation is in the list above but is refused
  // here, as is a mechanism that is not listed.
  EXPECT_EQ(c.card.GetMechanismInfo(CKM_RSA_PKCS_KEY_PAIR_GEN, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(c.card.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(c.card.SelectAid(nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
}

// ----- selection ----------------------------------------------------------------------

TEST(EgateSelect, OneIdentifierAtATimeWithLe00OnT1) {
  Card c(1);
  CardPath keep;
  // On T=1 the SELECT carries Le 00 and the answer comes back with it, so no GET RESPONSE follows.
  // The first step returns no data at all and the walk still goes on; the size is taken from the
  // last answer, 0400.
  c.reader.Expect(
      {{"C0 A4 00 00 02 3F00 00", "9000"}, {"C0 A4 00 00 02 5015 00", Fci(0x0400, "5015", "38") + "9000"}});
  ASSERT_EQ(c.card.Select(Path("3F005015", &keep)), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  EXPECT_EQ(c.card.selectedFileSize(), 0x400u);
}

TEST(EgateSelect, TheLastAnswerIsFetchedOnT0AndTheFirstErrorEndsTheWalk) {
  Card c;
  CardPath keep;
  // Each 6110 says that 16 bytes are waiting, but those of the directories passed on the way are
  // left unfetched. Three identifiers thus cost four commands, and the size 37 hex belongs to
  // 4401.
  c.reader.Expect({{"C0 A4 00 00 02 3F00", "6110"},
                   {"C0 A4 00 00 02 5015", "6110"},
                   {"C0 A4 00 00 02 4401", "6110"},
                   {"C0 C0 00 00 10", Fci(0x37, "4401") + "9000"}});
  ASSERT_EQ(c.card.Select(Path("3F0050154401", &keep)), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  EXPECT_EQ(c.card.selectedFileSize(), 0x37u);

  Card d;
  // The failure at 5015 must keep 4401 from being sent: selecting it from the wrong directory
  // could reach another file.
  d.reader.Expect({{"C0 A4 00 00 02 3F00", "6110"}, {"C0 A4 00 00 02 5015", "6A82"}});
  EXPECT_EQ(d.card.Select(Path("3F0050154401", &keep)), CKR_PIN_INCORRECT);  // the CardOS map
  EXPECT_TRUE(d.reader.Done()) << d.reader.Report();
  // An empty path sends nothing; an odd one is refused.
  EXPECT_EQ(d.card.Select(CardPath()), CKR_OK);
  // Three bytes are one and a half identifiers. The length is checked before the walk begins, so
  // the count of sent commands stays at the two from the failed walk above.
  EXPECT_EQ(d.card.Select(Path("3F0050", &keep)), CKR_DEVICE_ERROR);
  EXPECT_EQ(d.reader.sent().size(), 2u);
}

TEST(EgateSelect, TheApplicationPathIsWalkedWithoutASizeUpdate) {
  Card c;
  const uint8_t app[] = {0x3F, 0x00, 0x50, 0x15};
  ASSERT_EQ(c.card.SetApplicationPath(app, sizeof app), CKR_OK);
  // The GET RESPONSE still goes out, but its size of 400 hex is not kept: the selected size
  // remains 0. Code that needs a size bound has to go through Select.
  c.reader.Expect({{"C0 A4 00 00 02 3F00", "6110"},
                   {"C0 A4 00 00 02 5015", "6110"},
                   {"C0 C0 00 00 10", Fci(0x400, "5015", "38") + "9000"}});
  ASSERT_EQ(c.card.SelectApplication(), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  EXPECT_EQ(c.card.selectedFileSize(), 0u);
}

// ----- PINs -----------------------------------------------------------------------------

TEST(EgatePins, VerifyVerifyKeyChangeAndUnblock) {
  Card c;
  PinRecord user2 = UserPin(2, kPinBitUser2);
  PinRecord so;
  const uint8_t key[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  so.Set(kPinBitSo, key, sizeof key);
  PinRecord none;
  PinRecord fresh = UserPin(2, kPinBitUser2);
  fresh.pin[0] = '9';
  // Four commands answer five calls, because the record without a PIN sends nothing. The officer's
  // key goes out through its own instruction, 2A instead of 20. Changing and unblocking differ
  // only in the instruction byte: both send the eight bytes of the first record and then the eight
  // of the second, 16 in all, hence length 10 hex.
  c.reader.Expect({{"C0 20 00 02 08 3132333400000000", "63C2"},
                   {"F0 2A 00 01 08 0011223344556677", "9000"},
                   {"F0 24 00 02 10 3132333400000000 3932333400000000", "9000"},
                   {"F0 2C 00 02 10 3132333400000000 3932333400000000", "9000"}});
  EXPECT_EQ(c.card.VerifyPin(user2), CKR_PIN_INCORRECT);
  EXPECT_EQ(c.card.VerifyPin(so), CKR_OK);
  // A record that was never set means that no PIN is needed, which counts as success. Other tests
  // pass such a record to reach a file operation without a VERIFY in the script.
  EXPECT_EQ(c.card.VerifyPin(none), CKR_OK);
  EXPECT_EQ(c.card.ChangePin(user2, fresh), CKR_OK);
  EXPECT_EQ(c.card.UnlockPin(user2, fresh), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  EXPECT_EQ(c.card.GetPinTriesLeft(user2), 3u);
}

// ----- reading and writing ------------------------------------------------------------------

TEST(EgateRead, ChunksAndTheTlvRuleWithinTheSelectedSize) {
  Card c(0, 16);
  CardPath keep;
  // The header 30 12 announces 18 bytes of value, so the object is 2 + 18 = 20 bytes long. The
  // blank in the text is why 16 bytes of it take 33 characters in the script below.
  const std::string tlv = "30 12" + Repeat("AB", 18);  // 20 bytes of one TLV, the file holds 40
  // With a 16-byte limit the first read shows the object's length of 20. One more read at offset
  // 10 hex covers it, again asking for a full chunk, and the 12 bytes after the object are
  // dropped. The remaining 8 bytes of the 40-byte file are not requested.
  c.reader.Expect({{"C0 A4 00 00 02 4401", "6110"},
                   {"C0 C0 00 00 10", Fci(40, "4401") + "9000"},
                   {"C0 B0 00 00 10", tlv.substr(0, 16 * 2 + 1) + "9000"},
                   {"C0 B0 00 10 10", CScriptedReader::Hex(CScriptedReader::Bytes(tlv).data() + 16, 4) +
                                          Repeat("00", 12) + "9000"}});
  uint8_t buffer[100];
  DataBlob data{sizeof buffer, buffer};
  PinRecord none;
  ASSERT_EQ(c.card.Read(Path("4401", &keep), data, none, 1), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  EXPECT_EQ(data.count, 20u);
  EXPECT_EQ(CScriptedReader::Hex(buffer, 20), HexOf(CScriptedReader::Bytes(tlv)));

  // An empty path reads the current file, within the caller's capacity.
  c.reader.Expect("C0 B0 00 00 08", Repeat("11", 8) + "9000");
  // The file is still the 40-byte one and the chunk is 16, but the caller has room for 8, so the
  // request itself is cut to 8 and nothing is received that would not fit.
  uint8_t eight[8];
  DataBlob small{sizeof eight, eight};
  ASSERT_EQ(c.card.Read(CardPath(), small, none, 0), CKR_OK);
  EXPECT_EQ(small.count, 8u);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

TEST(EgateWrite, UpdateBinaryInChunksBoundedByTheFile) {
  Card c(0, 100);
  CardPath keep;
  const Bytes payload = Sequence(150);
  // The path's offset of 4 is where writing starts. The first chunk is the reader's limit of 100
  // bytes (64 hex) at 0004; the second is the remaining 50 (32 hex) at 4 + 100 = 104, or 68 hex.
  // The end, 4 + 150 = 154, lies within the 160-byte file. VERIFY comes after the selection and
  // before the first write.
  c.reader.Expect({{"C0 A4 00 00 02 4401", "6110"},
                   {"C0 C0 00 00 10", Fci(160, "4401") + "9000"},
                   {kVerify, "9000"},
                   {"C0 D6 00 04 64" + CScriptedReader::Hex(payload.data(), 100), "9000"},
                   {"C0 D6 00 68 32" + CScriptedReader::Hex(payload.data() + 100, 50), "9000"}});
  PinRecord pin = UserPin();
  DataBlob data{static_cast<uint32_t>(payload.size()), const_cast<uint8_t*>(payload.data())};
  ASSERT_EQ(c.card.Write(Path("4401", &keep, 4), data, pin), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  // Past the selected file nothing is sent.
  EXPECT_EQ(c.card.UpdateBinary(20, payload.data(), 150), CKR_DEVICE_MEMORY);
  EXPECT_EQ(c.reader.sent().size(), 5u);
}

TEST(EgateRandom, GetChallengeInPiecesOfEight) {
  Card c;
  c.reader.Expect({{"C0 84 00 00 08", "0102030405060708 9000"}, {"C0 84 00 00 08", "090A0B0C0D0E0F10 9000"}});
  // Twelve bytes need two challenges of eight. The last four bytes of the second, 0D to 10, must
  // be discarded and not written behind the caller's buffer.
  uint8_t out[12];
  DataBlob blob{sizeof out, out};
  ASSERT_EQ(c.card.GenerateRandom(blob), CKR_OK);
  EXPECT_EQ(CScriptedReader::Hex(out, 12), "0102030405060708090A0B0C");
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

// ----- the RSA operation --------------------------------------------------------------------

struct RsaCase {
  Card c;
  CardPath keep;
  PinRecord pin = UserPin();
  // Scripts what precedes an RSA command: the walk to the key file, then the PIN. The script is
  // consumed in order, so call this before expecting the RSA command itself. The PIN must be the
  // default record, since the script contains kVerify.
  void ExpectKeySelection() {
    reader().Expect({{"C0 A4 00 00 02 3F00", "6110"},
                     {"C0 A4 00 00 02 5015", "6110"},
                     {"C0 A4 00 00 02 0012", "6110"},
                     {"C0 C0 00 00 10", Fci(0x50A) + "9000"},
                     {kVerify, "9000"}});
  }
  CScriptedReader& reader() { return c.reader; }
};

TEST(EgateRsa, A1024BitBlockGoesReversedAndComesBackReversed) {
  RsaCase r;
  const Bytes block = Sequence(128);
  const Bytes result = Sequence(128, 0x40);
  r.ExpectKeySelection();
  // P2 is the key number 3 taken from the path, and 80 hex is the length of 128 bytes. The card
  // counts from the low byte, so the block is turned round on the way out and the result on the
  // way back. The status 6180 announces 128 bytes to fetch.
  r.reader().Expect({{"C0 88 00 03 80" + HexOf(Reversed(block)), "6180"},
                     {"C0 C0 00 00 80", HexOf(Reversed(result)) + "9000"}});
  uint8_t out[128];
  DataBlob in{128, const_cast<uint8_t*>(block.data())};
  DataBlob output{sizeof out, out};
  ASSERT_EQ(r.c.card.Sign(CKM_RSA_X_509, Path("3F0050150012", &r.keep, 3), r.pin, in, output), CKR_OK);
  EXPECT_TRUE(r.reader().Done()) << r.reader().Report();
  EXPECT_EQ(output.count, 128u);
  EXPECT_EQ(CScriptedReader::Hex(out, 128), HexOf(result));
}

TEST(EgateRsa, A2048BitBlockGoesInTwoChainedHalvesAndIsFetchedWithLe00) {
  RsaCase r;
  const Bytes block = Sequence(256);
  const Bytes reversed = Reversed(block);
  const Bytes result = Sequence(256, 0x80);
  r.ExpectKeySelection();
  // A length byte cannot express 256, so the block is sent in two commands of 128 bytes. The block
  // is reversed as a whole before it is split, so its low-order half goes first. Class 10 marks a
  // command with more to follow and class 00 the last one. The final status 6100 and the Le of 00
  // both stand for 256 bytes.
  r.reader().Expect({{"10 88 00 00 80" + CScriptedReader::Hex(reversed.data(), 128), "9000"},
                     {"00 88 00 00 80" + CScriptedReader::Hex(reversed.data() + 128, 128), "6100"},
                     {"C0 C0 00 00 00", HexOf(Reversed(result)) + "9000"}});
  uint8_t out[256];
  DataBlob in{256, const_cast<uint8_t*>(block.data())};
  DataBlob output{sizeof out, out};
  ASSERT_EQ(r.c.card.Decrypt(CKM_RSA_X_509, Path("3F0050150012", &r.keep), r.pin, in, output), CKR_OK);
  EXPECT_TRUE(r.reader().Done()) << r.reader().Report();
  EXPECT_EQ(output.count, 256u);
  EXPECT_EQ(CScriptedReader::Hex(out, 256), HexOf(result));
}

TEST(EgateRsa, RefusalsBeforeAndAfterTheCard) {
  RsaCase r;
  const Bytes block = Sequence(300);
  uint8_t out[300];
  DataBlob output{128, out};
  CardPath key = Path("3F0050150012", &r.keep);
  // Nothing goes to the card for these.
  DataBlob empty{0, out};
  EXPECT_EQ(r.c.card.Sign(CKM_RSA_X_509, key, r.pin, empty, output), CKR_DATA_LEN_RANGE);
  // One byte more than the 128 the output can take: the room for the result is checked against the
  // input length before the key is selected.
  DataBlob big{129, const_cast<uint8_t*>(block.data())};
  EXPECT_EQ(r.c.card.Sign(CKM_RSA_X_509, key, r.pin, big, output), CKR_BUFFER_TOO_SMALL);
  // Here the output is as large as the input, so the refusal can only come from the length itself,
  // which is above the 256 bytes of the largest key.
  DataBlob tooBig{300, const_cast<uint8_t*>(block.data())};
  DataBlob wide{300, out};
  EXPECT_EQ(r.c.card.Sign(CKM_RSA_X_509, key, r.pin, tooBig, wide), CKR_DATA_LEN_RANGE);
  // 35 bytes would fit, so it is the mechanism that is refused: the driver takes raw blocks only,
  // and padding has to be applied before it is called.
  DataBlob digest{35, const_cast<uint8_t*>(block.data())};
  EXPECT_EQ(r.c.card.Sign(CKM_RSA_PKCS, key, r.pin, digest, output), CKR_MECHANISM_INVALID);
  EXPECT_TRUE(r.reader().sent().empty());
  // The card answers without data waiting: a failure, no GET RESPONSE.
  r.ExpectKeySelection();
  // 9000 is a success status, but only a 61xx status says that a result is waiting. Taking 9000
  // for success would hand the caller an output that was never filled.
  r.reader().Expect("C0 88 00 00 80" +
                        CScriptedReader::Hex(Reversed(Bytes(block.begin(), block.begin() + 128)).data(), 128),
                    "9000");
  DataBlob in{128, const_cast<uint8_t*>(block.data())};
  EXPECT_EQ(r.c.card.Sign(CKM_RSA_X_509, key, r.pin, in, output), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(r.reader().Done()) << r.reader().Report();
}

// ----- file headers ---------------------------------------------------------------------------

TEST(EgateHeader, KindsAccessNibblesAndKeyNumbers) {
  Card c;
  // An access byte becomes a nibble: FF gives 0, 01 gives 1, 02 gives 2, 80 gives 4, and the
  // combinations here that the card cannot express give F. For the officer row, a0 = 80 and a1 =
  // 02 lead to 42 42 22. The last three header bytes hold key number 1 wherever a 4 stands, here
  // 10 10 00. The key file row stays closed although its access bytes are all FF.
  const struct {
    uint8_t kind;
    uint8_t access[kFileAccessCount];
    // Order of the 16 bytes: FFFF, size, identifier, type, 00, three bytes of access nibbles,
    // 0103, three bytes of key numbers.
    const char* header;
  } cases[] = {
      // a0 read always, a1 update PIN 1.
      {kCardFileEf, {0xFF, 0x01, 0x80, 0x80, 0x80}, "FFFF 0020 4401 01 00 01 01 11 0103 000000"},
      // Officer: condition 4 with key number 1.
      {kCardFileEf, {0x80, 0x02, 0, 0, 0}, "FFFF 0020 4401 01 00 42 42 22 0103 101000"},
      // Never, PIN 3, PIN 4 and combinations: all closed.
      {kCardFileEf, {0x00, 0x04, 0, 0, 0}, "FFFF 0020 4401 01 00 FF FF FF 0103 000000"},
      {kCardFileEf, {0x08, 0x03, 0, 0, 0}, "FFFF 0020 4401 01 00 FF FF FF 0103 000000"},
      {kCardFileSec, {0x01, 0x80, 0, 0, 0}, "FFFF 0020 4401 01 00 14 14 44 0103 010111"},
      // DF: a0 twice, a3 and a4, then always.
      {kCardFileDf, {0x80, 0x00, 0x00, 0x01, 0x80}, "FFFF 0020 4401 38 00 44 14 00 0103 110100"},
      {kCardFileKey, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "FFFF 0020 4401 01 00 FF FF FF 0103 000000"},
  };
  for (const auto& t : cases) {
    uint8_t header[16];
    size_t length = sizeof header;
    ASSERT_EQ(c.card.FormatHeader(t.kind, 0x4401, 0x20, t.access, header, &length), CKR_OK);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(CScriptedReader::Hex(header, 16), HexOf(CScriptedReader::Bytes(t.header))) << t.header;
  }
  // One byte less than a header needs; the length passed in is the capacity, and it must be
  // checked before anything is stored.
  uint8_t header[15];
  size_t length = sizeof header;
  const uint8_t open[kFileAccessCount] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(c.card.FormatHeader(kCardFileEf, 0x4401, 0x20, open, header, &length), CKR_BUFFER_TOO_SMALL);
}

// ----- creation ---------------------------------------------------------------------------------

const uint8_t kOpen[kFileAccessCount] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

TEST(EgateCreate, AnEfOfSizeZeroTakesItsContentsRoundedToFour) {
  Card c;
  CardPath keep;
  const Bytes contents = Sequence(10);
  PinRecord so;
  // The path names the new file, so only its parent is selected. Size 0 means that the contents
  // decide: 10 bytes are rounded up to 12 (000C), yet just the 10 are written. The write follows
  // the creation without a SELECT, so it depends on the new file being the current one.
  c.reader.Expect({{"C0 A4 00 00 02 3F00", "6110"},
                   {"C0 A4 00 00 02 5015", "6110"},
                   {"C0 C0 00 00 10", Fci(0x400, "5015", "38") + "9000"},
                   {"F0 E0 00 00 10 FFFF 000C 4402 01 00 00 00 00 0103 000000", "9000"},
                   {"C0 D6 00 00 0A" + HexOf(contents), "9000"}});
  DataBlob data{10, const_cast<uint8_t*>(contents.data())};
  ASSERT_EQ(c.card.CreateEF(0, data, kOpen, so, Path("3F0050154402", &keep)), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  // Too small a size is refused before anything is created.
  EXPECT_EQ(c.card.CreateEF(4, data, kOpen, so, Path("4402", &keep)), CKR_DEVICE_ERROR);
  // Without a path there is no identifier to put in the header, so this too fails before a command
  // is sent.
  EXPECT_EQ(c.card.CreateEF(0, data, kOpen, so, CardPath()), CKR_DEVICE_ERROR);
  EXPECT_EQ(c.reader.sent().size(), 5u);
}

TEST(EgateCreate, ADfTakesTheParentLess64AndAnExistingOneIsFine) {
  Card c;
  CardPath keep;
  PinRecord so;
  DataBlob name;
  // The size passed below, FFFFFFFF, leaves the choice to the driver, which takes it from the
  // parent's answer: 1000 - 40 = 0FC0 hex. The parent therefore has to be selected with its size
  // fetched. The status 6981 is taken as "already there" and reported as success, so creation can
  // be repeated.
  c.reader.Expect({{"C0 A4 00 00 02 3F00", "6110"},
                   {"C0 C0 00 00 10", Fci(0x1000, "3F00", "38") + "9000"},
                   {"F0 E0 FF 00 10 FFFF 0FC0 5015 38 00 00 00 00 0103 000000", "6981"}});
  EXPECT_EQ(c.card.CreateDF(0xFFFFFFFF, name, kOpen, so, Path("3F005015", &keep)), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

TEST(EgateCreate, APinFileTakesItsUnblockingCodeAndPresentsItsPin) {
  Card c;
  CardPath keep;
  PinRecord so;
  // The 23 bytes are 3 of header, 8 of PIN at offset 3, 2 between, 8 of unblocking code at offset
  // 13 and 2 at the end.
  Bytes contents(23, 0xFF);
  const Bytes pin2 = CScriptedReader::Bytes("3536373800000000");
  std::copy(pin2.begin(), pin2.end(), contents.begin() + 3);
  DataBlob data{23, contents.data()};
  // Without a text the file is not made: the code never comes from the
  // officer's key.
  EXPECT_EQ(c.card.CreateSec(23, data, kOpen, so, Path("0100", &keep), nullptr), CKR_PIN_INVALID);
  EXPECT_TRUE(c.reader.sent().empty());
  Bytes written = contents;
  const std::string puk = "87654321";
  std::copy(puk.begin(), puk.end(), written.begin() + 13);
  // A single identifier has no parent part, so the file is created in the current directory
  // without a SELECT. The code "87654321AB" is cut to the eight characters that its field holds.
  // After the write the new PIN is presented at once, with reference 2 for file 0100.
  c.reader.Expect({{"F0 E0 FF 00 10 FFFF 0017 0100 01 00 00 00 00 0103 000000", "9000"},
                   {"C0 D6 00 00 17" + HexOf(written), "9000"},
                   {"C0 20 00 02 08 3536373800000000", "9000"}});
  ASSERT_EQ(c.card.CreateSec(23, data, kOpen, so, Path("0100", &keep), "87654321AB"), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  // The record was empty before the call and is filled by it: it now holds the PIN just created,
  // ready for the operations that follow.
  EXPECT_EQ(so.pinBit, kPinBitUser2);
  EXPECT_EQ(so.reference, 2);
  EXPECT_EQ(so.length, 8u);
  // One byte short of the full layout, so it is refused even though a text for the code is given.
  DataBlob wrong{22, contents.data()};
  EXPECT_EQ(c.card.CreateSec(22, wrong, kOpen, so, Path("0100", &keep), "1"), CKR_DEVICE_ERROR);
}

// ----- key records --------------------------------------------------------------------------------

TEST(EgateKeys, KeyFileSizes) {
  Card c;
  // A private record is 3 bytes of header and five components of half the modulus: for 512 bits, 3
  // + 5 * 32 = 163. A public record is the header, the modulus and 4 bytes of exponent: 3 + 64 + 4
  // = 71. Lengths without a record format, such as 1536, are refused.
  const struct {
    uint32_t bits, priv, pub;
    CK_RV rv;
  } cases[] = {{512, 163, 71, CKR_OK},
               {768, 243, 103, CKR_OK},
               {1024, 323, 135, CKR_OK},
               {2048, 643, 263, CKR_OK},
               {1536, 0, 0, CKR_ATTRIBUTE_VALUE_INVALID},
               {0, 0, 0, CKR_ATTRIBUTE_VALUE_INVALID}};
  for (const auto& t : cases) {
    // Starting from 99 shows that a refused length sets both sizes to 0 and does not leave old
    // values behind.
    uint32_t priv = 99;
    uint32_t pub = 99;
    EXPECT_EQ(c.card.GetKeyFileSize(t.bits, &priv, &pub), t.rv) << t.bits;
    EXPECT_EQ(priv, t.priv) << t.bits;
    EXPECT_EQ(pub, t.pub) << t.bits;
  }
}

// A 512-bit key: components of 32 bytes, the coefficient one byte short.
void FillKey(CardKeyRecord& key) {
  key.modulusBits = 512;
  const Bytes n = Sequence(64, 0x80);
  key.modulus.Set(n.data(), n.size());
  const uint8_t e[] = {0x01, 0x00, 0x01};
  key.publicExponent.Set(e, sizeof e);
  // The five private components run over separate byte ranges, from 10 up to AF hex, so one stored
  // in another's place cannot pass unnoticed.
  key.prime1.Set(Sequence(32, 0x10).data(), 32);
  key.prime2.Set(Sequence(32, 0x30).data(), 32);
  key.coefficient.Set(Sequence(31, 0x50).data(), 31);
  key.exponent1.Set(Sequence(32, 0x70).data(), 32);
  key.exponent2.Set(Sequence(32, 0x90).data(), 32);
}

TEST(EgateKeys, RecordsAreLittleEndianAndZeroFilledAtTheHighEnd) {
  Card c;
  CardKeyRecord key;
  FillKey(key);
  uint8_t record[200];
  size_t length = sizeof record;
  ASSERT_EQ(c.card.FormatPrivateKey(key, 2, record, &length), CKR_OK);
  ASSERT_EQ(length, 163u);
  // Two bytes of record length, 00A3 = 163, then the key number plus one: key 2 is stored as 03.
  // The offset leaves 0 free to mean that no record follows.
  EXPECT_EQ(CScriptedReader::Hex(record, 3), "00A303");
  EXPECT_EQ(CScriptedReader::Hex(record + 3, 32), HexOf(Reversed(Sequence(32, 0x10))));
  // The coefficient is the third component, at 3 + 2 * 32 = 67. Reversed, its 31 bytes come first
  // and the missing high byte becomes a zero after them. Filling at the other end would multiply
  // the number by 256.
  EXPECT_EQ(CScriptedReader::Hex(record + 67, 32), HexOf(Reversed(Sequence(31, 0x50))) + "00");
  length = sizeof record;
  ASSERT_EQ(c.card.FormatPublicKey(key, 2, record, &length), CKR_OK);
  ASSERT_EQ(length, 71u);
  EXPECT_EQ(CScriptedReader::Hex(record, 3), "004703");
  EXPECT_EQ(CScriptedReader::Hex(record + 3, 64), HexOf(Reversed(Sequence(64, 0x80))));
  // The exponent always takes four bytes after the modulus, at 3 + 64: 01 00 01 is reversed and
  // then filled with one zero.
  EXPECT_EQ(CScriptedReader::Hex(record + 67, 4), "01000100");
  // A component longer than half the modulus is no key of this size.
  key.prime1.Set(Sequence(33).data(), 33);
  // The length is capacity on the way in and record size on the way out, so it has to be reset;
  // otherwise the call could fail for lack of room and not for the long prime.
  length = sizeof record;
  EXPECT_EQ(c.card.FormatPrivateKey(key, 0, record, &length), CKR_FUNCTION_FAILED);
}

TEST(EgateKeys, AWrittenKeyGoesAfterTheRecordsThereAre) {
  Card c;
  CardPath keep;
  CardKeyRecord key;
  FillKey(key);
  PinRecord pin = UserPin();
  uint8_t priv[200];
  size_t privLength = sizeof priv;
  ASSERT_EQ(c.card.FormatPrivateKey(key, 1, priv, &privLength), CKR_OK);
  uint8_t pub[100];
  size_t pubLength = sizeof pub;
  ASSERT_EQ(c.card.FormatPublicKey(key, 1, pub, &pubLength), CKR_OK);
  // 1012 holds one 71-byte record of key 0, then the closing zeros.
  const std::string existing = "0047 01" + Repeat("11", 68) + "000000";
  CardPath path = Path("3F0050150012", &keep, 163);
  // The path's length must equal the private record size for the key, 163 for 512 bits; the next
  // test shows the refusal when it does not.
  path.length = 163;
  // The public file is read first, because its records show which key number is free. One record
  // of 71 bytes makes the new key number 1, at 71 (47 hex) in the public file and 163 (A3 hex) in
  // the private one. Each write appends three closing zeros, so the lengths are 163 + 3 = A6 and
  // 71 + 3 = 4A hex. The PIN is presented before the first write.
  c.reader.Expect({{"C0 A4 00 00 02 3F00", "6110"},
                   {"C0 A4 00 00 02 5015", "6110"},
                   {"C0 A4 00 00 02 1012", "6110"},
                   {"C0 C0 00 00 10", Fci(150, "1012") + "9000"},
                   {"C0 B0 00 00 96", existing + Repeat("00", 150 - 74) + "9000"},
                   {"C0 A4 00 00 02 3F00", "6110"},
                   {"C0 A4 00 00 02 5015", "6110"},
                   {"C0 A4 00 00 02 0012", "6110"},
                   {"C0 C0 00 00 10", Fci(400) + "9000"},
                   {kVerify, "9000"},
                   {"C0 A4 00 00 02 0012", "6110"},
                   {"C0 C0 00 00 10", Fci(400) + "9000"},
                   {"C0 D6 00 A3 A6" + CScriptedReader::Hex(priv, privLength) + "000000", "9000"},
                   {"C0 A4 00 00 02 1012", "6110"},
                   {"C0 C0 00 00 10", Fci(150, "1012") + "9000"},
                   {"C0 D6 00 47 4A" + CScriptedReader::Hex(pub, pubLength) + "000000", "9000"}});
  ASSERT_EQ(c.card.CreateKey(key, kOpen, pin, path), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  // The number is a result of the call: the caller learns from the record which key on the card it
  // has just written.
  EXPECT_EQ(key.cardKeyNumber, 1);
  EXPECT_EQ(key.keyNumberSet, 1);
}

TEST(EgateKeys, AKeyOfAnotherLengthThanThePathSaysIsRefused) {
  Card c;
  CardPath keep;
  CardKeyRecord key;
  FillKey(key);
  PinRecord pin = UserPin();
  CardPath path = Path("3F0050150012", &keep);
  path.length = 323;  // a 1024-bit record
  // The public file is still examined, but the 512-bit key needs 163 bytes and not 323, so the
  // call ends before the private file is selected or a PIN presented.
  c.reader.Expect({{"C0 A4 00 00 02 3F00", "6110"},
                   {"C0 A4 00 00 02 5015", "6110"},
                   {"C0 A4 00 00 02 1012", "6110"},
                   {"C0 C0 00 00 10", Fci(4, "1012") + "9000"},
                   {"C0 B0 00 00 04", "00000000 9000"}});
  EXPECT_EQ(c.card.CreateKey(key, kOpen, pin, path), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

TEST(EgateKeys, GenerationOnTheCardReadsTheModulusBack) {
  Card c;
  CardPath keep;
  CardKeyRecord key;
  key.modulusBits = 512;
  // Unlike in CreateKey, the number is an input here: the caller chooses which key of the file is
  // generated.
  key.cardKeyNumber = 1;
  key.keyNumberSet = 1;
  const uint8_t e[] = {0x01, 0x00, 0x01};
  key.publicExponent.Set(e, sizeof e);
  PinRecord pin = UserPin();
  const Bytes modulus = Sequence(64, 0xC0);
  // Both key files are selected by their last identifier alone, so the directory that holds them
  // must already be the current one. The private file comes second and stays selected for VERIFY
  // and the generation. The exponent goes out low byte first in four bytes, and the modulus comes
  // back in the same order and is reversed into the record.
  c.reader.Expect({{"C0 A4 00 00 02 1012", "6110"},
                   {"C0 C0 00 00 10", Fci(150, "1012") + "9000"},
                   {"C0 A4 00 00 02 0012", "6110"},
                   {"C0 C0 00 00 10", Fci(400) + "9000"},
                   {kVerify, "9000"},
                   {"F0 46 C1 40 04 01000100", "6140"},
                   {"C0 C0 00 00 40", HexOf(Reversed(modulus)) + "9000"}});
  ASSERT_EQ(c.card.GenerateKeyPair(key, kOpen, pin, Path("3F0050150012", &keep)), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  EXPECT_EQ(key.modulus.length, 64u);
  EXPECT_EQ(CScriptedReader::Hex(key.modulus.value, 64), HexOf(modulus));
  // A short modulus is refused.
  c.reader.Expect({{"C0 A4 00 00 02 1012", "9000"},
                   {"C0 A4 00 00 02 0012", "9000"},
                   {kVerify, "9000"},
                   {"F0 46 C1 40 04 01000100", "6120"},
                   {"C0 C0 00 00 40", Repeat("AA", 32) + "9000"}});
  EXPECT_EQ(c.card.GenerateKeyPair(key, kOpen, pin, Path("3F0050150012", &keep)), CKR_DEVICE_ERROR);
  // The command has room for four bytes of exponent, so a fifth is refused and not cut off.
  const uint8_t big[5] = {1, 0, 0, 0, 1};
  key.publicExponent.Set(big, sizeof big);
  EXPECT_EQ(c.card.GenerateKeyPair(key, kOpen, pin, Path("3F0050150012", &keep)),
            CKR_ATTRIBUTE_VALUE_INVALID);
}

struct PublicFileCase {
  const char* name;
  std::string file;
  CK_RV rv;
};

TEST(EgateKeys, ThePublicKeyRecordIsReadWithinTheBytesReceived) {
  // The record of key 1, stored as 02. Its modulus is low byte first, so the C1 at its end must
  // come out as the first byte; the exponent 03000000 loses its zeros and comes out as the single
  // byte 03.
  const std::string key1 = "0047 02" + Repeat("00", 63) + "C1" + "03000000";
  // The reader walks from record to record by the stored length, so each bad length has its own
  // case. 00FF claims 255 bytes where 23 remain. 0007 leaves nothing for a modulus after 3 bytes
  // of header and 4 of exponent. 0001 is shorter than the header itself. In the last case the walk
  // reaches the closing zeros without meeting key 1.
  const PublicFileCase cases[] = {
      {"second record", "0047 01" + Repeat("22", 68) + key1 + "000000", CKR_OK},
      {"record running past the data", "0047 01" + Repeat("22", 68) + "00FF 02" + Repeat("11", 20),
       CKR_FUNCTION_FAILED},
      {"record too short for a modulus", "0007 02 01000000" + Repeat("00", 3), CKR_FUNCTION_FAILED},
      {"record length 1 never loops", "0001 02" + Repeat("00", 5), CKR_FUNCTION_FAILED},
      {"no record of the key", "0047 01" + Repeat("22", 68) + "000000", CKR_FUNCTION_FAILED},
  };
  for (const auto& t : cases) {
    Card c;
    CardPath keep;
    const size_t size = CScriptedReader::Bytes(t.file).size();
    // Room for two digits and the terminator, which is enough while a file stays below 256 bytes;
    // the longest here has 71 + 71 + 3 = 145, or 91 hex.
    char sizeHex[4];
    std::snprintf(sizeHex, sizeof sizeHex, "%02X", static_cast<unsigned>(size));
    c.reader.Expect({{"C0 A4 00 00 02 3F00", "6110"},
                     {"C0 A4 00 00 02 5015", "6110"},
                     {"C0 A4 00 00 02 1012", "6110"},
                     {"C0 C0 00 00 10", Fci(static_cast<uint16_t>(size), "1012") + "9000"},
                     {std::string("C0 B0 00 00 ") + sizeHex, t.file + "9000"}});
    CardKeyRecord key;
    EXPECT_EQ(c.card.ReadKey(Path("3F0050150012", &keep, 1), key), t.rv) << t.name;
    EXPECT_TRUE(c.reader.Done()) << t.name << c.reader.Report();
    if (t.rv == CKR_OK) {
      // The key size is worked out from the record length: 71 - 3 - 4 = 64 bytes of modulus, or
      // 512 bits.
      EXPECT_EQ(key.modulusBits, 512u);
      EXPECT_EQ(key.modulus.length, 64u);
      EXPECT_EQ(key.modulus.value[0], 0xC1);
      EXPECT_EQ(key.modulus.value[63], 0x00);
      EXPECT_EQ(CScriptedReader::Hex(key.publicExponent.value, key.publicExponent.length), "03");
    }
  }
  // Only a path to the private key file names a key.
  Card c;
  CardPath keep;
  CardKeyRecord key;
  EXPECT_EQ(c.card.ReadKey(Path("3F0050154B01", &keep), key), CKR_FUNCTION_FAILED);
  // The last identifier is right, but there is no directory before it, and the public file's path
  // has to be formed from that part.
  EXPECT_EQ(c.card.ReadKey(Path("0012", &keep), key), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(c.reader.sent().empty());
}

// ----- deletion -------------------------------------------------------------------------------------

TEST(EgateDelete, TheCardsOwnFilesStayAndThePrivateKeysGoOnlyWithEverything) {
  Card c;
  CardPath keep;
  PinRecord none;
  // Keeping a protected file is reported as success, so a caller cannot tell from the result that
  // the file is still there; only the empty list of sent commands shows it.
  for (const char* path : {"3F00", "3F000011", "3F000002", "3F002F01", "3F0050151012", "3F0050150012"})
    EXPECT_EQ(c.card.DeleteFile(Path(path, &keep), none), CKR_OK) << path;
  EXPECT_TRUE(c.reader.sent().empty());
  // Deletion works from the parent: 5015 is selected, and the file's identifier is then the two
  // bytes of data.
  c.reader.Expect({{"C0 A4 00 00 02 3F00", "6110"},
                   {"C0 A4 00 00 02 5015", "6110"},
                   {"C0 C0 00 00 10", Fci(0x400, "5015", "38") + "9000"},
                   {"F0 E4 00 00 02 4401", "9000"}});
  EXPECT_EQ(c.card.DeleteFile(Path("3F0050154401", &keep), none), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

TEST(EgateDelete, DeletingEverythingWalksTheTreeAndTakesThePrivateKeys) {
  Card c;
  PinRecord none;
  // One answer of the directory listing, 16 bytes: size, identifier, type and 11 bytes of filling.
  // Type 38 marks a directory to descend into and 01 a plain file.
  auto entry = [](const char* fid, const char* type) {
    return std::string("0100") + fid + type + Repeat("00", 11);
  };
  // Each directory is listed to its end, marked by 6A82, before an entry is handled. The walk goes
  // depth first, so 5015 is emptied before it is deleted itself. Before each deletion the parent
  // is selected again from 3F00, since the walk below may have left another directory current.
  // Unlike a single DeleteFile, this run also removes 0012.
  c.reader.Expect({{"C0 A4 00 00 02 3F00", "6110"},
                   {"C0 C0 00 00 10", Fci(0x1000, "3F00", "38") + "9000"},
                   {"F0 A8 00 00 10", entry("0011", "01") + "9000"},
                   {"F0 A8 00 00 10", entry("5015", "38") + "9000"},
                   {"F0 A8 00 00 10", "6A82"},
                   // 0011 stays; into 5015.
                   {"C0 A4 00 00 02 3F00", "6110"},
                   {"C0 A4 00 00 02 5015", "6110"},
                   {"C0 C0 00 00 10", Fci(0x400, "5015", "38") + "9000"},
                   {"F0 A8 00 00 10", entry("0012", "01") + "9000"},
                   {"F0 A8 00 00 10", entry("1012", "01") + "9000"},
                   {"F0 A8 00 00 10", "6A82"},
                   {"C0 A4 00 00 02 3F00", "6110"},
                   {"C0 A4 00 00 02 5015", "6110"},
                   {"C0 C0 00 00 10", Fci(0x400, "5015", "38") + "9000"},
                   {"F0 E4 00 00 02 0012", "9000"},
                   // 1012 stays; then 5015 itself.
                   {"C0 A4 00 00 02 3F00", "6110"},
                   {"C0 C0 00 00 10", Fci(0x1000, "3F00", "38") + "9000"},
                   {"F0 E4 00 00 02 5015", "9000"}});
  ASSERT_EQ(c.card.DeleteAllFiles(none), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  // Afterwards the private key file is protected again.
  CardPath keep;
  EXPECT_EQ(c.card.DeleteFile(Path("3F0050150012", &keep), none), CKR_OK);
  // Still the 18 commands of the walk: the permission to delete private keys must end with
  // DeleteAllFiles, so this call succeeds without sending anything.
  EXPECT_EQ(c.reader.sent().size(), 18u);
}

TEST(EgateDelete, AListingThatNeverEndsIsCut) {
  Card c;
  CardPath keep;
  int listings = 0;
  // This reader answers each listing command with the same plain file, so the end mark 6A82 never
  // comes, and everything else succeeds. The entry is no directory, so the count covers a single
  // listing and the limit can be compared exactly.
  c.reader.Respond([&](const Bytes& command) {
    if (command[1] == 0xA8) {
      ++listings;
      return CScriptedReader::Bytes("0010 4401 01" + Repeat("00", 11) + "9000");
    }
    return CScriptedReader::Bytes("9000");
  });
  EXPECT_EQ(c.card.DeleteTree(Path("3F005015", &keep)), CKR_OK);
  EXPECT_EQ(listings, CCardEgate::kMaxListing);
}

// ----- status words ------------------------------------------------------------------------------

TEST(EgateStatusWords, TheCardOsMap) {
  Card c;
  // The counter is wider than a status word on purpose: a 16-bit one would wrap from FFFF to 0 and
  // the loop would not end. ASSERT stops at the first difference, which avoids thousands of
  // reports for one wrong map.
  for (uint32_t sw = 0; sw <= 0xFFFF; ++sw)
    ASSERT_EQ(c.card.MapStatusWord(static_cast<uint16_t>(sw)),
              MapStatusWordWith(kCardOsStatusMap, static_cast<uint16_t>(sw)))
        << std::hex << sw;
}

}  // namespace
