// The Proton driver against scripted readers: class bytes, the SELECT forms
// and the retry after 6D00, the format-2 PIN block (also armed on a PIN
// pad), host padding for signatures, host unpadding for decryption and the
// status-word map.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p11/card/drivers/card_proton.h"
#include "tests/card_drivers/select_fetch.h"
#include "tests/support/scripted_reader.h"

using testsupport::CScriptedReader;
using testsupport::Path;

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kAtr = CScriptedReader::Bytes("3B670000A52040101F0102");
// Fifteen bytes of SHA-1 DigestInfo header and a digest of twenty AA bytes (40 hex digits) make 35
// bytes. The signing test names that 35 by hand in its DataBlob, so a longer or shorter digest has
// to be changed there too.
const std::string kSha1Info = "3021300906052B0E03021A05000414" + std::string(40, 'A');
// Lc 0C counts the twelve AID bytes that follow, and they are the bytes of kAid. The two constants
// have to stay in step: SetAid hands kAid to the driver, and the scripts then expect kAppSelect on
// the wire.
constexpr const char* kAppSelect = "00 A4 04 00 0C A000000063504B43532D3135";
constexpr const char* kAid = "A000000063504B43532D3135";

// n counts repetitions of the piece, not hex digits: Repeat("FF", 90) is 180 digits and so 90
// bytes. The tests work out their block lengths from this.
std::string Repeat(const std::string& hex, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex;
  return out;
}

// A PIN as the profile formats it for this card: BCD, padded with FF.
PinRecord BcdPin(const std::string& hex, uint8_t bit = kPinBitUser1) {
  PinRecord pin;
  const Bytes b = CScriptedReader::Bytes(hex);
  pin.Set(bit, b.data(), b.size());
  pin.reference = 1;
  return pin;
}

// Gives the driver the AID that it selects again before a VERIFY, before a relative path and after
// a 6D00; without this call the application SELECT goes out with an empty AID. It adds one command
// to sent(), which tests that count commands must include. The ASSERT leaves only this helper, not
// the calling test.
void SetAid(CCardProton& card, CScriptedReader& reader) {
  reader.Expect(std::string(kAppSelect) + (reader.protocol() == 1 ? "00" : ""), "9000");
  const Bytes aid = CScriptedReader::Bytes(kAid);
  ASSERT_EQ(card.SelectAid(aid.data(), aid.size()), CKR_OK);
}

