// The Cryptoflex driver against scripted readers: identity, selection after
// the application, CHV 1 for every PIN, the RSA operation answered at once
// or through GET RESPONSE, and what the card does not do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p11/card/card_drivers.h"
#include "p11/card/drivers/card_cryptoflex.h"
#include "p11/card/drivers/card_status_maps.h"
#include "tests/support/scripted_reader.h"

using testsupport::CScriptedReader;
using testsupport::Path;

namespace {

using Bytes = std::vector<uint8_t>;

// Drives the card through scripted exchanges and compares commands, results and output bytes. An
// exchange test makes a Card, queues its steps, calls the driver and asks the reader whether the
// script was used up exactly. The RSA test also follows byte order: the block goes to the card
// reversed and the answer is turned back before it reaches the caller. Refusals are checked by an
// empty list of sent commands or by a script without a step for them.
const Bytes kAtr = CScriptedReader::Bytes("3B951840FF6201010105");

std::string HexOf(const uint8_t* p, size_t n) { return CScriptedReader::Hex(p, n); }

// The bytes count up from 01, so for 128 bytes all values differ and a block sent in the wrong
// order can't match.
std::string Sequence(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return HexOf(b.data(), b.size());
}

// Turns round the bytes, not the hexadecimal digits: 0102 becomes 0201.
std::string Reversed(const std::string& hex) {
  Bytes b = CScriptedReader::Bytes(hex);
  std::reverse(b.begin(), b.end());
  return HexOf(b.data(), b.size());
}

// The PIN is padded with zero bytes to eight, and the scripts expect these bytes unchanged in
// VERIFY.
PinRecord Pin(uint8_t reference, uint8_t bit = kPinBitUser1) {
  PinRecord pin;
  const uint8_t stored[8] = {'1', '2', '3', '4', 0, 0, 0, 0};
  pin.Set(bit, stored, sizeof stored);
  pin.reference = reference;
  return pin;
}

// The card is given the reader's address, so the reader must be declared first and is destroyed
// last.
struct Card {
  explicit Card(uint8_t protocol = 0) : reader(protocol), card(&reader, kAtr.data(), kAtr.size()) {}
  CScriptedReader reader;
  CCardCryptoflex card;
};

TEST(CryptoflexIdentify, TypeNamesAndOneMechanism) {
  Card c;
  EXPECT_EQ(c.card.type(), kCardTypeCryptoflex);
  EXPECT_STREQ(c.card.manufacturer(), "Axalto");
  EXPECT_STREQ(c.card.model(), "Cryptoflex");
  EXPECT_EQ(c.card.versionMajor(), 1);
  EXPECT_EQ(c.card.versionMinor(), 0);
  EXPECT_EQ(c.card.cla(), 0xC0);
  CK_MECHANISM_TYPE list[2] = {};
  // The count is the room on the way in and the number of entries on the way out, here 2 and then
  // 1.
  CK_ULONG count = 2;
  ASSERT_EQ(c.card.GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(list[0], CKM_RSA_X_509);
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(c.card.GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 1024u);
  EXPECT_EQ(info.ulMaxKeySize, 1024u);
  EXPECT_EQ(c.card.SelectAid(nullptr, 0), CKR_FUNCTION_FAILED);
  // Both rows name this driver; the factory reaches the first only through
  // an [ATR] entry, as the eGate pattern covers it.
  std::unique_ptr<CCard> made =
      CardFamilyOf(CardFamilyId::kCryptoflex).create(&c.reader, kAtr.data(), kAtr.size());
  EXPECT_NE(dynamic_cast<CCardCryptoflex*>(made.get()), nullptr);
  bool named = false;
  // The driver must also be reachable by its configuration name. The flag starts false, so a table
  // without this prefix fails the test too.
  for (const CardConfigName& n : CardConfigNames()) {
    if (std::strcmp(n.prefix, "Cryptoflex") == 0) {
      std::unique_ptr<CCard> byName = n.create(&c.reader, kAtr.data(), kAtr.size());
      named = dynamic_cast<CCardCryptoflex*>(byName.get()) != nullptr;
    }
  }
  EXPECT_TRUE(named);
  // None of the calls above, including both ways of making a driver, may talk to the card.
  EXPECT_TRUE(c.reader.sent().empty());
}

TEST(CryptoflexSelect, ABareIdentifierFollowsTheApplication) {
  Card c(1);
  const uint8_t app[] = {0x3F, 0x00, 0x50, 0x15};
  ASSERT_EQ(c.card.SetApplicationPath(app, sizeof app), CKR_OK);
  CardPath keep;
  // The application path is walked first, one identifier at a time, and then the requested file is
  // selected. This holds even when the file is the application's own directory, so 5015 appears
  // twice. Only the last answer carries data, and the size is its second pair of bytes, 0x0200,
  // taken as bytes.
  c.reader.Expect({{"C0 A4 00 00 02 3F00 00", "9000"},
                   {"C0 A4 00 00 02 5015 00", "9000"},
                   {"C0 A4 00 00 02 5015 00", "0000 0200 5015 38 00000000 0103 000000 9000"}});
  ASSERT_EQ(c.card.Select(Path("5015", &keep)), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  EXPECT_EQ(c.card.selectedFileSize(), 0x200u);
}

TEST(CryptoflexPins, EveryPinIsChvOneAndTheOfficerIsRefused) {
  Card c;
  PinRecord second = Pin(2);
  PinRecord other = Pin(2);
  other.pin[0] = '9';
  PinRecord so = Pin(1, kPinBitSo);
  PinRecord none;
  // Both PINs have reference 2, yet P2 is 01 in both commands. The change goes out in class F0
  // with the old and the new PIN together, and no VERIFY comes before it. Its answer 6983 means a
  // locked PIN.
  c.reader.Expect({{"C0 20 00 01 08 3132333400000000", "9000"},
                   {"F0 24 00 01 10 3132333400000000 3932333400000000", "6983"}});
  EXPECT_EQ(c.card.VerifyPin(second), CKR_OK);
  EXPECT_EQ(c.card.ChangePin(second, other), CKR_PIN_LOCKED);
  EXPECT_EQ(c.card.VerifyPin(so), CKR_FUNCTION_NOT_SUPPORTED);
  // A record without a PIN counts as verified and sends nothing. The refused officer and unlock
  // calls have no step in the script either.
  EXPECT_EQ(c.card.VerifyPin(none), CKR_OK);
  EXPECT_EQ(c.card.UnlockPin(second, other), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

TEST(CryptoflexRsa, AnsweredAtOnceOrThroughGetResponse) {
  const std::string block = Sequence(128);
  // The card's answer is 7F down to 01 followed by AA: the first byte of the reversed sequence is
  // dropped and AA is added, which keeps 128 bytes. Turned back, the caller must see AA, 01, 02
  // and so on to 7F, which can't be confused with the input.
  const std::string result = Reversed(Sequence(128)).substr(2) + "AA";
  struct Case {
    const char* what;
    uint8_t protocol;
    std::vector<CScriptedReader::Step> steps;
    CK_RV rv;
  };
  // Each case selects the key, verifies the PIN and then sends the block. Under T=1 the command
  // carries Le 80 and the result comes with the 9000. Under T=0 the result must be announced by
  // 6180 and fetched. A bare 9000 without data is a failure, because there is no result to hand
  // out.
  const Case cases[] = {
      {"9000 with the answer",
       1,
       {{"C0 A4 00 00 02 0012 00", "9000"},
        {"C0 20 00 01 08 3132333400000000", "9000"},
        {"C0 88 00 00 80 " + Reversed(block) + " 80", result + "9000"}},
       CKR_OK},
      {"6180 then GET RESPONSE",
       0,
       {{"C0 A4 00 00 02 0012", "9000"},
        {"C0 20 00 01 08 3132333400000000", "9000"},
        {"C0 88 00 00 80 " + Reversed(block), "6180"},
        {"C0 C0 00 00 80", result + "9000"}},
       CKR_OK},
      {"no answer and no 61xx",
       0,
       {{"C0 A4 00 00 02 0012", "9000"},
        {"C0 20 00 01 08 3132333400000000", "9000"},
        {"C0 88 00 00 80 " + Reversed(block), "9000"}},
       CKR_FUNCTION_FAILED},
      {"the key refused",
       0,
       {{"C0 A4 00 00 02 0012", "9000"},
        {"C0 20 00 01 08 3132333400000000", "9000"},
        {"C0 88 00 00 80 " + Reversed(block), "6982"}},
       CKR_PIN_INCORRECT},
  };
  for (const Case& k : cases) {
    // Every case gets a new reader and card, so no selected file or used step carries over.
    Card c(k.protocol);
    c.reader.Expect(k.steps);
    CardPath keep;
    PinRecord pin = Pin(1);
    Bytes in = CScriptedReader::Bytes(block);
    uint8_t out[128];
    DataBlob input{128, in.data()};
    DataBlob output{sizeof out, out};
    EXPECT_EQ(c.card.Sign(CKM_RSA_X_509, Path("0012", &keep), pin, input, output), k.rv) << k.what;
    EXPECT_TRUE(c.reader.Done()) << k.what << "\n" << c.reader.Report();
    if (k.rv == CKR_OK) {
      // The output is compared over the returned count, so a wrong length fails as well as a wrong
      // byte.
      EXPECT_EQ(HexOf(out, output.count), Reversed(result)) << k.what;
    }
  }
  Card small;
  CardPath keep;
  PinRecord pin = Pin(1);
  Bytes in = CScriptedReader::Bytes(block);
  uint8_t out[64];
  DataBlob input{128, in.data()};
  DataBlob output{sizeof out, out};
  // A 128-byte block needs 128 bytes of output. The 64 bytes here are refused before the PIN is
  // verified, so no try is spent on a call that can't succeed.
  EXPECT_EQ(small.card.Decrypt(CKM_RSA_X_509, Path("0012", &keep), pin, input, output), CKR_BUFFER_TOO_SMALL);
  DataBlob empty{0, in.data()};
  DataBlob roomy{sizeof out, out};
  // The output is still only 64 bytes, but empty input reports the length error and not the small
  // buffer.
  EXPECT_EQ(small.card.Decrypt(CKM_RSA_X_509, Path("0012", &keep), pin, empty, roomy), CKR_DATA_LEN_RANGE);
  EXPECT_TRUE(small.reader.sent().empty());
}

TEST(CryptoflexLimits, NothingCreatedDeletedGeneratedOrRead) {
  Card c;
  CardPath keep;
  PinRecord none;
  const uint8_t access[kFileAccessCount] = {0xFF, 0xFF, 0xFF, 0x80, 0x80};
  DataBlob nothing{};
  CardKeyRecord key;
  uint8_t random[8];
  DataBlob out{sizeof random, random};
  EXPECT_EQ(c.card.CreateEF(0, nothing, access, none, Path("3F0050154401", &keep)),
            CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(c.card.CreateDF(0, nothing, access, none, Path("3F005016", &keep)), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(c.card.CreateKey(key, access, none, Path("3F0050150012", &keep)), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(c.card.DeleteFile(Path("3F0050154401", &keep), none), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(c.card.DeleteAllFiles(none), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(c.card.GenerateRandom(out), CKR_FUNCTION_NOT_SUPPORTED);
  // Reading a key and asking for key file sizes fail with CKR_FUNCTION_FAILED, unlike the calls
  // above, which are reported as not supported. Callers that tell the two codes apart depend on
  // this.
  EXPECT_EQ(c.card.ReadKey(Path("3F0050150012", &keep), key), CKR_FUNCTION_FAILED);
  uint32_t a = 0;
  uint32_t b = 0;
  EXPECT_EQ(c.card.GetKeyFileSize(1024, &a, &b), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(c.reader.sent().empty());
  // All 65536 status words must map as the shared CardOS table maps them. The counter is 32 bits
  // wide because a 16-bit one would wrap to 0 after 0xFFFF and the loop would not end.
  for (uint32_t sw = 0; sw <= 0xFFFF; ++sw)
    ASSERT_EQ(c.card.MapStatusWord(static_cast<uint16_t>(sw)),
              MapStatusWordWith(kCardOsStatusMap, static_cast<uint16_t>(sw)));
}

}  // namespace
