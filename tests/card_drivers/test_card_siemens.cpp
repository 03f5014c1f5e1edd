// The CardOS driver against scripted readers: identity and version, the
// three kinds of SELECT, reading, PINs and the officer's challenge-response,
// the sign and decipher forms with their fallbacks, file and key creation,
// key generation and reading, deletion and the status-word map, byte for
// byte.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p11/card/card_drivers.h"
#include "p11/card/drivers/card_siemens.h"
#include "tests/card_drivers/select_fetch.h"
#include "tests/support/scripted_reader.h"

using testsupport::CScriptedReader;
using testsupport::Path;

namespace {

using Bytes = std::vector<uint8_t>;

// This is the ATR the fixture hands over by default. The version test below expects minor version
// 30 for it, and the driver's own ATR list has to match it.
const Bytes kAtr = CScriptedReader::Bytes("3BF2180002C10A31FE58C80874");

// The count is in copies of the hex text, so Repeat("AB", 20) gives 40 characters, which stand for
// 20 bytes. The length bytes written into the expected commands have to agree with n, not with the
// string length.
std::string Repeat(const std::string& hex, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex;
  return out;
}

std::string HexOf(const Bytes& b) { return CScriptedReader::Hex(b.data(), b.size()); }
std::string HexOf(const uint8_t* p, size_t n) { return CScriptedReader::Hex(p, n); }

// The PIN is "1234" padded with zeros to eight bytes, and reference 1 ends up as P2 of the VERIFY
// command. kVerify spells out the same eight bytes, so changing one of the two means changing the
// other.
PinRecord UserPin() {
  PinRecord pin;
  const uint8_t stored[8] = {'1', '2', '3', '4', 0, 0, 0, 0};
  pin.Set(kPinBitUser1, stored, sizeof stored);
  pin.reference = 1;
  return pin;
}

// The reader is declared before the card because the card's constructor takes its address. Members
// are built in declaration order and destroyed in reverse, so the reader is there for the card's
// whole life.
struct Card {
  explicit Card(uint8_t protocol = 0, uint8_t maxTransfer = 255, const Bytes& atr = kAtr)
      : reader(protocol, maxTransfer), card(&reader, atr.data(), atr.size()) {}
  CScriptedReader reader;
  CCardSiemens card;
};

// P2 01 is the reference from UserPin, 08 the PIN length, and then the padded PIN follows. No
// length byte trails it, so the T=1 case of the signing test uses the same text.
const std::string kVerify = "00 20 00 01 08 3132333400000000";
// This is the path 3F00 5015 4B01 with the leading 3F00 left out and P1 08. It is the T=0 form;
// the T=1 case appends the trailing 00 itself.
const std::string kSelectKey = "00 A4 08 00 04 5015 4B01";
// A SHA-1 DigestInfo and the 128-byte PKCS #1 type 1 block around it.
const std::string kDigestInfo = "3021300906052B0E03021A05000414" + Repeat("AB", 20);
// The lengths add up to a 1024-bit block: 2 header bytes, 90 of padding, 1 separator and a
// DigestInfo of 15 + 20 = 35 bytes make 128. The 35 comes back as the length 23 (hex) in the
// command that sends the payload alone.
const std::string kBlock = "0001" + Repeat("FF", 90) + "00" + kDigestInfo;
const std::string kSignature = Repeat("5A", 128);

// ----- identity ----------------------------------------------------------------------

TEST(CardOsIdentify, TypeNamesAndVersionFromTheAtr) {
  struct Case {
    const char* atr;
    uint8_t minor;
  };
  // The third and fourth ATRs differ from the first in a single byte each, and the last one breaks
  // off after three bytes. All three are expected to come out as minor version 1, so a short ATR
  // has to be handled without reading past its end.
  const Case cases[] = {
      {"3BF2180002C10A31FE58C80874", 30},
      {"3BF21800FFC10A31FE55C80683", 20},
      {"3BF2180001C10A31FE58C80874", 1},
      {"3BF2110002C10A31FE58C80874", 1},
      {"3BF218", 1},
  };
  for (const Case& c : cases) {
    const Bytes atr = CScriptedReader::Bytes(c.atr);
    Card card(1, 255, atr);
    EXPECT_EQ(card.card.versionMajor(), 4) << c.atr;
    EXPECT_EQ(card.card.versionMinor(), c.minor) << c.atr;
  }
  Card c;
  EXPECT_EQ(c.card.type(), kCardTypeCardOs);
  EXPECT_STREQ(c.card.manufacturer(), "Siemens");
  EXPECT_STREQ(c.card.model(), "CardOS");
  EXPECT_EQ(c.card.cla(), 0x00);
  EXPECT_EQ(c.card.readChunk(), 255);
  EXPECT_EQ(c.card.writeChunk(), 192);
  // Chunks follow the reader's limit: with 255 the read chunk is 255 and the write chunk stops at
  // 192, while with 100 both shrink to 100.
  Card small(0, 100);
  EXPECT_EQ(small.card.readChunk(), 100);
  EXPECT_EQ(small.card.writeChunk(), 100);
  // Building the driver and asking for its type, version and chunk sizes must not talk to the
  // card.
  EXPECT_TRUE(c.reader.sent().empty());
  // The family table has to produce this very class, which the cast proves: it yields null for a
  // driver of another type.
  std::unique_ptr<CCard> made =
      CardFamilyOf(CardFamilyId::kCardOs).create(&c.reader, kAtr.data(), kAtr.size());
  EXPECT_NE(dynamic_cast<CCardSiemens*>(made.get()), nullptr);
  char list[64];
  size_t size = sizeof list;
  ASSERT_EQ(CCardSiemens::GetAtrList(list, &size), CKR_OK);
  EXPECT_TRUE(CCard::MatchAtr(list, HexOf(kAtr).c_str(), std::strlen(list)));
}

TEST(CardOsIdentify, OneMechanism) {
  Card c;
  CK_MECHANISM_TYPE list[1] = {};
  CK_ULONG count = 0;
  // The count goes in as room and comes out as need. With room 0 the call fails but sets count to
  // 1, and the second call relies on that value to succeed.
  EXPECT_EQ(c.card.GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(c.card.GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(list[0], CKM_RSA_X_509);
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(c.card.GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 1024u);
  EXPECT_EQ(info.ulMaxKeySize, 1024u);
  EXPECT_EQ(info.flags, 0x67B01u);
  EXPECT_EQ(c.card.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
}

// ----- selection and reading ---------------------------------------------------------------

TEST(CardOsSelect, MasterFilePathAndBareIdentifier) {
  // On T=1 the selections that carry a path or identifier end in an extra 00, and the file
  // information comes back in the same answer. P1 tells the kinds apart: 04 for the application
  // name, 08 for a path from the master file, 00 for a single identifier.
  Card c(1);
  CardPath keep;
  const uint8_t aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63};
  // The fourth step repeats the application SELECT although the test calls SelectAid once. A bare
  // identifier is looked up in the current directory, so the driver first goes back to the
  // application it remembers and then selects 5015 there.
  c.reader.Expect({{"00 A4 04 00 05 A000000063 00", "9000"},
                   {"00 A4 00 00 00", "9000"},
                   {"00 A4 08 00 02 5015 00", "6F0A8102010082013883025015 9000"},
                   {"00 A4 04 00 05 A000000063 00", "9000"},
                   {"00 A4 00 00 02 5015 00", "6F0A8102003782010183025015 9000"}});
  ASSERT_EQ(c.card.SelectAid(aid, sizeof aid), CKR_OK);
  ASSERT_EQ(c.card.Select(Path("3F00", &keep)), CKR_OK);
  ASSERT_EQ(c.card.Select(Path("3F005015", &keep)), CKR_OK);
  // The size is the two-byte value under tag 81: 0100 gives 256 here, and 0037 gives 0x37 for the
  // later selection by identifier.
  EXPECT_EQ(c.card.selectedFileSize(), 256u);
  ASSERT_EQ(c.card.Select(Path("5015", &keep)), CKR_OK);
  EXPECT_EQ(c.card.selectedFileSize(), 0x37u);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  EXPECT_EQ(HexOf(c.card.applicationAid().GetData(), c.card.applicationAid().GetLength()), "A000000063");
}

TEST(CardOsSelect, TheAnswerFetchedOnT0AndErrorsMapped) {
  Card c;
  CardPath keep;
  // On T=0 the SELECT carries no expected length. The card answers 610C, so the driver asks for 0C
  // = 12 bytes: the two header bytes 6F0A and the ten that follow. Tag 81 in them holds 0123.
  c.reader.Expect({{"00 A4 08 00 04 5015 4401", "610C"},
                   {"00 C0 00 00 0C", "6F0A81020123820101830244 9000"},
                   {"00 A4 08 00 04 5015 4402", "6A82"}});
  ASSERT_EQ(c.card.Select(Path("3F0050154401", &keep)), CKR_OK);
  EXPECT_EQ(c.card.selectedFileSize(), 0x123u);
  // A missing file comes back as CKR_PIN_INCORRECT, because 6A82 shares that result with 6982 in
  // the status-word map. Callers cannot tell the two apart by the return value.
  EXPECT_EQ(c.card.Select(Path("3F0050154402", &keep)), CKR_PIN_INCORRECT);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

// Only what 61 or 9F names is fetched: 6Cxx is an error like any other.
TEST(CardOsSelect, WhichAnswersAreFetched) {
  // Each row gives the first answer to SELECT, the steps that must follow and the result. The low
  // byte becomes the length of the fetch, so 9F00 asks with 00. A fetch that itself fails with
  // 6A82 decides the result, even though the SELECT had announced data.
  ExpectSelectFetches([](CReader* r) { return std::make_unique<CCardSiemens>(r, kAtr.data(), kAtr.size()); },
                      "00 A4 08 00 04 5015 4401",
                      {{"6110", {{"00 C0 00 00 10", kSelectFcp}}, CKR_OK},
                       {"9F00", {{"00 C0 00 00 00", kSelectFcp}}, CKR_OK},
                       {"9F10", {{"00 C0 00 00 10", kSelectFcp}}, CKR_OK},
                       {"6110", {{"00 C0 00 00 10", "6A82"}}, CKR_PIN_INCORRECT},
                       {"6C08", {}, CKR_DEVICE_ERROR}});
}

TEST(CardOsRead, ChunksFromThePathOffsetAndTheTlvRule) {
  Card c(0, 100);
  CardPath keep;
  // The size 0118 is 280 bytes, and the reader's limit of 100 splits it into 100 + 100 + 80. The
  // path's offset of 10 is where reading starts, so the commands carry the offsets 000A, 006E and
  // 00D2, which are 10, 110 and 210.
  c.reader.Expect({{"00 A4 08 00 04 5015 4331", "6F0A810201188201018302 9000"},
                   {"00 B0 00 0A 64", Repeat("11", 100) + "9000"},
                   {"00 B0 00 6E 64", Repeat("22", 100) + "9000"},
                   {"00 B0 00 D2 50", Repeat("33", 80) + "9000"}});
  uint8_t buffer[400];
  DataBlob data{sizeof buffer, buffer};
  // A PIN record with nothing set makes the driver skip VERIFY, so no such step stands between
  // SELECT and the first read.
  PinRecord none;
  ASSERT_EQ(c.card.Read(Path("3F0050154331", &keep, 10), data, none, 0), CKR_OK);
  EXPECT_EQ(data.count, 280u);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();

  // One TLV of 5 bytes in a file of 0x40: the read stops after it.
  Card t;
  // The whole file of 64 bytes still comes over in one command. The count is then cut to the first
  // TLV: A0 with length 03 is 2 + 3 = 5 bytes, and the 59 zeros behind it are not counted. The
  // last argument, 1 here and 0 above, turns this on.
  t.reader.Expect({{"00 A4 08 00 04 5015 5031", "6F0A810200408201018302 9000"},
                   {"00 B0 00 00 40", "A003300102" + Repeat("00", 59) + "9000"}});
  DataBlob tlv{sizeof buffer, buffer};
  ASSERT_EQ(t.card.Read(Path("3F0050155031", &keep), tlv, none, 1), CKR_OK);
  EXPECT_EQ(tlv.count, 5u);
  EXPECT_TRUE(t.reader.Done()) << t.reader.Report();
}

// ----- PINs and the officer ------------------------------------------------------------------

TEST(CardOsPins, VerifyChangeAndReset) {
  Card c;
  PinRecord pin = UserPin();
  PinRecord other = UserPin();
  // The second PIN is "1235" with reference 2. Differing from the first in both value and
  // reference, it shows which record supplies which part of the commands below.
  other.pin[3] = '5';
  other.reference = 2;
  PinRecord none;
  // Both two-PIN commands carry 16 bytes, the current PIN first and the new one after it. P2
  // differs: the change takes 01 from the first record, the unblock takes 02 from the second,
  // since that is the PIN being reset.
  c.reader.Expect({{kVerify, "9000"},
                   {"00 20 00 01 08 3132333400000000", "63C2"},
                   {"00 24 00 01 10 3132333400000000 3132333500000000", "9000"},
                   {"00 2C 00 02 10 3132333400000000 3132333500000000", "6983"}});
  // A record without a PIN succeeds and sends nothing, which is why five calls use up only four
  // steps.
  EXPECT_EQ(c.card.VerifyPin(none), CKR_OK);
  EXPECT_EQ(c.card.VerifyPin(pin), CKR_OK);
  EXPECT_EQ(c.card.VerifyPin(pin), CKR_PIN_INCORRECT);
  EXPECT_EQ(c.card.ChangePin(pin, other), CKR_OK);
  EXPECT_EQ(c.card.UnlockPin(pin, other), CKR_PIN_LOCKED);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

TEST(CardOsPins, TheOfficerAnswersTheChallengeWithItsKey) {
  for (size_t keyLength : {size_t{8}, size_t{16}, size_t{24}}) {
    Card c;
    PinRecord so;
    uint8_t key[24];
    // The bytes run 11, 22 up to FF and start again at index 15. That keeps the three eight-byte
    // parts of the key different from one another; equal parts would make triple DES collapse into
    // single DES, and the longer key lengths would prove nothing.
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(0x11 * (i % 15 + 1));
    so.Set(kPinBitSo, key, keyLength);
    uint8_t challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t expected[8];
    std::memcpy(expected, challenge, 8);
    // The expected answer is worked out with the driver family's own DES helper. The test
    // therefore checks that the right key, length and challenge reach the card, not that the
    // cipher itself is correct.
    ASSERT_EQ(CCard::DesCrypt(expected, 8, key, keyLength, true, false), CKR_OK);
    // Two commands make up the login: the card hands out eight random bytes, then gets them back
    // encrypted. The challenge has to come right before the answer, as the answer is computed from
    // it.
    c.reader.Expect(
        {{"00 84 00 00 08", HexOf(challenge, 8) + "9000"}, {"00 82 00 01 08 " + HexOf(expected, 8), "9000"}});
    EXPECT_EQ(c.card.VerifyPin(so), CKR_OK);
    EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  }
  // A key of another length is refused before anything goes out.
  Card bad;
  PinRecord so;
  const uint8_t key[5] = {1, 2, 3, 4, 5};
  so.Set(kPinBitSo, key, sizeof key);
  // The challenge is still fetched. The five-byte key is turned down when the answer is to be
  // computed, so exactly one command is counted and no 82 command follows.
  bad.reader.Expect("00 84 00 00 08", "0102030405060708 9000");
  EXPECT_NE(bad.card.VerifyPin(so), CKR_OK);
  EXPECT_EQ(bad.reader.sent().size(), 1u);
}

TEST(CardOsRandom, PiecesOfEightUntilFull) {
  Card c;
  // Each request asks for eight bytes, even when fewer are needed. Twelve bytes take two requests:
  // all of the first answer and 11 to 14 of the second, whose last four bytes must not be written
  // past the end of the buffer.
  c.reader.Expect({{"00 84 00 00 08", "0102030405060708 9000"}, {"00 84 00 00 08", "1112131415161718 9000"}});
  uint8_t out[12];
  DataBlob blob{sizeof out, out};
  ASSERT_EQ(c.card.GenerateRandom(blob), CKR_OK);
  EXPECT_EQ(HexOf(out, sizeof out), "010203040506070811121314");
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

// ----- signing and deciphering ------------------------------------------------------------------

struct SignCase {
  const char* what;
  uint8_t protocol;
  // These are the exact commands and answers in order. A case that fails early simply ends its
  // list there, so a command the driver sends beyond that point shows up as an error.
  std::vector<CScriptedReader::Step> steps;
  CK_RV rv;
};

// Signing tries up to three forms: the whole block, the payload behind the padding, and a decipher
// operation on the block with a 00 in front. The first form that is accepted ends the search.
TEST(CardOsSign, TheFormsAndTheirFallbacks) {
  const std::string mse = "00 22 41 B6 03 830100";
  const std::string form1 = "00 2A 9E 9A 80 " + kBlock;
  const std::string form2 = "00 2A 9E 9A 23 " + kDigestInfo;
  const std::string mse3 = "00 22 01 B8 03 830100";
  // The length 81 (hex) is 129: the 128-byte block plus the leading 00 that the decipher form
  // needs.
  const std::string form3 = "00 2A 80 86 81 00" + kBlock;
  const std::string fetch = "00 C0 00 00 80";
  // VERIFY is repeated before each further form, while the payload form reuses the security
  // environment already set and the decipher form sets its own. A refused environment stops the
  // operation with no fallback. The answer 6181 announces 129 bytes for an output of 128, so the
  // data is not even fetched.
  const SignCase cases[] = {
      {"the whole block",
       0,
       {{kSelectKey, "9000"},
        {kVerify, "9000"},
        {mse, "9000"},
        {form1, "6180"},
        {fetch, kSignature + "9000"}},
       CKR_OK},
      {"the whole block on T=1",
       1,
       {{kSelectKey + "00", "9000"}, {kVerify, "9000"}, {mse, "9000"}, {form1 + "80", kSignature + "9000"}},
       CKR_OK},
      {"the payload after a refused block",
       0,
       {{kSelectKey, "9000"},
        {kVerify, "9000"},
        {mse, "9000"},
        {form1, "6A80"},
        {kVerify, "9000"},
        {form2, "6180"},
        {fetch, kSignature + "9000"}},
       CKR_OK},
      {"deciphered after both",
       0,
       {{kSelectKey, "9000"},
        {kVerify, "9000"},
        {mse, "9000"},
        {form1, "6A80"},
        {kVerify, "9000"},
        {form2, "6D00"},
        {mse3, "9000"},
        {kVerify, "9000"},
        {form3, "6180"},
        {fetch, kSignature + "9000"}},
       CKR_OK},
      {"every form refused",
       0,
       {{kSelectKey, "9000"},
        {kVerify, "9000"},
        {mse, "9000"},
        {form1, "6A80"},
        {kVerify, "9000"},
        {form2, "6A80"},
        {mse3, "9000"},
        {kVerify, "9000"},
        {form3, "6700"}},
       CKR_DEVICE_ERROR},
      {"an environment refused",
       0,
       {{kSelectKey, "9000"}, {kVerify, "9000"}, {mse, "6A88"}},
       CKR_PIN_INCORRECT},
      {"a signature larger than the output",
       0,
       {{kSelectKey, "9000"}, {kVerify, "9000"}, {mse, "9000"}, {form1, "6181"}},
       CKR_BUFFER_TOO_SMALL},
  };
  for (const SignCase& s : cases) {
    Card c(s.protocol);
    c.reader.Expect(s.steps);
    CardPath keep;
    PinRecord pin = UserPin();
    Bytes in = CScriptedReader::Bytes(kBlock);
    uint8_t out[128];
    DataBlob input{static_cast<uint32_t>(in.size()), in.data()};
    DataBlob output{sizeof out, out};
    EXPECT_EQ(c.card.Sign(CKM_RSA_X_509, Path("3F0050154B01", &keep), pin, input, output), s.rv) << s.what;
    // The script is checked for failing cases too. This proves that the driver really went through
    // the fallbacks, or stopped early, and did not just return the right code.
    EXPECT_TRUE(c.reader.Done()) << s.what << "\n" << c.reader.Report();
    if (s.rv == CKR_OK) {
      EXPECT_EQ(HexOf(out, output.count), kSignature) << s.what;
    }
  }
}

TEST(CardOsSign, ABlockWithoutPayloadIsNeverSent) {
  // Each block is refused before SELECT. The 255-byte one would grow to 256 with the leading 00 of
  // the decipher form, and a one-byte length field cannot express that.
  const std::string blocks[] = {
      "0001" + Repeat("FF", 126),         // no separator
      "0001" + Repeat("FF", 125) + "00",  // nothing after it
      Repeat("00", 255),                  // too long for one command
      "",
  };
  for (const std::string& hex : blocks) {
    Card c;
    CardPath keep;
    PinRecord pin = UserPin();
    Bytes in = CScriptedReader::Bytes(hex);
    uint8_t out[256];
    DataBlob input{static_cast<uint32_t>(in.size()), in.data()};
    DataBlob output{sizeof out, out};
    EXPECT_EQ(c.card.Sign(CKM_RSA_X_509, Path("3F0050154B01", &keep), pin, input, output), CKR_DATA_LEN_RANGE)
        << hex;
    EXPECT_TRUE(c.reader.sent().empty()) << hex;
  }
  // A short block is no PKCS #1 block: sent as it is, no payload form.
  Card c;
  CardPath keep;
  PinRecord none;
  // The 2 given to Path becomes the key reference in 830102, and the empty PIN record removes
  // every VERIFY. With no payload to cut out, the refused first form is followed directly by the
  // decipher form, here 1 + 4 = 5 bytes.
  c.reader.Expect({{"00 A4 08 00 04 5015 4B01", "9000"},
                   {"00 22 41 B6 03 830102", "9000"},
                   {"00 2A 9E 9A 04 01020304", "6A80"},
                   {"00 22 01 B8 03 830102", "9000"},
                   {"00 2A 80 86 05 0001020304", "6180"},
                   {"00 C0 00 00 80", kSignature + "9000"}});
  Bytes in = {1, 2, 3, 4};
  uint8_t out[128];
  DataBlob input{4, in.data()};
  DataBlob output{sizeof out, out};
  EXPECT_EQ(c.card.Sign(CKM_RSA_X_509, Path("3F0050154B01", &keep, 2), none, input, output), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

TEST(CardOsDecrypt, SignatureFormThenDecipherForm) {
  const std::string cryptogram = Repeat("C3", 128);
  const std::string plain = "0002" + Repeat("77", 100) + "00" + Repeat("99", 25);
  Card c;
  // Decryption has two forms. Unlike signing, it sets the first environment with P1 01 instead of
  // 41, and it does not repeat VERIFY before the second form.
  c.reader.Expect({{kSelectKey, "9000"},
                   {kVerify, "9000"},
                   {"00 22 01 B6 03 830100", "9000"},
                   {"00 2A 9E 9A 80 " + cryptogram, "6985"},
                   {"00 22 01 B8 03 830100", "9000"},
                   {"00 2A 80 86 81 00" + cryptogram, "6180"},
                   {"00 C0 00 00 80", plain + "9000"}});
  CardPath keep;
  PinRecord pin = UserPin();
  Bytes in = CScriptedReader::Bytes(cryptogram);
  uint8_t out[256];
  DataBlob input{128, in.data()};
  DataBlob output{sizeof out, out};
  ASSERT_EQ(c.card.Decrypt(CKM_RSA_X_509, Path("3F0050154B01", &keep), pin, input, output), CKR_OK);
  // The plain block comes back whole, with its 0002 header, filler and separator. The mechanism is
  // raw RSA, so taking off the padding is left to the caller.
  EXPECT_EQ(HexOf(out, output.count), plain);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();

  Card small;
  // The output must have room for as many bytes as the input. With 64 against 128 the call is
  // refused before SELECT, so no private-key operation is spent on a result that could not be
  // delivered.
  DataBlob tiny{64, out};
  EXPECT_EQ(small.card.Decrypt(CKM_RSA_X_509, Path("3F0050154B01", &keep), pin, input, tiny),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_TRUE(small.reader.sent().empty());
}

// ----- files ------------------------------------------------------------------------------------

TEST(CardOsFiles, ElementaryFileSizeContentAndLock) {
  // The two lists differ in the second entry alone. Comparing the first two blocks below therefore
  // shows what that single entry changes.
  const uint8_t locked[kFileAccessCount] = {0xFF, 0x01, 0xFF, 0x80, 0x80};
  const uint8_t open[kFileAccessCount] = {0xFF, 0xFF, 0xFF, 0x80, 0x80};
  const std::string content = Repeat("AB", 40);
  Bytes bytes = CScriptedReader::Bytes(content);
  DataBlob contents{40, bytes.data()};
  PinRecord so;
  CardPath keep;
  {
    Card c;
    // The parent is selected first, because a new file is created in the current directory. The
    // content is written with no SELECT in between, as the new file is then the current one.
    // Locking comes last; entry 01 appears as 10 in the third byte under tag 86 and again as P2 of
    // the 76 command.
    c.reader.Expect({{"00 A4 08 00 02 5015", "6F0A8102100082013883025015 9000"},
                     {"00 E0 00 00 1A 6F18 81020060 820101 83024401 8503010000 8606 00001040F0F0", "9000"},
                     {"00 D6 00 00 28 " + content, "9000"},
                     {"00 76 03 10 02 4401", "9000"}});
    ASSERT_EQ(c.card.CreateEF(0, contents, locked, so, Path("3F0050154401", &keep)), CKR_OK);
    EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  }
  {
    Card c;
    // With FF in the second entry the third byte under tag 86 is 00, and no 76 command follows the
    // write.
    c.reader.Expect({{"00 A4 08 00 02 5015", "9000"},
                     {"00 E0 00 00 1A 6F18 81020060 820101 83024401 8503010000 8606 00000040F0F0", "9000"},
                     {"00 D6 00 00 28 " + content, "9000"}});
    ASSERT_EQ(c.card.CreateEF(0, contents, open, so, Path("3F0050154401", &keep)), CKR_OK);
    EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  }
  {
    Card c;
    c.reader.Expect("00 A4 08 00 02 5015", "9000");
    // A requested size of 10 cannot hold the 40 bytes of content. This is noticed after the parent
    // is selected but before the file is created, so no useless file stays on the card.
    EXPECT_EQ(c.card.CreateEF(10, contents, open, so, Path("3F0050154401", &keep)), CKR_DEVICE_ERROR);
    EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
    // A path of one identifier names no parent to create the file in, so it is refused.
    EXPECT_EQ(c.card.CreateEF(0, contents, open, so, Path("4401", &keep)), CKR_DEVICE_ERROR);
  }
}

TEST(CardOsFiles, DedicatedFileNamedAndAnIncompatibleOneIgnored) {
  const uint8_t access[kFileAccessCount] = {0xFF, 0xFF, 0xFF, 0x80, 0x80};
  Bytes name = CScriptedReader::Bytes("A000000063504B43532D3135");
  DataBlob blob{static_cast<uint32_t>(name.size()), name.data()};
  PinRecord so;
  CardPath keep;
  const std::string header =
      "00 E0 00 00 28 6F26 81020F80 820138 83025015 8503030000 8606 00004040F0F0 840C "
      "A000000063504B43532D3135";
  Card c;
  // The parent of 3F00 5015 is the master file, selected by the short command without data. It
  // reports a size of 1000, and the new directory asks for 0F80, which is 0x80 less. The refusal
  // 6981 maps to an error of its own, yet creation reports success.
  c.reader.Expect({{"00 A4 00 00 00", "6F0A81021000820138 83023F00 9000"}, {header, "6981"}});
  EXPECT_EQ(c.card.CreateDF(0, blob, access, so, Path("3F005015", &keep)), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

TEST(CardOsFiles, ASecretObjectFileIsLockedWithP1Two) {
  const uint8_t access[kFileAccessCount] = {0x00, 0x80, 0xFF, 0x80, 0x80};
  Bytes bytes = CScriptedReader::Bytes("0102030405060708");
  DataBlob contents{8, bytes.data()};
  PinRecord so;
  CardPath keep;
  Card c;
  // The object file has type 09 and takes exactly the 8 bytes of its content. The entry 80 appears
  // as 40 in the third byte under tag 86 and as P2 of the lock command, the same pairing as with
  // 10 for an ordinary file.
  c.reader.Expect({{"00 A4 08 00 02 5015", "9000"},
                   {"00 E0 00 00 1A 6F18 81020008 820109 83020080 8503010000 8606 F0004040F0F0", "9000"},
                   {"00 D6 00 00 08 0102030405060708", "9000"},
                   {"00 76 02 40 02 0080", "9000"}});
  ASSERT_EQ(c.card.CreateObjectFile(0, contents, access, so, Path("3F0050150080", &keep)), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

// ----- keys -------------------------------------------------------------------------------------

void FillCrt(CardKeyRecord& key, size_t half) {
  key.keyForm = kCardKeyFormCrt;
  key.modulusBits = static_cast<uint32_t>(half * 16);
  Bytes v(half, 0xC1);
  key.prime1.Set(v.data(), half);
  key.prime2.Set(v.data(), half);
  key.exponent1.Set(v.data(), half);
  key.exponent2.Set(v.data(), half);
  key.coefficient.Set(v.data(), half);
  const uint8_t e[] = {0x01, 0x00, 0x01};
  key.publicExponent.Set(e, sizeof e);
}

TEST(CardOsKeys, FormatKeyBodiesAndWhatDoesNotFit) {
  Card c;
  CardKeyRecord key;
  FillCrt(key, 64);
  uint8_t body[512] = {};
  size_t n = sizeof body;
  ASSERT_EQ(c.card.FormatKey(key, body, &n), CKR_OK);
  // 8 header bytes, five 67-byte components and the 6-byte exponent.
  ASSERT_EQ(n, 8u + 5 * 67 + 6);
  // The first two bytes are the length of what follows: 015B is 347, which is 349 - 2. The 0400
  // further on is the key size of 1024 bits.
  EXPECT_EQ(HexOf(body, 8), "015B059104000006");
  EXPECT_EQ(HexOf(body + 8, 3), "804100");   // prime 2, its own shift: C1 has the top bit set
  EXPECT_EQ(HexOf(body + 75, 3), "804100");  // prime 1, shift 0
  // The exponent 010001 is shifted left by 7 so that its top bit is set, giving 800080. In front
  // stand the tag 80, the length 04 for the shift byte and three value bytes, and the shift 07.
  // The primes need no shift, hence their header 80 41 00, where 41 is 1 + 64.
  EXPECT_EQ(HexOf(body + n - 6, 6), "800407800080");

  struct Bad {
    const char* what;
    size_t half;
    bool dropCoefficient;
  };
  for (const Bad& b :
       {Bad{"256 bits", 16, false}, Bad{"no coefficient", 64, true}, Bad{"2048 bits", 128, false}}) {
    Card card;
    CardKeyRecord k;
    FillCrt(k, b.half);
    if (b.dropCoefficient) k.coefficient.length = 0;
    const uint8_t access[kFileAccessCount] = {0xFF, 0xFF, 0x01, 0x80, 0x80};
    PinRecord none;
    CardPath keep;
    // The parent is selected before the key is judged, so one command goes out. No CREATE may
    // follow, or an empty key file would be left behind.
    card.reader.Expect("00 A4 08 00 02 5015", "9000");
    EXPECT_EQ(card.card.CreateKey(k, access, none, Path("3F0050154B02", &keep)), CKR_DEVICE_ERROR) << b.what;
    EXPECT_TRUE(card.reader.Done()) << b.what << card.reader.Report();
  }
}

TEST(CardOsKeys, AWrittenKeyLandsWithItsLengthLast) {
  Card c;
  CardKeyRecord key;
  FillCrt(key, 64);
  uint8_t body[512] = {};
  size_t n = sizeof body;
  ASSERT_EQ(c.card.FormatKey(key, body, &n), CKR_OK);
  const uint8_t access[kFileAccessCount] = {0xFF, 0xFF, 0x01, 0x80, 0x80};
  PinRecord none;
  CardPath keep;
  // Writing starts at offset 2 and goes on at 194: 192 + 155 bytes complete the 349. The two
  // length bytes at offset 0 are written last, so if the transfer breaks off the file does not yet
  // carry a valid length.
  c.reader.Expect({{"00 A4 08 00 02 5015", "9000"},
                   {"00 E0 00 00 1A 6F18 81020200 820108 83024B02 8503010000 8606 10000040F0F0", "9000"},
                   {"00 D6 00 02 C0 " + HexOf(body + 2, 192), "9000"},
                   {"00 D6 00 C2 9B " + HexOf(body + 194, n - 194), "9000"},
                   {"00 D6 00 00 02 " + HexOf(body, 2), "9000"}});
  ASSERT_EQ(c.card.CreateKey(key, access, none, Path("3F0050154B02", &keep)), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

TEST(CardOsKeys, GenerationThenTheKeyRead) {
  Card c;
  CardKeyRecord key;
  key.generateOnCard = 1;
  key.modulusBits = 1024;
  const uint8_t e[] = {0x01, 0x00, 0x01};
  key.publicExponent.Set(e, sizeof e);
  const uint8_t access[kFileAccessCount] = {0xFF, 0xFF, 0x01, 0x80, 0x80};
  PinRecord none;
  CardPath keep;
  const std::string modulus = "C5" + Repeat("17", 127);
  // After generation the key is selected and read back. The length is unknown at first, so each
  // request goes out without one, and the 6Cxx answer supplies it. For the modulus 82 (hex) is
  // 130: a two-byte bit count, 0400, and 128 bytes of value.
  c.reader.Expect({{"00 A4 08 00 02 5015", "9000"},
                   {"00 E0 00 00 1A 6F18 81020200 820108 83024B02 8503010000 8606 10000040F0F0", "9000"},
                   {"00 8C 03 00 0B 05 91 0400 00 06 04 00 010001", "9000"},
                   {"00 A4 08 00 04 5015 4B02", "9000"},
                   {"00 CA 01 01", "6C82"},
                   {"00 CA 01 01 82", "0400" + modulus + "9000"},
                   {"00 CA 01 02", "6C05"},
                   {"00 CA 01 02 05", "0011010001 9000"}});
  ASSERT_EQ(c.card.CreateKey(key, access, none, Path("3F0050154B02", &keep)), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
  EXPECT_EQ(key.keyType, kCardKeyTypeRsa);
  EXPECT_EQ(key.modulusBits, 1024u);
  EXPECT_EQ(HexOf(key.modulus.value, key.modulus.length), modulus);
  // 17 bits are three bytes.
  EXPECT_EQ(HexOf(key.publicExponent.value, key.publicExponent.length), "010001");

  // A five-byte public exponent is refused after the key file has been created but before the
  // generation command. The file step is therefore part of the expected script although the call
  // fails.
  CardKeyRecord big;
  big.generateOnCard = 1;
  big.modulusBits = 1024;
  const uint8_t e5[] = {1, 0, 0, 0, 1};
  big.publicExponent.Set(e5, sizeof e5);
  Card d;
  d.reader.Expect({{"00 A4 08 00 02 5015", "9000"},
                   {"00 E0 00 00 1A 6F18 81020200 820108 83024B02 8503010000 8606 10000040F0F0", "9000"}});
  EXPECT_EQ(d.card.CreateKey(big, access, none, Path("3F0050154B02", &keep)), CKR_DEVICE_ERROR);
  EXPECT_TRUE(d.reader.Done()) << d.reader.Report();
}

TEST(CardOsKeys, KeyAnswersAreBoundedByWhatCame) {
  struct Case {
    const char* what;
    std::vector<CScriptedReader::Step> steps;
  };
  const std::string select = "00 A4 08 00 04 5015 4B01";
  // Each answer is internally inconsistent or too small: no length offered, a 512-bit modulus,
  // 2048 bits claimed with only 128 bytes sent, and a 17-bit exponent without value bytes. The
  // driver must measure the value by what arrived and not by the bit count.
  const Case cases[] = {
      {"no 6Cxx", {{select, "9000"}, {"00 CA 01 01", "9000"}}},
      {"a short modulus",
       {{select, "9000"}, {"00 CA 01 01", "6C42"}, {"00 CA 01 01 42", "0200" + Repeat("11", 64) + "9000"}}},
      {"more bits than bytes",
       {{select, "9000"}, {"00 CA 01 01", "6C82"}, {"00 CA 01 01 82", "0800" + Repeat("11", 128) + "9000"}}},
      {"an exponent of two bytes",
       {{select, "9000"},
        {"00 CA 01 01", "6C82"},
        {"00 CA 01 01 82", "0400" + Repeat("11", 128) + "9000"},
        {"00 CA 01 02", "6C02"},
        {"00 CA 01 02 02", "0011 9000"}}},
  };
  for (const Case& k : cases) {
    Card c;
    c.reader.Expect(k.steps);
    CardKeyRecord key;
    CardPath keep;
    EXPECT_EQ(c.card.ReadKey(Path("3F0050154B01", &keep), key), CKR_DEVICE_ERROR) << k.what;
    EXPECT_TRUE(c.reader.Done()) << k.what << c.reader.Report();
  }
}

// ----- deleting ---------------------------------------------------------------------------------

TEST(CardOsDelete, ProtectedFilesAndTheTree) {
  Card c;
  CardPath keep;
  // Both paths report success without sending anything. A caller clearing a card can pass them
  // without special treatment, and the files stay.
  EXPECT_EQ(c.card.DeleteByPath(Path("3F002F01", &keep)), CKR_OK);
  EXPECT_EQ(c.card.DeleteByPath(Path("3F00", &keep)), CKR_OK);
  EXPECT_TRUE(c.reader.sent().empty());
  // Two listings are taken, P2 01 and then P2 00; the second returns two identifiers in four
  // bytes. They are deleted from the last to the first, with the parent selected again before each
  // step. The directory 5015 itself gets no delete command.
  c.reader.Expect({{"00 A4 08 00 02 5015", "9000"},
                   {"00 AA 00 01", "9000"},
                   {"00 A4 08 00 02 5015", "9000"},
                   {"00 AA 00 00", "6104"},
                   {"00 C0 00 00 04", "4401 4402 9000"},
                   {"00 A4 08 00 02 5015", "9000"},
                   {"00 E4 00 00 02 4402", "9000"},
                   {"00 A4 08 00 02 5015", "9000"},
                   {"00 E4 00 00 02 4401", "9000"}});
  EXPECT_EQ(c.card.DeleteTree(Path("3F005015", &keep)), CKR_OK);
  EXPECT_TRUE(c.reader.Done()) << c.reader.Report();
}

TEST(CardOsDelete, ADirectoryListingItselfStopsDeep) {
  Card c;
  CardPath keep;
  // Every listing claims that 5015 contains 5015, so a plain recursive walk would not end. The
  // driver has to limit its depth, and the bound on sent commands would expose a walk that grows
  // out of hand.
  c.reader.Respond([](const Bytes& command) {
    if (command[1] == 0xAA) return CScriptedReader::Bytes("6102");
    if (command[1] == 0xC0) return CScriptedReader::Bytes("5015 9000");
    return CScriptedReader::Bytes("9000");
  });
  EXPECT_EQ(c.card.DeleteTree(Path("3F005015", &keep)), CKR_OK);
  EXPECT_LT(c.reader.sent().size(), 20000u);
}

// ----- status words ------------------------------------------------------------------------------

TEST(CardOsStatusWords, TheMap) {
  struct Row {
    uint16_t sw;
    CK_RV rv;
  };
  // Success covers 9000, the 61xx answers and 9F10, but 9001 shows that the match on 9000 is
  // exact. 6C10 counts as an error, which fits the rule that SELECT does not repeat itself with a
  // corrected length.
  const Row rows[] = {
      {0x9000, CKR_OK},
      {0x6100, CKR_OK},
      {0x61FF, CKR_OK},
      {0x9F10, CKR_OK},
      {0x6981, CKR_X_FILE_INCOMPATIBLE},
      {0x6983, CKR_PIN_LOCKED},
      {0x6982, CKR_PIN_INCORRECT},
      {0x6A82, CKR_PIN_INCORRECT},
      {0x6A84, CKR_DEVICE_MEMORY},
      {0x63C2, CKR_PIN_INCORRECT},
      {0x9210, CKR_DEVICE_MEMORY},
      {0x9240, CKR_DEVICE_MEMORY},
      {0x9400, CKR_DEVICE_ERROR},
      {0x9408, CKR_DEVICE_ERROR},
      {0x9804, CKR_PIN_INCORRECT},
      {0x9840, CKR_PIN_LOCKED},
      {0x9850, CKR_DEVICE_MEMORY},
      {0x9880, CKR_PIN_LOCKED},
      {0x6700, CKR_DEVICE_ERROR},
      {0x6C10, CKR_DEVICE_ERROR},
      {0x6D00, CKR_DEVICE_ERROR},
      {0x9001, CKR_DEVICE_ERROR},
  };
  Card c;
  for (const Row& r : rows) EXPECT_EQ(c.card.MapStatusWord(r.sw), r.rv) << std::hex << r.sw;
}

}  // namespace
