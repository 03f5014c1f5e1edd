// The SetCOS drivers against scripted readers: identification from the ATR,
// the status-word map, the two sign paths, the PIN tries cache, file and key
// creation, key reading and deletion, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p11/card/drivers/card_cardos_family.h"
#include "p11/card/drivers/card_setec.h"
#include "tests/card_drivers/select_fetch.h"
#include "tests/support/scripted_reader.h"

using testsupport::CScriptedReader;
using testsupport::Path;

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kAtr34 = CScriptedReader::Bytes("3B1F11806A803446495345539436F0070000");
const Bytes kAtr432 = CScriptedReader::Bytes("3B6E00000067214346495345125266FF0000");
const Bytes kAtr431 = CScriptedReader::Bytes("3B9F94401E0067114346495345105266FF819000");
const Bytes kAtr441 = CScriptedReader::Bytes("3B9F96801FC00068104405014649534531C80100008F");
const Bytes kAtr501 = CScriptedReader::Bytes("3B9F96801FC00068105005014649534531C80100009B");
// An ATR in which the driver finds no version. The tests use it to reach the default versions and
// the generic driver.
const Bytes kAtrNone = CScriptedReader::Bytes("3B0212AB0000000000");

std::string Repeat(const std::string& hex, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex;
  return out;
}

std::string HexOf(const Bytes& b) { return CScriptedReader::Hex(b.data(), b.size()); }