TEST(ProtonCreate, IdentityAndMechanisms) {
  CScriptedReader reader;
  std::unique_ptr<CCard> card = CCardProton::Create(&reader, kAtr.data(), kAtr.size());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->type(), kCardTypePlain);
  EXPECT_STREQ(card->manufacturer(), "Proton");
  EXPECT_STREQ(card->model(), "Prisma EP");
  EXPECT_EQ(card->versionMajor(), 0);
  EXPECT_EQ(card->versionMinor(), 0);
  EXPECT_TRUE(reader.sent().empty());
  CK_MECHANISM_TYPE list[2] = {};
  CK_ULONG count = 0;
  // A count of 0 with a real list pointer is a buffer that is too small: the call fails but still
  // stores the needed count, 1, so that the caller can try again.
  EXPECT_EQ(card->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  count = 2;
  EXPECT_EQ(card->GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(list[0], CKM_RSA_X_509);
  CK_MECHANISM_INFO info{};
  EXPECT_EQ(card->GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 1024u);
  EXPECT_EQ(info.ulMaxKeySize, 1024u);
  EXPECT_EQ(info.flags, 0x67B01u);
  EXPECT_EQ(card->GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
  PinRecord pin = BcdPin("1234FFFFFFFFFF");
  // This driver reports three tries without asking the card; the empty sent() at the end of the
  // test holds it to that, as it does for the two refused PIN operations.
  EXPECT_EQ(card->GetPinTriesLeft(pin), 3u);
  EXPECT_EQ(card->ChangePin(pin, pin), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(card->UnlockPin(pin, pin), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_TRUE(reader.sent().empty());
}

// MapStatusWord is called directly, so no script is needed. 61xx and 9Fxx count as success because
// they announce data to fetch. 6A82 is a device error here and not a PIN error, which the SELECT
// tests rely on when a file is not found.
TEST(ProtonStatusWords, TheEPassportMap) {
  CScriptedReader reader;
  CCardProton card(&reader);
  const struct {
    uint16_t sw;
    CK_RV rv;
  } cases[] = {
      {0x9000, CKR_OK},
      {0x6110, CKR_OK},
      {0x9F10, CKR_OK},
      {0x6983, CKR_PIN_LOCKED},
      {0x6984, CKR_PIN_LOCKED},
      {0x6A82, CKR_DEVICE_ERROR},
      {0x6A80, CKR_PIN_INCORRECT},
      {0x63C2, CKR_PIN_INCORRECT},
      {0x6981, CKR_X_FILE_INCOMPATIBLE},
      {0x6A84, CKR_DEVICE_MEMORY},
      {0x9804, CKR_PIN_INCORRECT},
      {0x9840, CKR_PIN_LOCKED},
      {0x6C10, CKR_DEVICE_ERROR},
      {0x6D00, CKR_DEVICE_ERROR},
      {0x9100, CKR_DEVICE_ERROR},
  };
  for (const auto& c : cases) EXPECT_EQ(card.MapStatusWord(c.sw), c.rv) << std::hex << c.sw;
}

// Three path forms are told apart. 3F00 alone goes out by file identifier with P1 00. A longer
// path from 3F00 loses that prefix and goes out with P1 08, so 3F0050154401 sends 5015 4401. A
// path without 3F00 selects the application first and then the identifier. The application SELECT
// and GET RESPONSE keep class 00, the file SELECTs use 80.
TEST(ProtonSelect, PathFormsWithTheCardsClassByte) {
  CScriptedReader reader(1);  // T=1: Le goes with the data
  CCardProton card(&reader);
  CardPath keep;
  SetAid(card, reader);
  reader.Expect({{"80 A4 00 00 02 3F00 00", "6F0A 8302 3F00 8201 38 8A01 05 9000"},
                 {"80 A4 08 00 04 5015 4401 00", "6F0E 8002 0123 8201 01 8302 4401 8A01 05 9000"},
                 {std::string(kAppSelect) + "00", "9000"},
                 {"80 A4 00 00 02 4402 00", "6118"},
                 {"00 C0 00 00 18", "6F16 8002 0042 8201 01 8302 4402 8A01 05 000000000000 9000"},
                 {"80 A4 08 00 02 5015 00", "6A82"}});
  EXPECT_EQ(card.Select(Path("3F00", &keep)), CKR_OK);
  EXPECT_EQ(card.Select(Path("3F0050154401", &keep)), CKR_OK);
  // The size is taken from tag 80 of the answer: 8002 0123 gives 0x0123.
  EXPECT_EQ(card.selectedFileSize(), 0x0123u);
  EXPECT_EQ(card.Select(Path("4402", &keep)), CKR_OK);
  EXPECT_EQ(card.selectedFileSize(), 0x0042u);
  EXPECT_EQ(card.Select(Path("3F005015", &keep)), CKR_DEVICE_ERROR);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

// What 61 or 9F names is fetched in the ISO class; 6Cxx is an error.
TEST(ProtonSelect, WhichAnswersAreFetched) {
  // The factory lets the shared helper build this driver on a reader of its own. Each row holds
  // the first answer to the SELECT, the follow-up commands with their answers, and the expected
  // result; an empty list means that no follow-up is wanted.
  ExpectSelectFetches([](CReader* r) { return std::make_unique<CCardProton>(r); }, "80 A4 08 00 04 5015 4401",
                      {{"6110", {{"00 C0 00 00 10", kSelectFcp}}, CKR_OK},
                       {"9F10", {{"00 C0 00 00 10", kSelectFcp}}, CKR_OK},
                       {"6110", {{"00 C0 00 00 10", "6A82"}}, CKR_DEVICE_ERROR},
                       {"6C08", {}, CKR_DEVICE_ERROR}});
}

// 6D00 is taken as a sign that the application is no longer selected, so the driver selects it and
// repeats the same file SELECT. SetAid comes first because the repeat needs the AID.
TEST(ProtonSelect, A6D00IsRetriedOnceAfterTheApplication) {
  CScriptedReader reader;
  CCardProton card(&reader);
  CardPath keep;
  SetAid(card, reader);
  reader.Expect({{"80 A4 08 00 04 5015 4401", "6D00"},
                 {kAppSelect, "9000"},
                 {"80 A4 08 00 04 5015 4401", "6F04 8002 0040 9000"}});
  EXPECT_EQ(card.Select(Path("3F0050154401", &keep)), CKR_OK);
  EXPECT_EQ(card.selectedFileSize(), 0x40u);
  EXPECT_TRUE(reader.Done()) << reader.Report();
  // Only once: a second 6D00 is the answer.
  reader.Expect(
      {{"80 A4 08 00 04 5015 4401", "6D00"}, {kAppSelect, "9000"}, {"80 A4 08 00 04 5015 4401", "6D00"}});
  EXPECT_EQ(card.Select(Path("3F0050154401", &keep)), CKR_DEVICE_ERROR);
  EXPECT_TRUE(reader.Done()) << reader.Report();
  // Other errors are not retried.
  reader.Expect("80 A4 08 00 04 5015 4402", "6A82");
  EXPECT_EQ(card.Select(Path("3F0050154402", &keep)), CKR_DEVICE_ERROR);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

// The first nibble is the format, 2, and the second the number of digits; fourteen nibbles of
// digits follow, filled up with F. Counting stops at the first F, so 123FFFFFFFFFFF gives 23 12 3F
// and then FF bytes. Sixteen digits are cut to fourteen and counted as E, which keeps count and
// contents in agreement.
TEST(ProtonPin, TheFormatTwoBlock) {
  const struct {
    const char* pin;
    const char* block;
  } cases[] = {
      {"1234FFFFFFFFFF", "241234FFFFFFFFFF"},    // 4 digits, as the profile pads them
      {"1234", "241234FFFFFFFFFF"},              // unpadded: filled with F, not zeros
      {"123FFFFFFFFFFF", "23123FFFFFFFFFFF"},    // an odd count
      {"12345678", "2812345678FFFFFF"},          // 8 digits
      {"12345678901234", "2E12345678901234"},    // 14 digits fill the block
      {"1234567890123456", "2E12345678901234"},  // more is cut, the count too
      {"", "20FFFFFFFFFFFFFF"},
  };
  for (const auto& c : cases) {
    uint8_t block[8];
    CCardProton::FormatPinBlock(BcdPin(c.pin), block);
    EXPECT_EQ(CScriptedReader::Hex(block, 8), c.block) << c.pin;
  }
}

TEST(ProtonPin, VerifySelectsTheApplicationThenSendsTheBlock) {
  CScriptedReader reader;
  CCardProton card(&reader);
  SetAid(card, reader);
  PinRecord pin = BcdPin("1234FFFFFFFFFF");
  // The reference becomes P2 of the VERIFY, here 02. BcdPin sets it to 1, so a value of 2 shows
  // that the driver does not send a fixed one.
  pin.reference = 2;
  reader.Expect({{kAppSelect, "9000"},
                 {"00 20 00 02 08 241234FFFFFFFFFF", "63C2"},
                 {kAppSelect, "9000"},
                 {"00 20 00 02 08 241234FFFFFFFFFF", "9000"}});
  EXPECT_EQ(card.VerifyPin(pin), CKR_PIN_INCORRECT);
  EXPECT_EQ(card.VerifyPin(pin), CKR_OK);
  // The record's PIN is the profile's; the driver leaves it as it was.
  EXPECT_EQ(CScriptedReader::Hex(pin.pin, 7), "1234FFFFFFFFFF");
  EXPECT_TRUE(reader.Done()) << reader.Report();
  // The officer has no PIN here, and no PIN bit sends nothing.
  PinRecord officer = BcdPin("12345678", kPinBitSo);
  EXPECT_EQ(card.VerifyPin(officer), CKR_FUNCTION_FAILED);
  PinRecord none;
  EXPECT_EQ(card.VerifyPin(none), CKR_OK);
  // One SELECT from SetAid and a SELECT with a VERIFY for each of the two attempts make five. The
  // officer's record and the empty one have added nothing.
  EXPECT_EQ(reader.sent().size(), 5u);
}

// A reader with a PIN pad that notes how it was armed at each command.
class CPinPadScriptedReader : public CScriptedReader {
 public:
  CPinPadScriptedReader() { pinPad_ = true; }
  CK_RV Transmit(const uint8_t* command, size_t length, uint8_t* response, size_t* responseLength,
                 uint32_t timeout) override {
    // The arming state is noted before it is cleared, so each entry shows what the reader held
    // while that command went out. Clearing it afterwards means the driver has to arm the reader
    // again if a later command needs the PIN pad.
    modes.push_back(pinPadMode_);
    lengths.push_back(pinPadLengths_);
    positions.push_back(pinPadPosition_);
    pinPadMode_ = 0;  // armed for one command
    pinPadPosition_ = 0;
    return CScriptedReader::Transmit(command, length, response, responseLength, timeout);
  }
  // The three vectors grow together, one entry for each command, so the same index in each of them
  // belongs to the same command.
  std::vector<uint8_t> modes;
  std::vector<uint16_t> lengths;
  std::vector<uint8_t> positions;
};

TEST(ProtonPin, APinPadIsArmedForTheVerifyOnly) {
  CPinPadScriptedReader reader;
  CCardProton card(&reader);
  // The profile arms the reader before it presents the PIN; the record
  // holds no digits.
  reader.SetPinPadMode(CReader::kPinPadVerify);
  PinRecord pin;
  pin.pinBit = kPinBitUser1;
  pin.reference = 1;
  // No AID has been set, hence the application SELECT with Lc 00. The block claims four digits but
  // holds only F nibbles, because the digits are to come from the PIN pad and not from the record.
  reader.Expect({{"00 A4 04 00 00", "9000"}, {"00 20 00 01 08 24FFFFFFFFFFFFFF", "9000"}});
  // The reader is armed before this call, yet the SELECT must go out unarmed. The driver therefore
  // has to put the mode aside for the SELECT and set it again for the VERIFY; otherwise the PIN
  // entry would be spent on the wrong command.
  EXPECT_EQ(card.PresentPin(pin), CKR_OK);
  EXPECT_TRUE(reader.Done()) << reader.Report();
  ASSERT_EQ(reader.modes.size(), 2u);
  EXPECT_EQ(reader.modes[0], 0) << "the application SELECT goes to the card";
  EXPECT_EQ(reader.modes[1], 0x81) << "verification armed, BCD";
  EXPECT_EQ(reader.lengths[1], 0x0404) << "four digits, no more, no less";
  EXPECT_EQ(reader.positions[1], 1) << "the digits after the block's 24";
  // Not armed: the PIN pad reader's card keeps the verification.
  EXPECT_EQ(card.PresentPin(pin), CKR_OK);
  // The single arming was used up by the first VERIFY, so the second PresentPin returns success
  // without sending a command and the count stays at two.
  EXPECT_EQ(reader.sent().size(), 2u);
}

TEST(ProtonRead, ByteOffsetsInChunksWithClass80) {
  CScriptedReader reader(0, 200);
  CCardProton card(&reader);
  EXPECT_EQ(card.readChunk(), 200);
  EXPECT_EQ(card.writeChunk(), 192);
  CardPath keep;
  // The path's index 16 is the starting offset. The first chunk reads C8 (200) bytes at 0010, the
  // second the remaining 64 hex (100) at 16 + 200 = 216, which is 00D8.
  reader.Expect({{"80 A4 08 00 04 5015 4331", "6F04 8002 0200 9000"},
                 {"80 B0 00 10 C8", Repeat("11", 200) + "9000"},
                 {"80 B0 00 D8 64", Repeat("22", 100) + "9000"}});
  Bytes out(300);
  DataBlob data{300, out.data()};
  PinRecord none;
  ASSERT_EQ(card.Read(Path("3F0050154331", &keep, 16), data, none, 0), CKR_OK);
  EXPECT_EQ(data.count, 300u);
  EXPECT_EQ(out[199], 0x11);
  EXPECT_EQ(out[200], 0x22);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(ProtonWrite, UpdateBinaryWithClass80BoundedByTheFile) {
  CScriptedReader reader;
  CCardProton card(&reader);
  CardPath keep;
  PinRecord pin = BcdPin("1234FFFFFFFFFF");
  const Bytes bytes(200, 0x5A);
  DataBlob data{200, const_cast<uint8_t*>(bytes.data())};
  // The file is selected first, because its size decides whether the data fits, and the PIN
  // follows before the first update. From offset 8 the 200 bytes go as 192 at 0008 and 8 at 00C8;
  // they end at 208, inside the 256-byte file.
  reader.Expect({{"80 A4 08 00 04 5015 4405", "6F04 8002 0100 9000"},
                 {"00 A4 04 00 00", "9000"},
                 {"00 20 00 01 08 241234FFFFFFFFFF", "9000"},
                 {"80 D6 00 08 C0" + Repeat("5A", 192), "9000"},
                 {"80 D6 00 C8 08" + Repeat("5A", 8), "9000"}});
  EXPECT_EQ(card.Write(Path("3F0050154405", &keep, 8), data, pin), CKR_OK);
  EXPECT_TRUE(reader.Done()) << reader.Report();
  // Past the file's end nothing is written.
  reader.Expect({{"80 A4 08 00 04 5015 4405", "6F04 8002 0100 9000"},
                 {"00 A4 04 00 00", "9000"},
                 {"00 20 00 01 08 241234FFFFFFFFFF", "9000"}});
  // Offset 100 plus 200 bytes ends at 300, past the 256 bytes of the file. The whole write is
  // refused, not cut to what fits, although the PIN has been verified by then.
  EXPECT_EQ(card.Write(Path("3F0050154405", &keep, 100), data, pin), CKR_DEVICE_MEMORY);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(ProtonSign, ThePkcs1BlockIsBuiltOnTheHost) {
  CScriptedReader reader;
  CCardProton card(&reader);
  CardPath keep;
  PinRecord none;
  // 2 bytes of header, 90 of FF, a zero and the 35-byte DigestInfo fill the 128 bytes of a
  // 1024-bit modulus. The card receives a finished block and only does the RSA operation.
  const std::string block = "0001" + Repeat("FF", 90) + "00" + kSha1Info;
  reader.Expect({{"80 54 00 01 80" + block, "6180"}, {"00 C0 00 00 80", Repeat("C3", 128) + "9000"}});
  Bytes in = CScriptedReader::Bytes(kSha1Info);
  Bytes out(128);
  DataBlob input{35, in.data()};
  DataBlob output{128, out.data()};
  ASSERT_EQ(card.Sign(CKM_RSA_PKCS, Path("3F0050154B01", &keep), none, input, output), CKR_OK);
  EXPECT_EQ(output.count, 128u);
  EXPECT_EQ(out[0], 0xC3);
  EXPECT_TRUE(reader.Done()) << reader.Report();
  // A raw block goes as it is, to the key named by the path's last byte.
  const std::string raw = Repeat("5A", 128);
  reader.Expect({{"80 54 00 02 80" + raw, "6180"}, {"00 C0 00 00 80", Repeat("C4", 128) + "9000"}});
  Bytes rawIn = CScriptedReader::Bytes(raw);
  DataBlob rawInput{128, rawIn.data()};
  // The count is the room on the way in and the length of the result on the way out, so it is set
  // again before the blob is reused.
  output.count = 128;
  ASSERT_EQ(card.Sign(CKM_RSA_X_509, Path("3F0050154B02", &keep), none, rawInput, output), CKR_OK);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(ProtonSign, RefusalsBeforeAndAfterTheCard) {
  CScriptedReader reader;
  CCardProton card(&reader);
  CardPath keep;
  PinRecord none;
  // Too long to pad into 128 bytes: nothing is sent.
  Bytes tooLong(118, 0x42);
  Bytes out(128);
  DataBlob input{118, tooLong.data()};
  DataBlob output{128, out.data()};
  // PKCS #1 padding takes at least eleven bytes, so 117 is the longest input for a 128-byte block
  // and 118 is one too many.
  EXPECT_EQ(card.Sign(CKM_RSA_PKCS, Path("3F0050154B01", &keep), none, input, output), CKR_DATA_LEN_RANGE);
  EXPECT_TRUE(reader.sent().empty());
  // A signature longer than the room is not fetched.
  const std::string raw = Repeat("5A", 128);
  // 6180 announces 128 bytes while the caller has room for 64. The script ends here, so a GET
  // RESPONSE would go beyond it.
  reader.Expect("80 54 00 01 80" + raw, "6180");
  Bytes rawIn = CScriptedReader::Bytes(raw);
  DataBlob rawInput{128, rawIn.data()};
  output.count = 64;
  EXPECT_EQ(card.Sign(CKM_RSA_X_509, Path("3F0050154B01", &keep), none, rawInput, output),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_TRUE(reader.Done()) << reader.Report();
  // A failing compute command ends it.
  reader.Expect("80 54 00 01 80" + raw, "6982");
  output.count = 128;
  EXPECT_EQ(card.Sign(CKM_RSA_X_509, Path("3F0050154B01", &keep), none, rawInput, output), CKR_PIN_INCORRECT);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(ProtonDecrypt, ThePaddingIsRemovedOnTheHost) {
  const std::string cryptogram = Repeat("77", 128);
  const std::string plain = "73657373696F6E206B6579";  // "session key"
  // 2 + 114 + 1 + 11 = 128 bytes. The driver has to find the zero after the padding and hand back
  // only the eleven bytes behind it.
  const std::string block = "0002" + Repeat("A1", 114) + "00" + plain;
  Bytes in = CScriptedReader::Bytes(cryptogram);
  DataBlob input{128, in.data()};
  CardPath keep;
  PinRecord none;
  {
    CScriptedReader reader;
    CCardProton card(&reader);
    reader.Expect({{"80 54 00 01 80" + cryptogram, "6180"}, {"00 C0 00 00 80", block + "9000"}});
    Bytes out(512);
    DataBlob output{512, out.data()};
    ASSERT_EQ(card.Decrypt(CKM_RSA_PKCS, Path("3F0050154B01", &keep), none, input, output), CKR_OK);
    EXPECT_EQ(CScriptedReader::Hex(out.data(), output.count), plain);
    EXPECT_TRUE(reader.Done()) << reader.Report();
  }
  {
    // Raw: the whole block; too little room for it: refused.
    CScriptedReader reader;
    CCardProton card(&reader);
    reader.Expect({{"80 54 00 01 80" + cryptogram, "6180"}, {"00 C0 00 00 80", block + "9000"}});
    Bytes out(128);
    DataBlob output{128, out.data()};
    ASSERT_EQ(card.Decrypt(CKM_RSA_X_509, Path("3F0050154B01", &keep), none, input, output), CKR_OK);
    EXPECT_EQ(CScriptedReader::Hex(out.data(), output.count), block);
    reader.Expect({{"80 54 00 01 80" + cryptogram, "6180"}, {"00 C0 00 00 80", block + "9000"}});
    output.count = 127;
    EXPECT_EQ(card.Decrypt(CKM_RSA_X_509, Path("3F0050154B01", &keep), none, input, output),
              CKR_BUFFER_TOO_SMALL);
  }
  // A block that is no type-2 block leaves the output untouched.
  const std::string bad[] = {"0001" + Repeat("A1", 114) + "00" + plain, "0002" + Repeat("A1", 126),
                             "0002" + Repeat("A1", 5) + "00" + Repeat("A1", 120)};
  // The three blocks fail for different reasons: block type 1, no zero byte to end the padding,
  // and only five padding bytes where PKCS #1 wants at least eight.
  for (const std::string& b : bad) {
    CScriptedReader reader;
    CCardProton card(&reader);
    reader.Expect({{"80 54 00 01 80" + cryptogram, "6180"}, {"00 C0 00 00 80", b + "9000"}});
    // Filling the output with EE makes a partial copy visible. After the failure both the bytes
    // and the count must be as the caller left them.
    Bytes out(512, 0xEE);
    DataBlob output{512, out.data()};
    EXPECT_EQ(card.Decrypt(CKM_RSA_PKCS, Path("3F0050154B01", &keep), none, input, output),
              CKR_ENCRYPTED_DATA_INVALID);
    EXPECT_EQ(output.count, 512u);
    EXPECT_EQ(out, Bytes(512, 0xEE));
    EXPECT_TRUE(reader.Done()) << reader.Report();
  }
}

TEST(ProtonChallenge, PiecesOfEightWithClass80) {
  CScriptedReader reader;
  CCardProton card(&reader);
  // Twenty bytes are fetched as 8 + 8 + 4, and the last command asks for just the remainder.
  reader.Expect({{"80 84 00 00 08", "0102030405060708 9000"},
                 {"80 84 00 00 08", "1112131415161718 9000"},
                 {"80 84 00 00 04", "21222324 9000"}});
  uint8_t out[20] = {};
  ASSERT_EQ(card.GetChallenge(out, sizeof out), CKR_OK);
  EXPECT_EQ(CScriptedReader::Hex(out, 20), "0102030405060708111213141516171821222324");
  EXPECT_TRUE(reader.Done()) << reader.Report();
  // A 9000 without data must not pass as success, or the caller would take the old buffer contents
  // for random bytes.
  reader.Expect("80 84 00 00 08", "9000");
  EXPECT_EQ(card.GetChallenge(out, 8), CKR_DEVICE_ERROR);
}

}  // namespace