// Rising bytes make a dropped, doubled or shifted byte visible in the comparison. The cast wraps
// at 256; Sequence(128, 0x10) runs from 10 to 8F.
Bytes Sequence(size_t n, uint8_t start = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// The text is padded with zeros to the eight bytes the card compares, so "1234" is sent as
// 3132333400000000. The text may have at most eight characters, since the copy goes into an array
// of that size. The reference ends up in P2 of the PIN commands.
PinRecord UserPin(const char* text = "1234", uint8_t reference = 1) {
  PinRecord pin;
  uint8_t stored[8] = {};
  std::memcpy(stored, text, std::strlen(text));
  pin.Set(kPinBitUser1, stored, sizeof stored);
  pin.reference = reference;
  return pin;
}

// ----- identification -------------------------------------------------------------

struct AtrCase {
  // Points at one of the file's constants, so a case can be listed without copying the ATR.
  const Bytes* atr;
  uint32_t type;
  uint8_t cla;
  uint8_t major;
  // Two digits in one number: version 4.3.1 is major 4 and minor 31, while 5.0.1 has the minor 1.
  uint8_t minor;
};

TEST(SetecIdentify, VersionClassAndTypeFromTheAtr) {
  const AtrCase cases[] = {
      {&kAtr34, kCardTypeSetCos34, 0xA0, 3, 40},  {&kAtr432, kCardTypeSetCos43, 0x80, 4, 32},
      {&kAtr431, kCardTypeSetCos43, 0x80, 4, 31}, {&kAtr441, kCardTypeSetCos44, 0x00, 4, 41},
      {&kAtr501, kCardTypeSetCos50, 0x00, 5, 1},
  };
  for (const AtrCase& c : cases) {
    CScriptedReader reader;
    std::unique_ptr<CCard> card = CCardSetec::Create(&reader, c.atr->data(), c.atr->size());
    ASSERT_NE(card, nullptr) << HexOf(*c.atr);
    auto* setec = dynamic_cast<CCardSetec*>(card.get());
    ASSERT_NE(setec, nullptr);
    EXPECT_EQ(card->type(), c.type) << HexOf(*c.atr);
    EXPECT_EQ(setec->cla(), c.cla) << HexOf(*c.atr);
    EXPECT_EQ(card->versionMajor(), c.major) << HexOf(*c.atr);
    EXPECT_EQ(card->versionMinor(), c.minor) << HexOf(*c.atr);
    EXPECT_STREQ(card->manufacturer(), "Setec");
    EXPECT_STREQ(card->model(), "SetCOS");
    // Compares two truths, so it checks both directions: a 4.4 ATR must give the 4.4 class, and
    // the other ATRs must not. The class matters because it chooses the signing commands and the
    // key format.
    EXPECT_EQ(c.type == kCardTypeSetCos44, dynamic_cast<CCardSetec44*>(card.get()) != nullptr);
    // Identification works from the ATR alone; not a single command may reach the card while the
    // driver is being chosen.
    EXPECT_TRUE(reader.sent().empty());
  }
  // The 4.3 pattern with 4.3.1 in the bytes 00 67 11 43.
  CScriptedReader reader;
  EXPECT_NE(dynamic_cast<CCardSetec43*>(CCardSetec::Create(&reader, kAtr431.data(), kAtr431.size()).get()),
            nullptr);
}

TEST(SetecIdentify, NoVersionMeansNoDriverButAGenericOneOnRequest) {
  CScriptedReader reader;
  // The first seven bytes end just before 68 10 44, so the version is cut off and Create has to
  // give up instead of reading past the given length.
  EXPECT_EQ(CCardSetec::Create(&reader, kAtr441.data(), 7), nullptr);
  EXPECT_EQ(CCardSetec::Create(&reader, kAtrNone.data(), kAtrNone.size()), nullptr);
  // A major version outside the four generations.
  Bytes six = kAtr441;
  // Byte 9 holds 44 in this ATR, major version in the high nibble. With 64 the pattern still looks
  // right, but version 6 has no driver class.
  six[9] = 0x64;
  EXPECT_EQ(CCardSetec::Create(&reader, six.data(), six.size()), nullptr);

  // CreateGeneric accepts the same ATR that Create has just refused, and falls back to the plain
  // type, class byte 00 and version 0.0.
  std::unique_ptr<CCard> generic = CCardSetec::CreateGeneric(&reader, kAtrNone.data(), kAtrNone.size());
  auto* setec = dynamic_cast<CCardSetec*>(generic.get());
  ASSERT_NE(setec, nullptr);
  EXPECT_EQ(generic->type(), kCardTypePlain);
  EXPECT_EQ(setec->cla(), 0x00);
  EXPECT_EQ(generic->versionMajor(), 0);
  EXPECT_EQ(generic->versionMinor(), 0);
  // The generic class takes its generation from a versioned ATR.
  std::unique_ptr<CCard> g43 = CCardSetec::CreateGeneric(&reader, kAtr431.data(), kAtr431.size());
  EXPECT_EQ(g43->type(), kCardTypeSetCos43);
  EXPECT_EQ(dynamic_cast<CCardSetec*>(g43.get())->cla(), 0x80);
}

TEST(SetecIdentify, VersionClassesForceTheirGenerationAndDefaultVersion) {
  CScriptedReader reader;
  // The class fixes type and class byte whatever the ATR says, and supplies a default version,
  // 4.41, only when the ATR has none.
  CCardSetec44 onNothing(&reader, kAtrNone.data(), kAtrNone.size());
  EXPECT_EQ(onNothing.type(), kCardTypeSetCos44);
  EXPECT_EQ(onNothing.cla(), 0x00);
  EXPECT_EQ(onNothing.versionMajor(), 4);
  EXPECT_EQ(onNothing.versionMinor(), 41);
  // On a 4.3 card a 4.4 entry keeps the card's version but speaks 4.4.
  CCardSetec44 on43(&reader, kAtr431.data(), kAtr431.size());
  EXPECT_EQ(on43.type(), kCardTypeSetCos44);
  // Type and version come from different sources here: the type from the C++ class, the minor
  // version 31 from the 4.3.1 ATR.
  EXPECT_EQ(on43.versionMinor(), 31);
  CCardSetec34 s34(&reader, kAtrNone.data(), kAtrNone.size());
  EXPECT_EQ(s34.versionMajor(), 3);
  EXPECT_EQ(s34.versionMinor(), 40);
  EXPECT_EQ(s34.cla(), 0xA0);
  CCardSetec50 s50(&reader, kAtrNone.data(), kAtrNone.size());
  EXPECT_EQ(s50.versionMajor(), 5);
  EXPECT_EQ(s50.versionMinor(), 1);
}

TEST(SetecIdentify, AtrListSizesAndPatternsMatchTheirCards) {
  size_t size = 0;
  // The usual two calls: a null list asks for the size, the second call fills it. One byte less
  // than that size must be refused.
  ASSERT_EQ(CCardSetec::GetAtrList(nullptr, &size), CKR_OK);
  std::vector<char> list(size);
  size_t small = size - 1;
  EXPECT_EQ(CCardSetec::GetAtrList(list.data(), &small), CKR_BUFFER_TOO_SMALL);
  ASSERT_EQ(CCardSetec::GetAtrList(list.data(), &size), CKR_OK);
  // The list is read as a C string, so the reported size has to leave room for the terminating
  // zero.
  const std::string text(list.data());
  // Each pattern is closed by a semicolon, the last one too. The loop below relies on it, because
  // it takes a piece only when it finds a semicolon after it.
  EXPECT_EQ(text.back(), ';');
  for (const Bytes* atr : {&kAtr34, &kAtr432, &kAtr431, &kAtr441, &kAtr501}) {
    const std::string atrText = HexOf(*atr);
    bool matched = false;
    size_t start = 0;
    for (size_t end; (end = text.find(';', start)) != std::string::npos; start = end + 1) {
      const std::string piece = text.substr(start, end - start);
      // A pattern is compared over its own length, not over that of the ATR text. One matching
      // pattern is enough, since several may describe the same generation.
      if (CCard::MatchAtr(piece.c_str(), atrText.c_str(), piece.size())) matched = true;
    }
    EXPECT_TRUE(matched) << atrText;
  }
}

// ----- status words --------------------------------------------------------------------

TEST(SetecStatusWords, Map) {
  CScriptedReader reader;
  // One 4.4 card stands for the driver family here. The table keeps neighbours apart on purpose:
  // 9804 is a wrong PIN, 9840 a blocked one and 9850 a memory error, although they share their
  // first byte.
  CCardSetec44 card(&reader, kAtr441.data(), kAtr441.size());
  const struct {
    uint16_t sw;
    CK_RV rv;
  } cases[] = {
      {0x9000, CKR_OK},
      {0x6100, CKR_OK},
      {0x61FF, CKR_OK},
      {0x9F10, CKR_OK},
      {0x6981, CKR_X_FILE_INCOMPATIBLE},
      {0x6983, CKR_PIN_LOCKED},
      {0x6A82, CKR_DEVICE_ERROR},
      {0x6A84, CKR_DEVICE_MEMORY},
      {0x9210, CKR_DEVICE_MEMORY},
      {0x9240, CKR_DEVICE_MEMORY},
      {0x9400, CKR_DEVICE_ERROR},
      {0x9402, CKR_DEVICE_ERROR},
      {0x9404, CKR_DEVICE_ERROR},
      {0x9408, CKR_DEVICE_ERROR},
      {0x9802, CKR_DEVICE_ERROR},
      {0x9808, CKR_DEVICE_ERROR},
      {0x9810, CKR_DEVICE_ERROR},
      {0x9804, CKR_PIN_INCORRECT},
      {0x9840, CKR_PIN_LOCKED},
      {0x9850, CKR_DEVICE_MEMORY},
      {0x9880, CKR_PIN_LOCKED},
      {0x63C2, CKR_PIN_INCORRECT},
      {0x6300, CKR_PIN_INCORRECT},
      {0x6982, CKR_PIN_INCORRECT},
      {0x6985, CKR_PIN_INCORRECT},
      {0x6A80, CKR_PIN_INCORRECT},
      {0x6A88, CKR_PIN_INCORRECT},
      {0x6700, CKR_DEVICE_ERROR},
      {0x6C10, CKR_DEVICE_ERROR},
      {0x6D00, CKR_DEVICE_ERROR},
      {0x6E00, CKR_DEVICE_ERROR},
      {0x6F00, CKR_DEVICE_ERROR},
      {0x6282, CKR_DEVICE_ERROR},
      {0x9100, CKR_DEVICE_ERROR},
  };
  for (const auto& c : cases) EXPECT_EQ(card.MapStatusWord(c.sw), c.rv) << std::hex << c.sw;
  // The CardOS map differs only for "file not found".
  EXPECT_EQ(MapStatusWordWith(kCardOsStatusMap, 0x6A82), CKR_PIN_INCORRECT);
  for (const auto& c : cases) {
    // 6A82 is left out because it is the one entry where the two maps part: a device error for
    // SetCOS, a wrong PIN for CardOS. The other rows have to give the same result in both, so a
    // change to one map shows up here.
    if (c.sw != 0x6A82) {
      EXPECT_EQ(MapStatusWordWith(kCardOsStatusMap, c.sw), c.rv) << std::hex << c.sw;
    }
  }
}

TEST(SetecStatusWords, VerifyAnswering6A80IsAnInvalidPin) {
  CScriptedReader reader;
  CCardSetec44 card(&reader, kAtr441.data(), kAtr441.size());
  PinRecord pin = UserPin();
  // The general map turns 6A80 into a wrong PIN. In answer to VERIFY it means that the card does
  // not accept the PIN's form, so VerifyPin reports it differently and the user is not told that
  // the digits were wrong.
  reader.Expect("00 20 00 01 08 3132333400000000", "6A80");
  EXPECT_EQ(card.VerifyPin(pin), CKR_PIN_INVALID);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

// ----- signing --------------------------------------------------------------------------

const std::string kSelectKey = "00 A4 08 00 04 5015 4B01";
// The template holds 18 hex (24) bytes and is 26 long with its own header, which is the 1A that
// the scripted 611A announces. Tag 81 carries the file size, 0200.
const std::string kFci = "6F18 8102 0200 820111 83024B01 8608 8402462A01 8201CA 8A0107";

// What the signing tests share: a scripted reader, the path of the key and the user's PIN. A new
// fixture for each case gives it an empty script.
struct SignFixture {
  CScriptedReader reader;
  CardPath keyStore;
  // The path is built with the help of keyStore. Members are initialised in the order of their
  // declaration, so keyStore has to stay above this line.
  CardPath key = Path("3F0050154B01", &keyStore);
  PinRecord pin = UserPin();
};

// 35 bytes are below 40 % of the 128-byte modulus (51.2), so the card does the padding. The key is
// set in the signature template B6 with algorithm 02, and the PSO command carries just the 35
// bytes (Lc 23). The select answer comes through GET RESPONSE here, which most other signing
// scripts shorten to a direct answer.
TEST(SetecSign, ADigestInfoForA1024BitKeyIsPaddedByTheCard) {
  SignFixture f;
  CCardSetec44 card(&f.reader, kAtr441.data(), kAtr441.size());
  const Bytes di = Sequence(35);
  const std::string sig = Repeat("5A", 128);
  f.reader.Expect({{kSelectKey, "611A"},
                   {"00 C0 00 00 1A", kFci + "9000"},
                   {"00 20 00 01 08 3132333400000000", "9000"},
                   {"00 22 41 B6 07 80 01 02 81 02 4B 01", "9000"},
                   {"00 2A 9E 9A 23" + HexOf(di), "6180"},
                   {"00 C0 00 00 80", sig + "9000"}});
  uint8_t out[128];
  DataBlob in{35, const_cast<uint8_t*>(di.data())};
  DataBlob output{sizeof out, out};
  ASSERT_EQ(card.Sign(CKM_RSA_PKCS, f.key, f.pin, in, output), CKR_OK);
  EXPECT_TRUE(f.reader.Done()) << f.reader.Report();
  EXPECT_EQ(output.count, 128u);
  EXPECT_EQ(CScriptedReader::Hex(out, 128), sig);
  // Signing selects the key file on its way, so its size, from tag 81, remains as the selected
  // size.
  EXPECT_EQ(card.selectedFileSize(), 0x200u);
}

TEST(SetecSign, SixtyBytesArePaddedHereAndDeciphered) {
  SignFixture f;
  CCardSetec44 card(&f.reader, kAtr441.data(), kAtr441.size());
  const Bytes data = Sequence(60);
  // 60 bytes are more than 51.2, so the driver pads: 128 - 3 - 60 = 65 bytes of FF between 0001
  // and the zero. The block then goes to the decipher operation, template B8 and algorithm 00. Its
  // Lc is 81, one more than the block, because a padding indicator byte 00 comes first.
  const std::string block = "0001" + Repeat("FF", 128 - 3 - 60) + "00" + HexOf(data);
  f.reader.Expect({{kSelectKey, "6F0481020200 9000"},
                   {"00 20 00 01 08 3132333400000000", "9000"},
                   {"00 22 41 B8 07 80 01 00 81 02 4B 01", "9000"},
                   {"00 2A 80 86 81 00" + block, "6180"},
                   {"00 C0 00 00 80", Repeat("A5", 128) + "9000"}});
  uint8_t out[128];
  DataBlob in{60, const_cast<uint8_t*>(data.data())};
  DataBlob output{sizeof out, out};
  ASSERT_EQ(card.Sign(CKM_RSA_PKCS, f.key, f.pin, in, output), CKR_OK);
  EXPECT_TRUE(f.reader.Done()) << f.reader.Report();
  EXPECT_EQ(output.count, 128u);
}

// A key that may sign but not decipher: a whole block (raw RSA, or one
// padded here) goes through the signing operation with the raw algorithm,
// which the card allows the key; a key that may decipher keeps the
// decipher path.
TEST(SetecSign, ASignOnlyKeyTakesWholeBlocksThroughTheSigningOperation) {
  const Bytes raw = Sequence(128, 0x10);
  const Bytes data = Sequence(60);
  const std::string padded = "0001" + Repeat("FF", 128 - 3 - 60) + "00" + HexOf(data);
  const struct {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    const Bytes* input;
    std::string block;
  } cases[] = {{"raw", CKM_RSA_X_509, &raw, HexOf(raw)}, {"padded here", CKM_RSA_PKCS, &data, padded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignFixture f;
    CCardSetec44 card(&f.reader, kAtr441.data(), kAtr441.size());
    // Without the decrypt right in the usage the driver has to avoid the B8 template. The same
    // 128-byte block is then sent with B6, algorithm 00 and Lc 80, without the leading 00 that the
    // decipher command needs.
    card.SetKeyUsage(kAccessSign | kAccessSignRecover);
    f.reader.Expect({{kSelectKey, "6F0481020200 9000"},
                     {"00 20 00 01 08 3132333400000000", "9000"},
                     {"00 22 41 B6 07 80 01 00 81 02 4B 01", "9000"},
                     {"00 2A 9E 9A 80" + c.block, "6180"},
                     {"00 C0 00 00 80", Repeat("A5", 128) + "9000"}});
    uint8_t out[128];
    DataBlob in{static_cast<uint32_t>(c.input->size()), const_cast<uint8_t*>(c.input->data())};
    DataBlob output{sizeof out, out};
    ASSERT_EQ(card.Sign(c.mechanism, f.key, f.pin, in, output), CKR_OK);
    EXPECT_TRUE(f.reader.Done()) << f.reader.Report();
    EXPECT_EQ(output.count, 128u);
  }
  SignFixture f;
  CCardSetec44 card(&f.reader, kAtr441.data(), kAtr441.size());
  // With both rights the decipher path wins. Only the usage differs from the raw case above, so
  // this shows that the choice hangs on the decrypt right and not on the sign right.
  card.SetKeyUsage(kAccessDecrypt | kAccessSign);
  f.reader.Expect({{kSelectKey, "6F0481020200 9000"},
                   {"00 20 00 01 08 3132333400000000", "9000"},
                   {"00 22 41 B8 07 80 01 00 81 02 4B 01", "9000"},
                   {"00 2A 80 86 81 00" + HexOf(raw), "6180"},
                   {"00 C0 00 00 80", Repeat("A5", 128) + "9000"}});
  uint8_t out[128];
  DataBlob in{128, const_cast<uint8_t*>(raw.data())};
  DataBlob output{sizeof out, out};
  ASSERT_EQ(card.Sign(CKM_RSA_X_509, f.key, f.pin, in, output), CKR_OK);
  EXPECT_TRUE(f.reader.Done()) << f.reader.Report();
}

// The card's refusal of a security operation after the PIN was accepted is
// no wrong PIN.
TEST(SetecSign, ARefusedOperationIsNoWrongPin) {
  // 6985, 6982 and 6A80 are mapped to a wrong PIN in the general table. Here the VERIFY before
  // them was answered with 9000, so the driver must not pass that result on: an application would
  // ask for the PIN again for no reason.
  const Bytes raw = Sequence(128, 0x10);
  const struct {
    const char* name;
    bool sign;
    std::string refused;  // the command the card refuses
  } cases[] = {{"decipher", false, "00 2A 80 86 81 00" + HexOf(raw)},
               {"signature", true, "00 2A 9E 9A 80" + HexOf(raw)}};
  for (const auto& c : cases) {
    for (const char* sw : {"6985", "6982", "6A80"}) {
      SCOPED_TRACE(std::string(c.name) + " " + sw);
      SignFixture f;
      CCardSetec44 card(&f.reader, kAtr441.data(), kAtr441.size());
      // The usage sends the signature row through 2A 9E 9A. The decipher row needs no usage and
      // calls Decrypt, so both operations are tried with each of the three status words.
      if (c.sign) card.SetKeyUsage(kAccessSign);
      f.reader.Expect(
          {{kSelectKey, "6F0481020200 9000"},
           {"00 20 00 01 08 3132333400000000", "9000"},
           {std::string("00 22 41 ") + (c.sign ? "B6" : "B8") + " 07 80 01 00 81 02 4B 01", "9000"},
           {c.refused, sw}});
      uint8_t out[128];
      DataBlob in{128, const_cast<uint8_t*>(raw.data())};
      DataBlob output{sizeof out, out};
      const CK_RV rv = c.sign ? card.Sign(CKM_RSA_X_509, f.key, f.pin, in, output)
                              : card.Decrypt(CKM_RSA_X_509, f.key, f.pin, in, output);
      EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
      EXPECT_TRUE(f.reader.Done()) << f.reader.Report();
    }
  }
}

// A 4.3 card has no MSE and PSO step here: the padded block goes into one command, INS 8C. Lc 82
// is the 128-byte block and the two bytes 81 00 before it. The answer has the same two bytes in
// front, and they must not reach the caller's signature. GET RESPONSE uses the card's class 80,
// too.
TEST(SetecSign, TheGenericGenerationsUseTheRsaCommand) {
  SignFixture f;
  CCardSetec43 card(&f.reader, kAtr431.data(), kAtr431.size());
  const Bytes data = Sequence(60);
  const std::string block = "0001" + Repeat("FF", 128 - 3 - 60) + "00" + HexOf(data);
  f.reader.Expect({{"80 A4 08 00 04 5015 4B01", "6F0481020200 9000"},
                   {"80 20 00 01 08 3132333400000000", "9000"},
                   {"80 8C 00 00 82 81 00" + block, "6182"},
                   {"80 C0 00 00 82", "8100" + Repeat("C3", 128) + "9000"}});
  uint8_t out[128];
  DataBlob in{60, const_cast<uint8_t*>(data.data())};
  DataBlob output{sizeof out, out};
  ASSERT_EQ(card.Sign(CKM_RSA_PKCS, f.key, f.pin, in, output), CKR_OK);
  EXPECT_TRUE(f.reader.Done()) << f.reader.Report();
  EXPECT_EQ(output.count, 128u);
  EXPECT_EQ(CScriptedReader::Hex(out, 128), Repeat("C3", 128));
}

// Data, PIN and key file answer are the same as in the 1024-bit test with sixty bytes; only the
// room for the signature has grown to 256 bytes. 40 % of 256 is 102.4, so the same sixty bytes now
// stay below the limit and are sent unpadded with algorithm 02. In 6100 and in Le the 00 stands
// for 256 bytes.
TEST(SetecSign, TheBlockLengthAndThePathFollowTheModulusLength) {
  // 60 bytes for a 2048-bit key are less than 40 % of k: the card pads.
  SignFixture f;
  CCardSetec44 card(&f.reader, kAtr441.data(), kAtr441.size());
  const Bytes data = Sequence(60);
  f.reader.Expect({{kSelectKey, "6F0481020200 9000"},
                   {"00 20 00 01 08 3132333400000000", "9000"},
                   {"00 22 41 B6 07 80 01 02 81 02 4B 01", "9000"},
                   {"00 2A 9E 9A 3C" + HexOf(data), "6100"},
                   {"00 C0 00 00 00", Repeat("77", 256) + "9000"}});
  std::vector<uint8_t> out(256);
  DataBlob in{60, const_cast<uint8_t*>(data.data())};
  DataBlob output{256, out.data()};
  ASSERT_EQ(card.Sign(CKM_RSA_PKCS, f.key, f.pin, in, output), CKR_OK);
  EXPECT_TRUE(f.reader.Done()) << f.reader.Report();
  EXPECT_EQ(output.count, 256u);
}

TEST(SetecSign, InputTooLongForPaddingSignsNothing) {
  SignFixture f;
  CCardSetec44 card(&f.reader, kAtr441.data(), kAtr441.size());
  const Bytes data = Sequence(118);  // k - 10
  uint8_t out[128];
  DataBlob in{118, const_cast<uint8_t*>(data.data())};
  DataBlob output{sizeof out, out};
  EXPECT_EQ(card.Sign(CKM_RSA_PKCS, f.key, f.pin, in, output), CKR_DATA_LEN_RANGE);
  // The length is checked before the first command, so a hopeless input costs neither a SELECT nor
  // a PIN verification.
  EXPECT_TRUE(f.reader.sent().empty()) << f.reader.Report();
  // k - 11 still fits.
  f.reader.Expect({{kSelectKey, "6F0481020200 9000"},
                   {"00 20 00 01 08 3132333400000000", "9000"},
                   {"00 22 41 B8 07 80 01 00 81 02 4B 01", "9000"},
                   {"00 2A 80 86 81 00 0001 FF FF FF FF FF FF FF FF 00" + HexOf(Sequence(117)), "6180"},
                   {"00 C0 00 00 80", Repeat("11", 128) + "9000"}});
  // 117 bytes leave room for exactly eight bytes of FF: 2 + 8 + 1 + 117 = 128. It uses the first
  // 117 bytes of the same data.
  DataBlob in117{117, const_cast<uint8_t*>(data.data())};
  EXPECT_EQ(card.Sign(CKM_RSA_PKCS, f.key, f.pin, in117, output), CKR_OK);
  EXPECT_TRUE(f.reader.Done()) << f.reader.Report();
}

TEST(SetecSign, OtherMechanismsAndNoRoom) {
  SignFixture f;
  CCardSetec44 card(&f.reader, kAtr441.data(), kAtr441.size());
  const Bytes di = Sequence(35);
  uint8_t out[128];
  DataBlob in{35, const_cast<uint8_t*>(di.data())};
  DataBlob output{sizeof out, out};
  // An unknown mechanism and an output without room are both refused before the card is asked; the
  // script for this test is set up only after these two calls.
  EXPECT_EQ(card.Sign(CKM_SHA1_RSA_PKCS, f.key, f.pin, in, output), CKR_MECHANISM_INVALID);
  DataBlob none{0, out};
  EXPECT_EQ(card.Sign(CKM_RSA_PKCS, f.key, f.pin, in, none), CKR_BUFFER_TOO_SMALL);
  // A 61xx that the output cannot take is refused before GET RESPONSE.
  f.reader.Expect({{kSelectKey, "6F0481020200 9000"},
                   {"00 20 00 01 08 3132333400000000", "9000"},
                   {"00 22 41 B6 07 80 01 02 81 02 4B 01", "9000"},
                   {"00 2A 9E 9A 23" + HexOf(di), "6100"}});
  // 6100 stands for 256 bytes and the caller has 128. The script ends with the PSO command, so the
  // driver has to compare the announced length with the room before it fetches.
  EXPECT_EQ(card.Sign(CKM_RSA_PKCS, f.key, f.pin, in, output), CKR_BUFFER_TOO_SMALL);
  EXPECT_TRUE(f.reader.Done()) << f.reader.Report();
}

TEST(SetecDecrypt, PaddingIsRemovedAndBadBlocksRefused) {
  SignFixture f;
  CCardSetec50 card(&f.reader, kAtr501.data(), kAtr501.size());
  const Bytes ct = Sequence(128, 0x10);
  const std::string good = "0002" + Repeat("5A", 100) + "00" + Repeat("42", 25);
  const std::string bad = "0002" + Repeat("5A", 5) + "00" + Repeat("42", 120);
  // Both exchanges are queued at once and used up by the two Decrypt calls in turn. Each call
  // selects the key and verifies the PIN anew; only the deciphered block differs. The second block
  // has five padding bytes, fewer than the eight that PKCS #1 asks for.
  for (const std::string& answer : {good, bad}) {
    f.reader.Expect({{kSelectKey, "6F0481020200 9000"},
                     {"00 20 00 01 08 3132333400000000", "9000"},
                     {"00 22 41 B8 07 80 01 00 81 02 4B 01", "9000"},
                     {"00 2A 80 86 81 00" + HexOf(ct), "6180"},
                     {"00 C0 00 00 80", answer + "9000"}});
  }
  uint8_t out[512];
  DataBlob in{128, const_cast<uint8_t*>(ct.data())};
  DataBlob output{sizeof out, out};
  ASSERT_EQ(card.Decrypt(CKM_RSA_PKCS, f.key, f.pin, in, output), CKR_OK);
  EXPECT_EQ(CScriptedReader::Hex(out, output.count), Repeat("42", 25));
  // The first call has set its count to the 25 bytes of plain text, so the second one gets a blob
  // with the full room.
  DataBlob again{sizeof out, out};
  EXPECT_EQ(card.Decrypt(CKM_RSA_PKCS, f.key, f.pin, in, again), CKR_ENCRYPTED_DATA_INVALID);
  EXPECT_TRUE(f.reader.Done()) << f.reader.Report();
}

// ----- PINs -------------------------------------------------------------------------------

TEST(SetecPin, TriesAreCachedFromEveryVerify) {
  CScriptedReader reader;
  CCardSetec44 card(&reader, kAtr441.data(), kAtr441.size());
  PinRecord pin = UserPin();
  uint8_t mf[2] = {0x3F, 0x00};
  // The PIN lives under the master file, which is selected with an empty SELECT before the first
  // query. The path is copied to the wrong PIN below so that both records mean the same PIN.
  pin.pinPath = CardPath(mf, 2);
  // A VERIFY without data spends no try; the card answers with the number left, the low digit of
  // 63C3. The driver keeps that number, so the next question needs no command.
  reader.Expect({{"00 A4 00 00 00", "6F0481027D00 9000"}, {"00 20 00 01", "63C3"}});
  EXPECT_EQ(card.GetPinTriesLeft(pin), 3u);
  EXPECT_EQ(card.GetPinTriesLeft(pin), 3u);  // no APDU
  PinRecord wrong = UserPin("9999");
  wrong.pinPath = pin.pinPath;
  reader.Expect("00 20 00 01 08 3939393900000000", "63C2");
  EXPECT_EQ(card.VerifyPin(wrong), CKR_PIN_INCORRECT);
  EXPECT_EQ(card.GetPinTriesLeft(pin), 2u);  // no APDU
  reader.Expect("00 20 00 01 08 3132333400000000", "9000");
  // Success gives the card its full number of tries back. The cached 2 has to become 3 without
  // another query.
  EXPECT_EQ(card.VerifyPin(pin), CKR_OK);
  EXPECT_EQ(card.GetPinTriesLeft(pin), 3u);
  // The count falls from 1 to 0 while the card still answers 63Cx, and only the attempt after that
  // is reported as locked. 63C0 is therefore still a wrong PIN to the caller, with no tries left.
  reader.Expect({{"00 20 00 01 08 3939393900000000", "63C1"},
                 {"00 20 00 01 08 3939393900000000", "63C0"},
                 {"00 20 00 01 08 3939393900000000", "6983"}});
  EXPECT_EQ(card.VerifyPin(wrong), CKR_PIN_INCORRECT);
  EXPECT_EQ(card.GetPinTriesLeft(pin), 1u);
  EXPECT_EQ(card.VerifyPin(wrong), CKR_PIN_INCORRECT);
  EXPECT_EQ(card.GetPinTriesLeft(pin), 0u);
  EXPECT_EQ(card.VerifyPin(wrong), CKR_PIN_LOCKED);
  // A new driver object asks the card: a blocked PIN has 0 tries left.
  CCardSetec44 fresh(&reader, kAtr441.data(), kAtr441.size());
  reader.Expect({{"00 A4 00 00 00", "6F0481027D00 9000"}, {"00 20 00 01", "6983"}});
  // The cache belongs to the driver object, so a new one has to select and query again. The
  // query's 6983 is no failure here but the answer 0.
  EXPECT_EQ(fresh.GetPinTriesLeft(pin), 0u);
  // Unblocking gives the tries back, also in the cache.
  PinRecord puk = UserPin("12345678");
  // The unblocking code comes first and the new PIN second, eight bytes each, hence Lc 10 hex. The
  // arguments of UnlockPin have the same order.
  reader.Expect("00 2C 00 01 10 3132333435363738 3132333400000000", "9000");
  EXPECT_EQ(card.UnlockPin(puk, pin), CKR_OK);
  EXPECT_EQ(card.GetPinTriesLeft(pin), 3u);
  // A change with a wrong old PIN costs a try.
  PinRecord next = UserPin("5678");
  reader.Expect("00 24 00 01 10 3939393900000000 3536373800000000", "63C2");
  EXPECT_EQ(card.ChangePin(wrong, next), CKR_PIN_INCORRECT);
  EXPECT_EQ(card.GetPinTriesLeft(pin), 2u);
  reader.Expect({{"00 2C 00 01 10 3132333435363738 3132333400000000", "6985"},
                 {"00 24 00 01 09 3132333400000000 35", "6A80"}});
  // 6985 would be a wrong PIN by the general map; for the unblocking command it becomes a failed
  // function.
  EXPECT_EQ(card.UnlockPin(puk, pin), CKR_FUNCTION_FAILED);
  PinRecord shortPin;
  const uint8_t five = '5';
  // The PIN is set by hand because UserPin would pad it to eight bytes. One byte after the eight
  // of the old PIN gives Lc 09, and the card's 6A80 means that the new PIN is unacceptable, not
  // that the old one is wrong.
  shortPin.Set(kPinBitUser1, &five, 1);
  shortPin.reference = 1;
  EXPECT_EQ(card.ChangePin(pin, shortPin), CKR_PIN_INVALID);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(SetecPin, LocalPinsOn44AndOtherReferences) {
  CScriptedReader reader;
  CCardSetec44 card(&reader, kAtr441.data(), kAtr441.size());
  // Reference 2 with the local flag becomes P2 82: the flag is bit 80 on top of the number. The
  // record has no path, so there is no SELECT before the query.
  PinRecord local = UserPin("1234", 2);
  local.local = 1;
  reader.Expect({{"00 20 00 82", "63C1"}, {"00 20 00 82 08 3132333400000000", "9000"}});
  EXPECT_EQ(card.GetPinTriesLeft(local), 1u);
  EXPECT_EQ(card.VerifyPin(local), CKR_OK);
  EXPECT_EQ(card.GetPinTriesLeft(local), 3u);
  // Only 4.4 sets the local bit.
  CScriptedReader reader43;
  CCardSetec43 c43(&reader43, kAtr431.data(), kAtr431.size());
  // The same record on a 4.3 card is sent with P2 02, without the flag. A query answered with 9000
  // instead of 63Cx counts as the full three tries.
  reader43.Expect("80 20 00 02", "9000");
  EXPECT_EQ(c43.GetPinTriesLeft(local), 3u);
  // An unknown reference counts 3 without asking.
  PinRecord other = UserPin("1234", 5);
  EXPECT_EQ(card.GetPinTriesLeft(other), 3u);
  EXPECT_TRUE(reader.Done() && reader43.Done()) << reader.Report() << reader43.Report();
}

TEST(SetecPin, TheOfficerAnswersTheChallenge) {
  // Challenge 0102030405060708 under the 2-key triple-DES key
  // 00112233445566778899AABBCCDDEEFF (checked with openssl des-ede -K ...).
  const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // DesCrypt works in place: the array starts as the challenge and ends as the answer that the
  // card must receive.
  uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(CCard::DesCrypt(expected, 8, key, 16, true, false), CKR_OK);
  PinRecord so;
  so.Set(kPinBitSo, key, sizeof key);
  CScriptedReader r44;
  CCardSetec44 c44(&r44, kAtr441.data(), kAtr441.size());
  // The officer's key itself is never sent: the driver fetches an eight-byte challenge and returns
  // it encrypted. On 4.4 the answer goes out with P2 01 and Lc 08.
  r44.Expect({{"00 84 00 00 08", "0102030405060708 9000"},
              {"00 82 00 01 08" + CScriptedReader::Hex(expected, 8), "9000"}});
  EXPECT_EQ(c44.VerifyPin(so), CKR_OK);
  CScriptedReader r34;
  CCardSetec34 c34(&r34, kAtr34.data(), kAtr34.size());
  // SetCOS 3.4 wants the same cryptogram in another frame: class A0, P2 00 and a zero byte in
  // front, which makes Lc 09. Its 6300 is a wrong key and comes back as a wrong PIN.
  r34.Expect({{"A0 84 00 00 08", "0102030405060708 9000"},
              {"A0 82 00 00 09 00" + CScriptedReader::Hex(expected, 8), "6300"}});
  EXPECT_EQ(c34.VerifyPin(so), CKR_PIN_INCORRECT);
  EXPECT_TRUE(r44.Done() && r34.Done()) << r44.Report() << r34.Report();
}

// ----- selection --------------------------------------------------------------------------

// An answer without data that 61, 9F or 6C names is fetched before the
// status word is judged; SetCOS 3.4 answers with a header.
TEST(SetecSelect, WhichAnswersAreFetched) {
  // Unlike the Proton driver, this one also fetches after 6Cxx, by a GET RESPONSE with the length
  // the card named. The result is judged by the status of the fetch: the same 6C08 ends well or
  // badly depending on what follows it.
  ExpectSelectFetches(
      [](CReader* r) { return std::make_unique<CCardSetec44>(r, kAtr441.data(), kAtr441.size()); },
      "00 A4 08 00 04 5015 4401",
      {{"6110", {{"00 C0 00 00 10", kSelectFcp}}, CKR_OK},
       {"9F00", {{"00 C0 00 00 00", kSelectFcp}}, CKR_OK},
       {"6C08", {{"00 C0 00 00 08", kSelectFcp}}, CKR_OK},
       {"6C08", {{"00 C0 00 00 08", "6A82"}}, CKR_DEVICE_ERROR},
       {"6A82", {}, CKR_DEVICE_ERROR}});
  CScriptedReader reader;
  CCardSetec34 card(&reader, kAtr34.data(), kAtr34.size());
  CardPath keep;
  reader.Expect({{"A0 A4 08 00 04 5015 4401", "6110"}, {"A0 C0 00 00 10", "0000 0456 4401 01 00 9000"}});
  EXPECT_EQ(card.Select(Path("3F0050154401", &keep)), CKR_OK);
  // The 3.4 header has no tags; the size is the two bytes at offset 2, 0456, ahead of the file
  // identifier 4401.
  EXPECT_EQ(card.selectedFileSize(), 0x456u);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

// ----- reading and writing ------------------------------------------------------------------

TEST(SetecRead, ChunksAndTheTlvRule) {
  // The reader takes 100 bytes at most, and both chunk sizes follow it; the write chunk is 192
  // only when the reader allows more.
  CScriptedReader reader(0, 100);
  CCardSetec43 card(&reader, kAtr431.data(), kAtr431.size());
  EXPECT_EQ(card.readChunk(), 100);
  EXPECT_EQ(card.writeChunk(), 100);
  CardPath store;
  CardPath file = Path("3F0050155032", &store);
  PinRecord none;
  // A 300-byte file whose one TLV takes 18 bytes: one read.
  reader.Expect({{"80 A4 08 00 04 5015 5032", "6104"}, {"80 C0 00 00 04", "6F02 812C 9000"}});
  // "6F02812C": fewer than 6 bytes, the size stays unknown (0) and nothing is read.
  uint8_t buf[400];
  DataBlob data{sizeof buf, buf};
  // The last argument is the number of TLV objects wanted. An unknown size is no error: the call
  // succeeds with a count of 0, which the caller has to look at.
  ASSERT_EQ(card.Read(file, data, none, 1), CKR_OK);
  EXPECT_EQ(data.count, 0u);
  const std::string tlv = "3010" + Repeat("AB", 16);
  reader.Expect({{"80 A4 08 00 04 5015 5032", "6F0481020120 9000"},
                 {"80 B0 00 00 64", tlv + Repeat("00", 100 - 18) + "9000"}});
  // The previous call left the count at 0, which would now mean no room at all.
  data.count = sizeof buf;
  ASSERT_EQ(card.Read(file, data, none, 1), CKR_OK);
  // The object's own header decides the length: 30 10 is 2 + 16 = 18 bytes. The other 82 bytes of
  // the chunk are filler and are cut off, and no second chunk is read.
  EXPECT_EQ(data.count, 18u);
  EXPECT_EQ(CScriptedReader::Hex(buf, 18), tlv);
  // Without a TLV count the whole file in chunks of 100, bounded by the
  // caller's room.
  reader.Expect({{"80 A4 08 00 04 5015 5032", "6F0481020120 9000"},
                 {"80 B0 00 00 64", Repeat("01", 100) + "9000"},
                 {"80 B0 00 64 64", Repeat("02", 100) + "9000"},
                 {"80 B0 00 C8 32", Repeat("03", 50) + "9000"}});
  // The file has 0120 hex (288) bytes and the caller has room for 250. The reads are 100 + 100 +
  // 50, so the last command asks for 32 hex bytes at offset 00C8.
  data.count = 250;
  ASSERT_EQ(card.Read(file, data, none, 0), CKR_OK);
  EXPECT_EQ(data.count, 250u);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(SetecWrite, UpdateBinaryIsBoundedBySelectedSize) {
  CScriptedReader reader;
  CCardSetec44 card(&reader, kAtr441.data(), kAtr441.size());
  CardPath store;
  CardPath file = Path("3F0050155032", &store);
  PinRecord none;
  const Bytes data = Sequence(200);
  DataBlob blob{200, const_cast<uint8_t*>(data.data())};
  // The file is exactly as long as the data: 200 bytes are C8. They go as 192 at 0000 and 8 at
  // 00C0.
  reader.Expect({{"00 A4 08 00 04 5015 5032", "6F04810200C8 9000"},
                 {"00 D6 00 00 C0" + HexOf(Bytes(data.begin(), data.begin() + 192)), "9000"},
                 {"00 D6 00 C0 08" + HexOf(Bytes(data.begin() + 192, data.end())), "9000"}});
  EXPECT_EQ(card.Write(file, blob, none), CKR_OK);
  // One byte of offset makes the data end at 201 in a file of 200 bytes. Only the SELECT is sent,
  // since the size is known from its answer, and no part of the data is written.
  file.index = 1;
  reader.Expect("00 A4 08 00 04 5015 5032", "6F04810200C8 9000");
  EXPECT_EQ(card.Write(file, blob, none), CKR_DEVICE_MEMORY);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

// ----- files and keys -------------------------------------------------------------------------

const uint8_t kAccessEf[kFileAccessCount] = {0xFF, 0x01, 0x00, 0x00, 0x80};

// A size of FFFFFFFF asks for what the parent has left. From the 1000 bytes, 4.3 keeps back 64 and
// 4.4 keeps back 128. The sizes here are then raised to the next multiple of 32 and by 32 more:
// 936, 960, 992 and 872, 896, 928.
TEST(SetecFiles, AnAllSizedFileUnderA1000ByteDirectory) {
  PinRecord so;
  CardPath store;
  CardPath path = Path("3F0050155001", &store);
  DataBlob none{};
  {
    CScriptedReader reader;
    CCardSetec43 card(&reader, kAtr431.data(), kAtr431.size());
    // 936 rounded to 992 (03E0); access a0 FF a1 a4 00 00 -> 00 00 10 40 F0 F0.
    reader.Expect({{"80 A4 08 00 02 5015", "6F04810203E8 9000"},
                   {"80 E0 00 00 1A 6F18 810203E0 820101 83025001 8503010000 8606 00 00 10 40 F0 F0", "9000"},
                   {"80 76 03 10 02 5001", "9000"}});
    EXPECT_EQ(card.CreateEF(0xFFFFFFFF, none, kAccessEf, so, path), CKR_OK);
    // No SELECT follows CREATE FILE: the new file is the current one, so the driver has to take
    // over its size itself.
    EXPECT_EQ(card.selectedFileSize(), 992u);
    EXPECT_TRUE(reader.Done()) << reader.Report();
  }
  {
    CScriptedReader reader;
    CCardSetec44 card(&reader, kAtr441.data(), kAtr441.size());
    // 872 rounded to 928 (03A0); rules delete officer, update PIN 1, read always.
    reader.Expect({{"00 A4 08 00 02 5015", "6F04810203E8 9000"},
                   {"00 E0 00 00 1A 6F18 810203A0 820101 83025001 8608 224021 020601 0101 8A0101", "9000"},
                   {"00 44 00 00", "9000"}});
    // 4.4 describes access with rules of variable length instead of six fixed bytes, and ends with
    // the command 44 where 4.3 sends 76 with the update condition and the file identifier.
    EXPECT_EQ(card.CreateEF(0xFFFFFFFF, none, kAccessEf, so, path), CKR_OK);
    EXPECT_TRUE(reader.Done()) << reader.Report();
  }
}

TEST(SetecFiles, ContentsAreWrittenIntoTheNewFile) {
  PinRecord so;
  CardPath store;
  CardPath path = Path("3F0050155001", &store);
  const Bytes contents = Sequence(40);
  DataBlob blob{40, const_cast<uint8_t*>(contents.data())};
  // Delete, update and read are open to anyone. FF at the second place is why the script has no 76
  // command after the data.
  const uint8_t always[kFileAccessCount] = {0xFF, 0xFF, 0x00, 0x00, 0xFF};
  CScriptedReader reader;
  CCardSetec50 card(&reader, kAtr501.data(), kAtr501.size());
  // The parent is small; the file gets 96 bytes although the parent's size
  // said less; no LOCK for an update rule of "always".
  reader.Expect({{"00 A4 08 00 02 5015", "6F0481020010 9000"},
                 {"00 E0 00 00 1A 6F18 81020060 820101 83025001 8503010000 8606 00 00 00 00 F0 F0", "9000"},
                 {"00 D6 00 00 28" + HexOf(contents), "9000"}});
  // A size of 0 is taken from the contents: 40 bytes go up to 64 and by 32 more to 96, which is
  // the 0060 in the header. The new file is current, so the update follows without a SELECT.
  EXPECT_EQ(card.CreateEF(0, blob, always, so, path), CKR_OK);
  reader.Expect("00 A4 08 00 02 5015", "6F0481020010 9000");
  // A stated size of 10 cannot hold the 40 bytes of contents. The refusal comes after the parent's
  // SELECT and before CREATE FILE, so no file is left behind half made.
  EXPECT_EQ(card.CreateEF(10, blob, always, so, path), CKR_DEVICE_ERROR);
  CardPath shortStore;
  // A path with a single identifier names no parent to create the file in, and nothing is sent for
  // it.
  EXPECT_EQ(card.CreateEF(0, blob, always, so, Path("5001", &shortStore)), CKR_DEVICE_ERROR);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(SetecFiles, AnExistingDirectoryIsNoError) {
  PinRecord so;
  CardPath store;
  CardPath path = Path("3F005015", &store);
  const uint8_t name[] = {0xA0, 0x00, 0x00, 0x00, 0x63};
  DataBlob blob{sizeof name, const_cast<uint8_t*>(name)};
  const uint8_t access[kFileAccessCount] = {0x80, 0x81, 0x00, 0xFF, 0x00};
  CScriptedReader reader;
  CCardSetec43 card(&reader, kAtr431.data(), kAtr431.size());
  // The directory takes 32000 - 128 = 31872 bytes, 7D00 less 80 hex, which is 7C80. The blob is
  // not written as contents but goes into the header as the name under tag 84.
  reader.Expect(
      {{"80 A4 00 00 00", "6F0481027D00 9000"},
       {"80 E0 00 00 21 6F1F 81027C80 820138 83025015 8503030000 8606 40 00 F0 00 F0 F0 8405 A000000063",
        "6981"}});
  // 6981 from CREATE FILE is read as "exists already" and turned into success, so that a card can
  // be initialised again. The general map would report an incompatible file.
  EXPECT_EQ(card.CreateDF(0, blob, access, so, path), CKR_OK);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(SetecFiles, PinFilePlaceholdersNeedAnUnblockingCode) {
  PinRecord so;
  const Bytes key = Sequence(16, 0xA1);
  so.Set(kPinBitSo, key.data(), key.size());
  CardPath store;
  CardPath path = Path("3F000000", &store);
  Bytes contents = Sequence(24);
  // Eight FF bytes at 13 to 20 mark the place where the unblocking code belongs. As long as they
  // stand there, the driver needs a code from the caller.
  for (size_t i = 13; i <= 20; ++i) contents[i] = 0xFF;
  DataBlob blob{24, contents.data()};
  const uint8_t access[kFileAccessCount] = {0x00, 0x80, 0x00, 0x00, 0x80};
  CScriptedReader reader;
  CCardSetec43 card(&reader, kAtr431.data(), kAtr431.size());
  reader.Expect("80 A4 00 00 00", "6F0481027D00 9000");
  // Without a code the placeholder would stay in the PIN file, so the call fails after the
  // parent's SELECT and before the file is created.
  EXPECT_EQ(card.CreateSec(0, blob, access, so, path, nullptr), CKR_PIN_INVALID);
  EXPECT_TRUE(reader.Done()) << reader.Report();
  Bytes filled = contents;
  // The four characters replace only the first four FF bytes; the rest of the placeholder stays
  // FF. The driver must do the same for the UPDATE BINARY to match.
  std::memcpy(filled.data() + 13, "8765", 4);
  reader.Expect({{"80 A4 00 00 00", "6F0481027D00 9000"},
                 {"80 E0 00 00 1A 6F18 81020018 820109 83020000 8503010000 8606 F0 00 40 40 F0 F0", "9000"},
                 {"80 D6 00 00 18" + HexOf(filled), "9000"},
                 {"80 76 02 40 02 0000", "9000"}});
  // The PIN file gets exactly the 24 bytes of its contents (0018), without the rounding used for
  // ordinary files. The final 76 command names condition 40, which is what the update byte 80 maps
  // to, and file 0000.
  EXPECT_EQ(card.CreateSec(0, blob, access, so, path, "8765"), CKR_OK);
  // The officer key file takes the officer's key at bytes 3 to 18.
  CardPath keyStore;
  Bytes officer = Sequence(24);
  DataBlob officerBlob{24, officer.data()};
  Bytes withKey = officer;
  // The caller's blob has other bytes at 3 to 18; the driver overwrites them with the sixteen
  // bytes of the key from the officer's record. No unblocking code is given and none is needed, as
  // there is no placeholder in these contents.
  std::memcpy(withKey.data() + 3, key.data(), 16);
  reader.Expect({{"80 A4 00 00 00", "6F0481027D00 9000"},
                 {"80 E0 00 00 1A 6F18 81020018 820109 83020080 8503010000 8606 F0 00 40 40 F0 F0", "9000"},
                 {"80 D6 00 00 18" + HexOf(withKey), "9000"},
                 {"80 76 02 40 02 0080", "9000"}});
  EXPECT_EQ(card.CreateSec(0, officerBlob, access, so, Path("3F000080", &keyStore), nullptr), CKR_OK);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(SetecFiles, SetCos44PinsGoThroughPutData) {
  PinRecord so;
  const Bytes key = Sequence(16, 0xA1);
  so.Set(kPinBitSo, key.data(), key.size());
  CardPath store;
  // One byte, the PIN in eight, eight FF for the unblocking code and a last byte 33: 18 bytes, the
  // Lc 12 of the PUT DATA command.
  Bytes contents = CScriptedReader::Bytes("01 3132333400000000 FFFFFFFFFFFFFFFF 33");
  DataBlob blob{static_cast<uint32_t>(contents.size()), contents.data()};
  const uint8_t access[kFileAccessCount] = {0x00, 0x80, 0x00, 0x00, 0x80};
  CScriptedReader reader;
  CCardSetec44 card(&reader, kAtr441.data(), kAtr441.size());
  // 4.4 keeps PINs as data objects, so after the parent's SELECT there is no CREATE FILE and no
  // UPDATE BINARY. The eight digits of the code have replaced the FF bytes.
  reader.Expect({{"00 A4 00 00 00", "6F0481027D00 9000"},
                 {"00 DA 01 01 12 01 3132333400000000 3132333435363738 33", "9000"}});
  EXPECT_EQ(card.CreateSec(0, blob, access, so, Path("3F000001", &store), "12345678"), CKR_OK);
  reader.Expect("00 A4 00 00 00", "6F0481027D00 9000");
  EXPECT_EQ(card.CreateSec(0, blob, access, so, Path("3F000001", &store), ""), CKR_PIN_INVALID);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(SetecFiles, UnknownAccessBytesNeverOpenAFile) {
  CScriptedReader reader;
  CCardSetec44 card(&reader, kAtr441.data(), kAtr441.size());
  // PIN 3 (04), PIN 3 or 4 (0C), PIN 1 or the officer (81): no rule is "never".
  for (uint8_t access : {uint8_t{0x04}, uint8_t{0x08}, uint8_t{0x0C}, uint8_t{0x81}, uint8_t{0x00}}) {
    uint8_t buffer[8];
    size_t n = 0;
    // An access byte without a rule still returns CKR_OK but appends nothing. A missing rule
    // denies the operation, so the unknown values end on the strict side.
    EXPECT_EQ(card.AppendAccessRule(0x01, access, buffer, &n, sizeof buffer), CKR_OK);
    EXPECT_EQ(n, 0u) << std::hex << int{access};
  }
  const uint8_t keyAccess[kFileAccessCount] = {0x00, 0x00, 0x04, 0x00, 0xFF};
  uint8_t header[64];
  size_t n = sizeof header;
  // The third access byte, 04, has no rule on this card. For a key that is refused outright, while
  // the same value in AppendAccessRule above passes silently.
  EXPECT_EQ(card.FormatHeader(kCardFileKey, 0x4B02, 512, keyAccess, nullptr, 0, header, &n),
            CKR_ARGUMENTS_BAD);
  for (uint8_t access : {uint8_t{0x04}, uint8_t{0x08}, uint8_t{0x0C}, uint8_t{0x81}, uint8_t{0x00}}) {
    // In the six-byte form each place must hold something, so "never" is written as F0. The values
    // that have a condition of their own are FF, 01, 02 and 80, checked below.
    EXPECT_EQ(CardOsMapAccessCondition(access), 0xF0) << std::hex << int{access};
  }
  EXPECT_EQ(CardOsMapAccessCondition(0xFF), 0x00);
  EXPECT_EQ(CardOsMapAccessCondition(0x01), 0x10);
  EXPECT_EQ(CardOsMapAccessCondition(0x02), 0x20);
  EXPECT_EQ(CardOsMapAccessCondition(0x80), 0x40);
}

// Byte runs in place of real RSA numbers, which is enough because the key is only laid out and
// compared. Each part has 32 bytes, half of the 512-bit modulus. prime1 begins with C0 and prime2
// with 90, so prime1 is the larger; the 4.4 format depends on that order.
void FillCrtKey(CardKeyRecord& key) {
  key.modulusBits = 512;
  key.keyForm = kCardKeyFormCrt;
  const Bytes p = Sequence(32, 0xC0), q = Sequence(32, 0x90), half = Sequence(32, 0x31);
  key.prime1.Set(p.data(), p.size());
  key.prime2.Set(q.data(), q.size());
  key.exponent1.Set(half.data(), half.size());
  key.exponent2.Set(half.data(), half.size());
  key.coefficient.Set(half.data(), half.size());
  const uint8_t e[3] = {0x01, 0x00, 0x01};
  key.publicExponent.Set(e, 3);
}

TEST(SetecKeys, NoOnCardGenerationOn34Or50) {
  PinRecord pin;
  CardPath store;
  CardPath path = Path("3F0050154B02", &store);
  const uint8_t access[kFileAccessCount] = {0x00, 0x00, 0x01, 0x00, 0xFF};
  for (const Bytes* atr : {&kAtr34, &kAtr501}) {
    CScriptedReader reader;
    std::unique_ptr<CCard> card = CCardSetec::Create(&reader, atr->data(), atr->size());
    CardKeyRecord key;
    key.generateOnCard = 1;
    key.modulusBits = 1024;
    // The refusal comes from the driver class that Create picked from the ATR, before the parent
    // directory is selected; the card sees nothing.
    EXPECT_EQ(card->CreateKey(key, access, pin, path), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(reader.sent().empty());
  }
}

TEST(SetecKeys, GenericKeyBodyAndItsWrite) {
  CScriptedReader reader;
  CCardSetec43 card(&reader, kAtr431.data(), kAtr431.size());
  CardKeyRecord key;
  FillCrtKey(key);
  uint8_t body[400];
  size_t n = sizeof body;
  // n is the room on entry and the length on return. The body starts with a two-byte count of what
  // follows it.
  ASSERT_EQ(card.FormatKey(key, body, &n), CKR_OK);
  // 05 91 bits 00 06, then q (computed shift), p and the coefficient (shift
  // 0), dq, dp, e: 90 = 1001 0000 needs no shift, 31 two bits.
  const std::string q = "8021 00" + HexOf(Sequence(32, 0x90));
  const std::string p = "8021 00" + HexOf(Sequence(32, 0xC0));
  const std::string coef = "8021 00" + HexOf(Sequence(32, 0x31));
  Bytes half = Sequence(32, 0x31);
  // Expected form of a number that starts with 31 (0011 0001): two leading zero bits, so a shift
  // byte of 2 and then the number moved left by two bits. Each byte takes in the top two bits of
  // the next one, and the last is filled with zeros. That gives 33 bytes, the 21 hex of the
  // length.
  Bytes shifted(33);
  shifted[0] = 2;
  for (size_t i = 0; i < 32; ++i) {
    shifted[1 + i] = static_cast<uint8_t>((half[i] << 2) | (i + 1 < 32 ? half[i + 1] >> 6 : 0));
  }
  const std::string dx = "8021" + HexOf(shifted);
  // 010001 has seven leading zero bits. Moved left by seven it is 800080, and the shift byte 07 in
  // front makes the length 4.
  const std::string e = "8004 07800080";
  const std::string rest = "0591 0200 0006" + q + p + coef + dx + dx + e;
  const Bytes restBytes = CScriptedReader::Bytes(rest);
  char prefix[8];
  // The count is worked out from the expected parts: 6 bytes of head, five numbers of 35 and 6 for
  // the exponent are 187, so the prefix is 00BB.
  std::snprintf(prefix, sizeof prefix, "%04zX", restBytes.size());
  EXPECT_EQ(CScriptedReader::Hex(body, n), std::string(prefix) + HexOf(restBytes));
  // The 3.4 and 5.0 body: 02 81 05 without the public exponent.
  CCardSetec34 c34(&reader, kAtr34.data(), kAtr34.size());
  size_t m = sizeof body;
  ASSERT_EQ(c34.FormatKey(key, body, &m), CKR_OK);
  EXPECT_EQ(CScriptedReader::Hex(body + 2, 3), "028105");
  // Two bytes of count, three of head and five numbers of 35 bytes, each being 80, 21, a shift
  // byte and 32 bytes: 180 in all.
  EXPECT_EQ(m, 2 + 3 + 5 * 35u);
  key.modulusBits = 256;
  m = sizeof body;
  EXPECT_EQ(c34.FormatKey(key, body, &m), CKR_DEVICE_ERROR);
  // A body too large for its file.
  key.modulusBits = 512;
  // The full body takes 189 bytes, count included. With room for 100 the call must fail instead of
  // writing past the room or cutting a number short.
  m = 100;
  EXPECT_EQ(card.FormatKey(key, body, &m), CKR_DEVICE_ERROR);
}

TEST(SetecKeys, SetCos44TakesCrtKeysOnly) {
  CScriptedReader reader;
  CCardSetec44 card(&reader, kAtr441.data(), kAtr441.size());
  CardKeyRecord key;
  FillCrtKey(key);
  uint8_t body[512];
  size_t n = sizeof body;
  // The body is 9A00, the modulus length 0200 in bits, the exponent length 0018 in bits with
  // 010001, and then each prime behind its own length 0100. prime2 comes first because it is the
  // smaller one. Exponents and coefficient are left out.
  ASSERT_EQ(card.FormatKey(key, body, &n), CKR_OK);
  // The lower prime first; 0x90.. and 0xC0.. have their top bit set.
  EXPECT_EQ(CScriptedReader::Hex(body, n),
            "9A000200001801000101"
            "00" +
                HexOf(Sequence(32, 0x90)) + "0100" + HexOf(Sequence(32, 0xC0)));
  key.keyForm = kCardKeyFormPlain;
  n = sizeof body;
  // The body has a place for the two primes only, so a key given in plain form cannot be written.
  EXPECT_EQ(card.FormatKey(key, body, &n), CKR_DEVICE_ERROR);
}

TEST(SetecKeys, SetCos44CreatesWritesAndReadsBack) {
  CScriptedReader reader;
  CCardSetec44 card(&reader, kAtr441.data(), kAtr441.size());
  CardKeyRecord key;
  FillCrtKey(key);
  PinRecord pin;
  CardPath store;
  CardPath path = Path("3F0050154B02", &store);
  const uint8_t access[kFileAccessCount] = {0x00, 0x00, 0x01, 0x00, 0xFF};
  const std::string body =
      "9A00 0200 0018 010001 0100" + HexOf(Sequence(32, 0x90)) + "0100" + HexOf(Sequence(32, 0xC0));
  // The length byte is worked out from the body text so that the two cannot drift apart: 2 + 2 + 2
  // + 3 + 34 + 34 = 77, which is 4D. Two digits are enough for a body of up to 255 bytes.
  const size_t bodyLength = CScriptedReader::Bytes(body).size();
  char lc[3];
  std::snprintf(lc, sizeof lc, "%02zX", bodyLength);
  // CREATE FILE is refused with 6982 because a file already stands there. The driver then selects
  // that file, erases it with 0E and writes the key into it, so replacing a key needs no deletion
  // of the file.
  reader.Expect({{"00 A4 08 00 02 5015", "6F0481020400 9000"},
                 {"00 E0 00 00 1A 6F18 81020200 820111 83024B02 8608 8402462A01 8201CA 8A0107", "6982"},
                 {"00 A4 08 00 04 5015 4B02", "6F0481020200 9000"},
                 {"00 0E 80 00", "9000"},
                 {"00 46 00 00 " + std::string(lc) + body, "9000"}});
  EXPECT_EQ(card.CreateKey(key, access, pin, path), CKR_OK);
  EXPECT_TRUE(reader.Done()) << reader.Report();
  // Generation, then GET DATA with the 6Cxx answer; the exponent's 17 bits
  // are 3 bytes.
  CardKeyRecord made;
  made.modulusBits = 512;
  made.generateOnCard = 1;
  made.publicExponent.Set(key.publicExponent.value, 3);
  // Starts with 80, so the top bit is set and the modulus really has the 512 bits that the card's
  // 0200 claims.
  const std::string modulus = HexOf(Sequence(64, 0x80));
  // This time CREATE FILE succeeds and generation follows directly in the new file. The key is
  // then selected and read back. 6C42 names 66 bytes, a two-byte bit length and 64 of modulus; the
  // command is repeated with that Le. For the exponent it is 2 + 3 = 5.
  reader.Expect({{"00 A4 08 00 02 5015", "6F0481020400 9000"},
                 {"00 E0 00 00 1A 6F18 81020200 820111 83024B02 8608 8402462A01 8201CA 8A0107", "9000"},
                 {"00 46 00 00 09 9200 0200 0018 010001", "9000"},
                 {"00 A4 08 00 04 5015 4B02", "6F0481020200 9000"},
                 {"00 CA 01 01 00", "6C42"},
                 {"00 CA 01 01 42", "0200" + modulus + "9000"},
                 {"00 CA 01 02 00", "6C05"},
                 {"00 CA 01 02 05", "0011 010001 9000"}});
  EXPECT_EQ(card.CreateKey(made, access, pin, path), CKR_OK);
  EXPECT_TRUE(reader.Done()) << reader.Report();
  EXPECT_EQ(made.modulusBits, 512u);
  // CreateKey has filled the caller's record with what the card returned; the record held no
  // modulus before.
  EXPECT_EQ(CScriptedReader::Hex(made.modulus.value, made.modulus.length), modulus);
  EXPECT_EQ(CScriptedReader::Hex(made.publicExponent.value, made.publicExponent.length), "010001");
}

// The card refusing the key is no wrong PIN: when a file it would not let
// the user replace stands in the key's place, the security officer is
// wanted; any other refusal is a failed function.
TEST(SetecKeys, ARefusedKeySaysWhyAndIsNoWrongPin) {
  const struct {
    const char* name;
    const char* created;  // the answer to CREATE FILE
    CK_RV expected;
  } cases[] = {{"a file in the key's place", "6982", CKR_USER_NOT_LOGGED_IN},
               {"a new file", "9000", CKR_FUNCTION_FAILED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CScriptedReader reader;
    CCardSetec44 card(&reader, kAtr441.data(), kAtr441.size());
    CardKeyRecord made;
    made.modulusBits = 1024;
    made.generateOnCard = 1;
    const uint8_t e[3] = {0x01, 0x00, 0x01};
    made.publicExponent.Set(e, 3);
    PinRecord pin;
    CardPath store;
    CardPath path = Path("3F0050154410", &store);
    const uint8_t access[kFileAccessCount] = {0x00, 0x00, 0x01, 0x00, 0xFF};
    // The script is built up step by step, since the number of commands depends on the answer to
    // CREATE FILE.
    std::vector<CScriptedReader::Step> script = {
        {"00 A4 08 00 02 5015", "6F0481020400 9000"},
        {"00 E0 00 00 1A 6F18 81020200 820111 83024410 8608 8402462A01 8201CA 8A0107", c.created}};
    // After 6982 the old file is selected and erased before the key command is tried. The driver
    // has to remember that it took this way, because the same 6986 later means something else with
    // and without it.
    if (std::string(c.created) == "6982") {
      script.push_back({"00 A4 08 00 04 5015 4410", "6F0481020C00 9000"});
      script.push_back({"00 0E 80 00", "9000"});
    }
    // The card refuses the generation itself in both cases. Head 9200 and 0400 ask for a 1024-bit
    // key.
    script.push_back({"00 46 00 00 09 9200 0400 0018 010001", "6986"});
    reader.Expect(script);
    EXPECT_EQ(card.CreateKey(made, access, pin, path), c.expected);
    EXPECT_TRUE(reader.Done()) << reader.Report();
  }
}

TEST(SetecKeys, ComponentLengthsAreBoundedByTheAnswer) {
  CScriptedReader reader;
  CCardSetec44 card(&reader, kAtr441.data(), kAtr441.size());
  // The card claims 2048 bits and sends 8 bytes.
  reader.Expect({{"00 CA 01 01 00", "6C0A"}, {"00 CA 01 01 0A", "0800 0102030405060708 9000"}});
  uint8_t buffer[513];
  size_t n = 0;
  ASSERT_EQ(card.ReadKeyComponent(1, buffer, &n, sizeof buffer), CKR_OK);
  EXPECT_EQ(n, 8u);
  // The generic read: 8C 01, GET RESPONSE, the normalised number.
  CScriptedReader r43;
  CCardSetec43 c43(&r43, kAtr431.data(), kAtr431.size());
  // The answer is a length, a shift and the number: 04, 07, 800080. Moved right by seven bits it
  // is 010001 again, the reverse of what FormatKey does.
  r43.Expect({{"80 8C 01 02", "6105"}, {"80 C0 00 00 05", "04 07 800080 9000"}});
  ASSERT_EQ(c43.ReadKeyComponent(2, buffer, &n, sizeof buffer), CKR_OK);
  EXPECT_EQ(CScriptedReader::Hex(buffer, n), "010001");
  // 9000 without announced data leaves nothing to take a number from and is an error, not an empty
  // component.
  r43.Expect("80 8C 01 01", "9000");
  EXPECT_EQ(c43.ReadKeyComponent(1, buffer, &n, sizeof buffer), CKR_DEVICE_ERROR);
  // The length 03 fits the shift byte and the two bytes after it, but the shift is 9. Normalising
  // never moves a number by more than seven bits, so such an answer is refused.
  r43.Expect({{"80 8C 01 01", "6104"}, {"80 C0 00 00 04", "03 09 FFFF 9000"}});
  EXPECT_EQ(c43.ReadKeyComponent(1, buffer, &n, sizeof buffer), CKR_DEVICE_ERROR);
  EXPECT_TRUE(reader.Done() && r43.Done()) << reader.Report() << r43.Report();
}

TEST(SetecKeys, GenericGenerationSendsTheNormalisedExponent) {
  CScriptedReader reader;
  CCardSetec43 card(&reader, kAtr431.data(), kAtr431.size());
  CardKeyRecord key;
  key.modulusBits = 1024;
  const uint8_t e[3] = {0x01, 0x00, 0x01};
  key.publicExponent.Set(e, 3);
  key.keyForm = kCardKeyFormCrt;
  CardPath store;
  CardPath path = Path("3F0050154B02", &store);
  // The exponent goes out as 04 00 010001: length, a shift of 0 and the three bytes as they are.
  // Then the key is selected and both components are read back. The modulus answer has 82 hex
  // bytes: the length 81, the shift 00 and 128 bytes.
  reader.Expect({{"80 8C 03 00 0B 0591 0400 0006 04 00 010001", "9000"},
                 {"80 A4 08 00 04 5015 4B02", "6F0481020200 9000"},
                 {"80 8C 01 01", "6182"},
                 {"80 C0 00 00 82", "81 00" + HexOf(Sequence(128, 0x80)) + "9000"},
                 {"80 8C 01 02", "6105"},
                 {"80 C0 00 00 05", "04 07 800080 9000"}});
  EXPECT_EQ(card.GenerateKey(path, key), CKR_OK);
  EXPECT_EQ(key.modulusBits, 1024u);
  EXPECT_EQ(key.modulus.length, 128u);
  uint8_t big[5] = {1, 0, 0, 0, 1};
  // Five bytes of exponent do not fit this command. The script has been used up by now, so the
  // refusal has to come before anything is sent.
  key.publicExponent.Set(big, 5);
  EXPECT_EQ(card.GenerateKey(path, key), CKR_DEVICE_ERROR);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

// ----- deleting -------------------------------------------------------------------------------

TEST(SetecDelete, ProtectedFilesAreKept) {
  CScriptedReader reader;
  CCardSetec44 card(&reader, kAtr441.data(), kAtr441.size());
  // One store for each path, so that building the next path cannot disturb an earlier one.
  CardPath a, b, c;
  // Three paths that must survive: 3F002F01, the master file itself and a path that ends in 3F00.
  // The calls report success although nothing is deleted, so a caller cannot tell from the result
  // that a file was kept.
  EXPECT_EQ(card.DeleteByPath(Path("3F002F01", &a)), CKR_OK);
  EXPECT_EQ(card.DeleteByPath(Path("3F00", &b)), CKR_OK);
  EXPECT_EQ(card.DeleteByPath(Path("50153F00", &c)), CKR_OK);
  EXPECT_TRUE(reader.sent().empty());
  // A file is deleted from its parent: the driver selects 5015 and names the child 4401 in the
  // DELETE command.
  reader.Expect({{"00 A4 08 00 02 5015", "6F0481020400 9000"}, {"00 E4 00 00 02 4401", "9000"}});
  CardPath d;
  EXPECT_EQ(card.DeleteByPath(Path("3F0050154401", &d)), CKR_OK);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(SetecDelete, TreesAreDeletedChildrenFirst) {
  CScriptedReader reader;
  CCardSetec43 card(&reader, kAtr431.data(), kAtr431.size());
  // Command AA lists children, directories with P2 01 and files with P2 00. Directories come first
  // and are emptied before they are deleted. The parent is selected anew before each listing and
  // each deletion, because work further down has moved the current directory. Files go from the
  // last listed to the first, 4402 before 4401. The starting directory 5015 is emptied but not
  // deleted.
  reader.Expect({{"80 A4 08 00 02 5015", "6F0481020400 9000"},
                 {"80 AA 00 01", "6102"},
                 {"80 C0 00 00 02", "5100 9000"},
                 {"80 A4 08 00 04 5015 5100", "6F0481020100 9000"},
                 {"80 AA 00 01", "9000"},
                 {"80 A4 08 00 04 5015 5100", "6F0481020100 9000"},
                 {"80 AA 00 00", "6102"},
                 {"80 C0 00 00 02", "5101 9000"},
                 {"80 A4 08 00 04 5015 5100", "6F0481020100 9000"},
                 {"80 E4 00 00 02 5101", "9000"},
                 {"80 A4 08 00 02 5015", "6F0481020400 9000"},
                 {"80 E4 00 00 02 5100", "9000"},
                 {"80 A4 08 00 02 5015", "6F0481020400 9000"},
                 {"80 AA 00 00", "6104"},
                 {"80 C0 00 00 04", "4401 4402 9000"},
                 {"80 A4 08 00 02 5015", "6F0481020400 9000"},
                 {"80 E4 00 00 02 4402", "9000"},
                 {"80 A4 08 00 02 5015", "6F0481020400 9000"},
                 {"80 E4 00 00 02 4401", "9000"}});
  CardPath store;
  EXPECT_EQ(card.DeleteTree(Path("3F005015", &store)), CKR_OK);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(SetecDelete, ACardListingADirectoryInsideItselfStops) {
  CScriptedReader reader;
  CCardSetec43 card(&reader, kAtr431.data(), kAtr431.size());
  int lists = 0;
  // A rule instead of a script, since the number of commands is not known. It looks at the INS
  // byte: each listing of directories names one child, 5015, so the tree seems to have no end, and
  // each listing of files is empty.
  reader.Respond([&](const Bytes& c) -> Bytes {
    if (c[1] == 0xA4) return CScriptedReader::Bytes("6F0481020400 9000");
    if (c[1] == 0xAA) {
      ++lists;
      return CScriptedReader::Bytes(c[3] == 0x01 ? "6102" : "9000");
    }
    if (c[1] == 0xC0) return CScriptedReader::Bytes("5015 9000");
    return CScriptedReader::Bytes("9000");
  });
  CardPath store;
  // Reaching the limit is no error; the walk stops and the call still succeeds.
  EXPECT_EQ(card.DeleteTree(Path("3F005015", &store)), CKR_OK);
  // The path gets longer with every level: the own store of 31 bytes or the
  // depth limit ends it long before the stack does.
  EXPECT_LE(lists, 2 * (CCardSetec::kMaxTreeDepth + 2));
  // Each level lists twice, directories and files. More than two listings prove that the walk did
  // go down and that the upper bound was not met by doing nothing.
  EXPECT_GT(lists, 2);
}

TEST(SetecDelete, SetCos44DeletesTheMasterFileItself) {
  CScriptedReader reader;
  CCardSetec44 card(&reader, kAtr441.data(), kAtr441.size());
  // Both commands are sent without data: the master file is selected and then deleted as the
  // current file. No tree is walked, unlike on 4.3 above.
  reader.Expect({{"00 A4 08 00", "9000"}, {"00 E4 00 00", "9000"}});
  PinRecord none;
  EXPECT_EQ(card.DeleteAllFiles(none), CKR_OK);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

// ----- mechanisms and random ---------------------------------------------------------------------

TEST(SetecMechanisms, ListAndInformation) {
  CScriptedReader reader;
  CCardSetec44 c44(&reader, kAtr441.data(), kAtr441.size());
  CCardSetec43 c43(&reader, kAtr431.data(), kAtr431.size());
  CK_ULONG count = 0;
  ASSERT_EQ(c44.GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  CK_MECHANISM_TYPE list[2] = {};
  // Room for one entry where two are needed: the call fails and corrects the count to 2, and the
  // next call uses that value as its room.
  count = 1;
  EXPECT_EQ(c44.GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(c44.GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(list[0], CKM_RSA_X_509);
  EXPECT_EQ(list[1], CKM_RSA_PKCS);
  count = 2;
  ASSERT_EQ(c43.GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(c44.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 512u);
  EXPECT_EQ(info.ulMaxKeySize, 1024u);
  EXPECT_EQ(info.flags, 0x67B01u);
  // The 4.3 driver lists one mechanism, and the information call has to agree with the list: PKCS
  // #1 is refused and raw RSA is known.
  EXPECT_EQ(c43.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(c43.GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
}

TEST(SetecRandom, ChallengesInPiecesOfEight) {
  CScriptedReader reader;
  CCardSetec44 card(&reader, kAtr441.data(), kAtr441.size());
  // Twelve bytes take two full challenges; the driver asks for eight both times and drops the last
  // four. The Proton driver asks for the shorter remainder instead.
  reader.Expect({{"00 84 00 00 08", "0102030405060708 9000"}, {"00 84 00 00 08", "1112131415161718 9000"}});
  uint8_t out[12];
  DataBlob blob{sizeof out, out};
  ASSERT_EQ(card.GenerateRandom(blob), CKR_OK);
  EXPECT_EQ(CScriptedReader::Hex(out, 12), "010203040506070811121314");
  // An empty answer with 9000 is an error, so that the buffer is not handed out with its former
  // contents.
  reader.Expect("00 84 00 00 08", "9000");
  EXPECT_EQ(card.GenerateRandom(blob), CKR_DEVICE_ERROR);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

}  // namespace
