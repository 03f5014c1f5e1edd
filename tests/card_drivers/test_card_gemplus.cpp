// The GPK and GemXpresso drivers against scripted readers: the class choice,
// word and byte offsets, the SELECT forms, the GPK key commands, the
// GemXpresso signature payload and the status-word map.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p11/card/drivers/card_gemplus.h"
#include "p11/card/drivers/card_status_maps.h"
#include "tests/card_drivers/select_fetch.h"
#include "tests/support/scripted_reader.h"

using testsupport::CScriptedReader;
using testsupport::Path;

namespace {

using Bytes = std::vector<uint8_t>;

// Create takes the ATR together with the reader. Both tests that call it pass this same one, so it
// is the applet's answer that makes the difference between them.
const Bytes kAtr = CScriptedReader::Bytes("3BA70040188065A209010352");
// SELECT by name with Lc 0C: the twelve bytes run from A0 to the last 00, which belongs to the
// identifier and is not an Le.
constexpr const char* kAppletSelect = "00 A4 04 00 0C A0000000180C000001634200";
// A 15-byte DigestInfo header and 20 bytes of AA as the hash, 35 bytes (hex 23) in all. The 9023
// in the signing transcripts carries that length.
const std::string kSha1Info = "3021300906052B0E03021A05000414" + std::string(40, 'A');

std::string Repeat(const std::string& hex, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex;
  return out;
}

// The PIN 1234 filled up to eight bytes with FF, as VERIFY sends it. The bit says which PIN the
// record holds, while the reference stays 1 for either bit, so P2 of VERIFY is 01 in each
// transcript.
PinRecord UserPin(uint8_t bit = kPinBitUser1) {
  PinRecord pin;
  const uint8_t stored[8] = {0x31, 0x32, 0x33, 0x34, 0xFF, 0xFF, 0xFF, 0xFF};
  pin.Set(bit, stored, sizeof stored);
  pin.reference = 1;
  return pin;
}

// 00 01 FF.. 00 payload, k bytes.
Bytes Block(const Bytes& payload, size_t k = 128) {
  // Starting from all FF means only the two header bytes, the separator and the payload have to be
  // set. With the 35-byte DigestInfo and k = 128 the separator lands at byte 92 and the payload
  // fills bytes 93 to 127.
  Bytes b(k, 0xFF);
  b[0] = 0x00;
  b[1] = 0x01;
  b[k - payload.size() - 1] = 0x00;
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  // The separator is then the block's last byte.
  if (!payload.empty()) std::memcpy(b.data() + k - payload.size(), payload.data(), payload.size());
  return b;
}

// Create itself sends the applet SELECT and reads the status word: 9000 gives the GemXpresso
// class, 6A82 the GPK one. The dynamic_cast checks look at the real class, not only at the type
// and model it reports.
TEST(GemplusCreate, TheAppletAnswerChoosesTheClass) {
  {
    CScriptedReader reader;
    reader.Expect(kAppletSelect, "9000");
    std::unique_ptr<CCard> card = CCardGemplus::Create(&reader, kAtr.data(), kAtr.size());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->type(), kCardTypeGemXpresso);
    EXPECT_STREQ(card->model(), "GemXpresso");
    EXPECT_NE(dynamic_cast<CCardGemXpresso*>(card.get()), nullptr);
    // The identifier that was selected stays with the card, all twelve bytes of it, because later
    // selections by path send it again.
    EXPECT_EQ(dynamic_cast<CCardGemplus*>(card.get())->aid().GetLength(), 12u);
    EXPECT_TRUE(reader.Done()) << reader.Report();
  }
  // The second half uses a new reader, so the count of sent commands at the end covers this Create
  // alone.
  CScriptedReader reader;
  reader.Expect(kAppletSelect, "6A82");
  std::unique_ptr<CCard> card = CCardGemplus::Create(&reader, kAtr.data(), kAtr.size());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->type(), kCardTypeGpk);
  EXPECT_STREQ(card->model(), "GPK");
  EXPECT_STREQ(card->manufacturer(), "Gemplus");
  EXPECT_EQ(card->versionMajor(), 1);
  EXPECT_EQ(dynamic_cast<CCardGemXpresso*>(card.get()), nullptr);
  // Exactly the one SELECT.
  EXPECT_EQ(reader.sent().size(), 1u);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(GemplusMechanisms, RawRsaOf1024BitsOnly) {
  CScriptedReader reader;
  CCardGemplus card(&reader);
  CK_MECHANISM_TYPE list[2] = {};
  // A real list with room for zero entries is an error, not a size query, yet the needed count of
  // 1 is still written back so that the caller can try again.
  CK_ULONG count = 0;
  EXPECT_EQ(card.GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  count = 2;
  EXPECT_EQ(card.GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(list[0], CKM_RSA_X_509);
  CK_MECHANISM_INFO info{};
  EXPECT_EQ(card.GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 1024u);
  EXPECT_EQ(info.ulMaxKeySize, 1024u);
  EXPECT_EQ(info.flags, 0x67B01u);
  EXPECT_EQ(card.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
}

// The GemXpresso applet signs a DigestInfo, nothing more: no raw RSA, no
// decryption, so the slot offers what the card does.
TEST(GemXpressoMechanisms, TheSignatureOfADigestInfoOnly) {
  CScriptedReader reader;
  CCardGemXpresso card(&reader);
  CK_MECHANISM_TYPE list[2] = {};
  CK_ULONG count = 2;
  ASSERT_EQ(card.GetMechanismList(list, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(list[0], CKM_RSA_PKCS);
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(card.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
  // The cast gives both sides of the comparison the same type, CK_FLAGS. The exact match also
  // proves that no decrypt flag is offered.
  EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_HW | CKF_SIGN | CKF_VERIFY));
  EXPECT_EQ(info.ulMaxKeySize, 1024u);
  // Not being listed does not keep Sign from taking this mechanism: the signing tests below pass
  // whole padded blocks under it, and the driver takes the DigestInfo out of them.
  EXPECT_EQ(card.GetMechanismInfo(CKM_RSA_X_509, &info), CKR_MECHANISM_INVALID);
}

TEST(GemplusStatusWords, Map) {
  CScriptedReader reader;
  CCardGemplus card(&reader);
  // Neighbouring words can part ways: 9004, 9104, 9F04 and 9804 mean a wrong PIN, but 9404 is a
  // device error. 61xx and 6Cxx count as success because they announce data still to be fetched.
  // 6A82 maps to a wrong PIN even when it answers a SELECT, which the fetch test below relies on.
  const struct {
    uint16_t sw;
    CK_RV rv;
  } cases[] = {
      {0x9000, CKR_OK},
      {0x9100, CKR_OK},
      {0x9F00, CKR_OK},
      {0x9004, CKR_PIN_INCORRECT},
      {0x9104, CKR_PIN_INCORRECT},
      {0x9F04, CKR_PIN_INCORRECT},
      {0x9404, CKR_DEVICE_ERROR},
      {0x9804, CKR_PIN_INCORRECT},
      {0x6C10, CKR_OK},
      {0x6110, CKR_OK},
      {0x6282, CKR_DEVICE_ERROR},
      {0x9F10, CKR_DEVICE_ERROR},
      {0x63C2, CKR_PIN_INCORRECT},
      {0x6A82, CKR_PIN_INCORRECT},
      {0x6983, CKR_PIN_LOCKED},
      {0x6981, CKR_X_FILE_INCOMPATIBLE},
      {0x6700, CKR_DEVICE_ERROR},
      {0x6D00, CKR_DEVICE_ERROR},
      {0x6F00, CKR_DEVICE_ERROR},
      {0x9210, CKR_DEVICE_MEMORY},
      {0x9840, CKR_PIN_LOCKED},
  };
  // The status word is printed in hex, so a failing row can be found in the table.
  for (const auto& c : cases) EXPECT_EQ(card.MapStatusWord(c.sw), c.rv) << std::hex << c.sw;
  // The TBC80 map lacks only the 6C rule.
  EXPECT_EQ(MapStatusWordWith(kTbc80StatusMap, 0x6C10), CKR_DEVICE_ERROR);
  EXPECT_EQ(MapStatusWordWith(kTbc80StatusMap, 0x9F08), CKR_DEVICE_ERROR);
  EXPECT_EQ(MapStatusWordWith(kTbc80StatusMap, 0x9100), CKR_OK);
}

// The path decides the command. 3F00 alone goes by identifier with P1 00; a longer path loses its
// leading 3F00 and goes with P1 08, so 3F0050154401 sends the four bytes 5015 4401. A lone
// identifier such as 4402 is relative, so the application is selected first, here with no name
// because none was set.
TEST(GemplusSelect, PathForms) {
  CScriptedReader reader(1);  // T=1: Le goes with the data
  CCardGemplus card(&reader);
  CardPath keep;
  // The steps are matched in the order of the Select calls, but not one to one: the third, fourth
  // and fifth all belong to the selection of 4402, whose 6118 makes the driver fetch 18 hex bytes
  // with GET RESPONSE.
  reader.Expect({{"00 A4 00 00 02 3F00 00", "6F0A 8202 0038 8302 3F00 9000"},
                 {"00 A4 08 00 04 5015 4401 00", "6F0E 8002 0123 8201 01 8302 4401 8A01 05 9000"},
                 {"00 A4 04 00 00", "9000"},
                 {"00 A4 00 00 02 4402 00", "6118"},
                 {"00 C0 00 00 18", "6F16 8002 0042 8201 01 8302 4402 8A01 05 000000000000 9000"},
                 {"00 A4 08 00 02 5015 00", "6A82"}});
  EXPECT_EQ(card.Select(Path("3F00", &keep)), CKR_OK);
  EXPECT_EQ(card.Select(Path("3F0050154401", &keep)), CKR_OK);
  EXPECT_EQ(card.selectedFileSize(), 0x0123u);
  EXPECT_EQ(card.Select(Path("4402", &keep)), CKR_OK);
  // The size comes from tag 80 of the fetched answer and replaces the 0123 left by the file
  // before.
  EXPECT_EQ(card.selectedFileSize(), 0x0042u);
  EXPECT_NE(card.Select(Path("3F005015", &keep)), CKR_OK);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

// A GPK's own SELECT answer is its file descriptor (85 10 ...), the size at
// bytes 8-9; the identifier sits where file control parameters hold it.
TEST(GemplusSelect, TheGpkDescriptorGivesTheSize) {
  // Counting from the 85, the identifier 4331 is at bytes 4-5 and the size 0321 at bytes 8-9. In
  // 6F04 8002 0123 the size is at bytes 4-5, so reading a descriptor by the common rule would give
  // 4331 as the size.
  const std::string descriptor = "8510 0000 4331 01 00 0321 0000 0000 0000 0000";
  struct Case {
    bool xpresso;
    std::string answer;
    uint32_t size;
  } cases[] = {
      {false, descriptor + " 9000", 0x0321},
      // A DF's descriptor, followed by its name.
      {false, "8510 0000 5015 38 00 0400 0000 0000 0000 0000 840C A000000063504B43532D3135 9000", 0x0400},
      {false, "6F04 8002 0123 9000", 0x0123},
      // A descriptor cut short is not read as one.
      {false, "8504 0000 4331 0321 9000", 0x4331},
      {true, descriptor + " 9000", 0x4331},
  };
  // The descriptor rule needs both a GPK card and a complete descriptor. The same bytes on a
  // GemXpresso, or a descriptor with length 04, fall back to bytes 4-5 and give 4331.
  for (const Case& c : cases) {
    CScriptedReader reader;
    std::unique_ptr<CCardGemplus> card;
    if (c.xpresso) {
      card = std::make_unique<CCardGemXpresso>(&reader);
      // The applet SELECT is expected twice: once for the explicit SelectAid, and once because the
      // GemXpresso Select repeats it before going down the path.
      reader.Expect({{kAppletSelect, "9000"}, {kAppletSelect, "9000"}});
      ASSERT_EQ(card->SelectAid(CCardGemplus::kAppletAid, sizeof CCardGemplus::kAppletAid), CKR_OK);
    } else {
      card = std::make_unique<CCardGemplus>(&reader);
    }
    reader.Expect("00 A4 08 00 04 5015 4331", c.answer);
    CardPath keep;
    EXPECT_EQ(card->Select(Path("3F0050154331", &keep)), CKR_OK) << c.answer;
    EXPECT_EQ(card->selectedFileSize(), c.size) << c.answer;
    EXPECT_TRUE(reader.Done()) << reader.Report();
  }
}

// The status word is judged first: 61, 6C and 9F00 answers are fetched,
// the 9Fxx the map refuses are not.
TEST(GemplusSelect, WhichAnswersAreFetched) {
  // Each row holds the first answer, the fetches that must follow and the result. The low byte of
  // 61xx, 6Cxx or 9F00 becomes the length in GET RESPONSE. When the fetch itself fails, its own
  // status decides, so 6A82 there comes out as a wrong PIN.
  ExpectSelectFetches([](CReader* r) { return std::make_unique<CCardGemplus>(r); },
                      "00 A4 08 00 04 5015 4401",
                      {{"6110", {{"00 C0 00 00 10", kSelectFcp}}, CKR_OK},
                       {"6C08", {{"00 C0 00 00 08", kSelectFcp}}, CKR_OK},
                       {"9F00", {{"00 C0 00 00 00", kSelectFcp}}, CKR_OK},
                       {"6110", {{"00 C0 00 00 10", "6A82"}}, CKR_PIN_INCORRECT},
                       {"9F05", {}, CKR_DEVICE_ERROR}});
}

TEST(GemplusSelect, GemXpressoSelectsItsApplicationFirst) {
  CScriptedReader reader;
  CCardGemXpresso card(&reader);
  CardPath keep;
  reader.Expect({{kAppletSelect, "9000"},
                 {kAppletSelect, "9000"},
                 {"00 A4 08 00 04 5015 4401", "6F04 8002 0010 9000"}});
  // SelectAid stores the identifier that Select then sends again. Without this call the GemXpresso
  // sends a SELECT with an empty name, as the read test below shows.
  ASSERT_EQ(card.SelectAid(CCardGemplus::kAppletAid, sizeof CCardGemplus::kAppletAid), CKR_OK);
  EXPECT_EQ(card.Select(Path("3F0050154401", &keep)), CKR_OK);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

// GPK offsets count 4-byte words, GemXpresso offsets bytes.
TEST(GemplusRead, WordOffsetsOnGpkByteOffsetsOnGemXpresso) {
  const std::string select = "00 A4 08 00 04 5015 4331";
  const std::string fci = "6F04 8002 0200 9000";  // 512 bytes
  {
    CScriptedReader reader;
    CCardGemplus card(&reader);
    // The chunk has to be a multiple of four, since the next offset is sent in words. 255 bytes
    // would end inside a word, so 252 is the largest that fits in one length byte.
    EXPECT_EQ(card.readChunk(), 252);
    CardPath keep;
    // Byte offset 8 is word 2. After 252 bytes the read stands at byte 260, which is word 65 or
    // hex 41, and the 48 bytes left of the 300 are hex 30.
    reader.Expect({{select, fci},
                   {"00 B0 00 02 FC", Repeat("11", 252) + "9000"},
                   {"00 B0 00 41 30", Repeat("22", 48) + "9000"}});
    Bytes out(300);
    DataBlob data{300, out.data()};
    PinRecord none;
    ASSERT_EQ(card.Read(Path("3F0050154331", &keep, 8), data, none, 0), CKR_OK) << reader.Report();
    EXPECT_EQ(data.count, 300u);
    // The last byte of the first chunk and the first of the second: an overlap or a gap between
    // the two would show here.
    EXPECT_EQ(out[251], 0x11);
    EXPECT_EQ(out[252], 0x22);
    EXPECT_TRUE(reader.Done()) << reader.Report();
    // A start that is no word offset is never asked for.
    CScriptedReader other;
    CCardGemplus gpk(&other);
    other.Expect(select, fci);
    // Read uses count both ways, as the room on entry and the length on return, so it is set again
    // before the next call.
    data.count = 300;
    // Byte 6 lies inside a word and has no word offset. The file is still selected, as the script
    // expects, but no READ BINARY follows.
    EXPECT_EQ(gpk.Read(Path("3F0050154331", &keep, 6), data, none, 0), CKR_DEVICE_ERROR);
    EXPECT_TRUE(other.Done()) << other.Report();
  }
  CScriptedReader reader;
  CCardGemXpresso card(&reader);
  EXPECT_EQ(card.readChunk(), 255);
  CardPath keep;
  // Offsets are plain bytes here: the second read starts at 8 + 255 = 263, hex 0107, with its high
  // byte in P1, and asks for the remaining 45 bytes, hex 2D.
  reader.Expect({{"00 A4 04 00 00", "9000"},
                 {select, fci},
                 {"00 B0 00 08 FF", Repeat("11", 255) + "9000"},
                 {"00 B0 01 07 2D", Repeat("22", 45) + "9000"}});
  Bytes out(300);
  DataBlob data{300, out.data()};
  PinRecord none;
  ASSERT_EQ(card.Read(Path("3F0050154331", &keep, 8), data, none, 0), CKR_OK) << reader.Report();
  EXPECT_EQ(data.count, 300u);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(GemplusRead, TheTlvCountEndsTheReadAndCardLengthsAreBounded) {
  CScriptedReader reader;
  CCardGemplus card(&reader);
  CardPath keep;
  // The file says 512 bytes, its first TLV is 6 bytes; a card that sends
  // more than asked for is cut to the request.
  reader.Expect({{"00 A4 08 00 04 5015 4401", "6F04 8002 0200 9000"},
                 {"00 B0 00 00 FC", "3004 01020304 FFFF" + Repeat("00", 244) + "EEEE 9000"}});
  Bytes out(512);
  DataBlob data{512, out.data()};
  PinRecord none;
  // The final argument 1, where the reads above pass 0, makes the length of the first TLV count:
  // 30 04 is two header bytes and four of value, so 6. The first request is still a full chunk,
  // and the answer's 254 bytes are cut to the 252 asked for.
  ASSERT_EQ(card.Read(Path("3F0050154401", &keep), data, none, 1), CKR_OK);
  EXPECT_EQ(data.count, 6u);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(GemplusPin, VerifyChangeAndTheOfficer) {
  CScriptedReader reader;
  CCardGemplus card(&reader);
  PinRecord officer;
  // The officer's PIN is refused by the driver itself, so the script below holds no command for
  // it. An empty record succeeds, also without a command, which lets callers pass one where no PIN
  // is needed.
  officer.Set(kPinBitSo, reinterpret_cast<const uint8_t*>("12345678"), 8);
  EXPECT_EQ(card.VerifyPin(officer), CKR_FUNCTION_NOT_SUPPORTED);
  PinRecord none;
  EXPECT_EQ(card.VerifyPin(none), CKR_OK);
  PinRecord pin = UserPin();
  PinRecord next = UserPin();
  next.pin[0] = 0x39;
  reader.Expect({{"00 20 00 01 08 31323334FFFFFFFF", "63C2"},
                 {"00 24 00 01 10 31323334FFFFFFFF 39323334FFFFFFFF", "9000"}});
  EXPECT_EQ(card.VerifyPin(pin), CKR_PIN_INCORRECT);
  // CHANGE sends the old and the new PIN in one field of 16 bytes, hence Lc 10. The records differ
  // only in the first digit, 31 against 39, so a swapped order would not match the script.
  EXPECT_EQ(card.ChangePin(pin, next), CKR_OK);
  EXPECT_EQ(card.UnlockPin(pin, next), CKR_FUNCTION_NOT_SUPPORTED);
  CardKeyRecord key;
  EXPECT_EQ(card.ReadKey(CardPath(), key), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(GemplusKey, DecryptWithTheGpkKeyCommands) {
  CScriptedReader reader;
  CCardGemplus card(&reader);
  CardPath keep;
  const std::string block = Repeat("5A", 128);
  // Only the PIN bit changes. The reference is still 1, so VERIFY is the same as for PIN 1, and
  // the difference shows in the key command's 11 where PIN 1 has 01.
  PinRecord pin = UserPin(kPinBitUser2);
  // PIN 2's key is 11; the PIN goes first, then the key file.
  reader.Expect({{"00 20 00 01 08 31323334FFFFFFFF", "9000"},
                 {"00 A4 08 00 04 5015 4B02", "6F04 8002 0200 9000"},
                 {"BA A8 1C 11 04", "01110400 9000"},
                 {"BA AC 00 00 80" + block, "9000"},
                 {"BA C0 00 00 80", Repeat("A5", 120) + "9000"}});
  Bytes in = CScriptedReader::Bytes(block);
  Bytes out(200);
  DataBlob input{128, in.data()};
  DataBlob output{200, out.data()};
  // Three key commands follow the selection: the first names the key, the second sends the
  // 128-byte block, the third asks for 128 bytes of result.
  ASSERT_EQ(card.Decrypt(CKM_RSA_X_509, Path("3F0050154B02", &keep), pin, input, output), CKR_OK);
  // What came, not what was asked for.
  EXPECT_EQ(output.count, 120u);
  EXPECT_TRUE(reader.Done()) << reader.Report();
  // Too little room: nothing is sent.
  output.count = 127;
  EXPECT_EQ(card.Decrypt(CKM_RSA_X_509, Path("3F0050154B02", &keep), pin, input, output),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(reader.sent().size(), 5u);
}

TEST(GemplusKey, ALocalPinIsPresentedInItsOwnFileAndTheKeyFileIsNotSelected) {
  CScriptedReader reader;
  CCardGemplus card(&reader);
  CardPath keep;
  PinRecord pin = UserPin();
  pin.local = 1;
  pin.pinPath.SetOwn(CScriptedReader::Bytes("3F005015").data(), 4);
  // The PIN's own path, 3F005015, is selected before VERIFY and the key commands follow at once.
  // In the decryption above, with a PIN that is not local, the key file is selected between the
  // two.
  reader.Expect({{"00 A4 08 00 02 5015", "6F04 8002 0000 9000"},
                 {"00 20 00 01 08 31323334FFFFFFFF", "9000"},
                 {"BA A8 1C 01 04", "01010400 9000"},
                 {"BA AC 00 00 80" + Repeat("5A", 128), "9000"},
                 {"BA C0 00 00 80", Repeat("A5", 128) + "9000"}});
  Bytes in(128, 0x5A);
  Bytes out(128);
  DataBlob input{128, in.data()};
  DataBlob output{128, out.data()};
  // GPK signs with the same commands.
  EXPECT_EQ(card.Sign(CKM_RSA_X_509, Path("3F0050154B01", &keep), pin, input, output), CKR_OK);
  EXPECT_EQ(output.count, 128u);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

// The driver strips the padding from the block and sends only the 35-byte DigestInfo, as object 90
// 23. With its two header bytes that makes Lc 25. The signature command then answers 6180, and the
// 128 bytes are collected with GET RESPONSE.
TEST(GemXpressoSign, TheDigestInfoOfTheBlockGoesAsTheHash) {
  CScriptedReader reader;
  CCardGemXpresso card(&reader);
  CardPath keep;
  PinRecord pin = UserPin();
  const Bytes block = Block(CScriptedReader::Bytes(kSha1Info));
  reader.Expect({{"00 A4 04 00 00", "9000"},
                 {"00 20 00 01 08 31323334FFFFFFFF", "9000"},
                 {"00 22 41 B6 06 800103 840102", "9000"},
                 {"00 2A 90 A0 25 9023" + kSha1Info, "9000"},
                 {"00 2A 9E 9A", "6180"},
                 {"00 C0 00 00 80", Repeat("C3", 128) + "9000"}});
  Bytes out(128);
  // DataBlob holds a pointer to non-const bytes, so the const block needs the cast.
  DataBlob input{static_cast<uint32_t>(block.size()), const_cast<uint8_t*>(block.data())};
  DataBlob output{128, out.data()};
  // For a key, the number passed with the path is its reference, not an offset. Only the low byte
  // goes out: 0x0102 ends up as 840102, and the 1 used in other tests as 840101.
  ASSERT_EQ(card.Sign(CKM_RSA_X_509, Path("3F0050154B01", &keep, 0x0102), pin, input, output), CKR_OK);
  EXPECT_EQ(output.count, 128u);
  EXPECT_EQ(out[127], 0xC3);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

// CKM_RSA_PKCS: the caller's DigestInfo goes as the hash as it is.
TEST(GemXpressoSign, ADigestInfoGoesAsTheHashAsItIs) {
  CScriptedReader reader;
  CCardGemXpresso card(&reader);
  CardPath keep;
  // With an empty record no VERIFY is sent, so the script goes from the application straight to
  // the key reference.
  PinRecord none;
  reader.Expect({{"00 A4 04 00 00", "9000"},
                 {"00 22 41 B6 06 800103 840102", "9000"},
                 {"00 2A 90 A0 25 9023" + kSha1Info, "9000"},
                 {"00 2A 9E 9A", "6180"},
                 {"00 C0 00 00 80", Repeat("C3", 128) + "9000"}});
  Bytes in = CScriptedReader::Bytes(kSha1Info);
  Bytes out(128);
  DataBlob input{static_cast<uint32_t>(in.size()), in.data()};
  DataBlob output{128, out.data()};
  EXPECT_EQ(card.Sign(CKM_RSA_PKCS, Path("3F0050154B01", &keep, 0x0102), none, input, output), CKR_OK);
  EXPECT_EQ(output.count, 128u);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

// Eleven bytes cannot be a padded block, so no padding is looked for even though the mechanism is
// the raw one. They become 90 0B and the data, 13 bytes or Lc 0D.
TEST(GemXpressoSign, AShortInputGoesAsItIs) {
  CScriptedReader reader;
  CCardGemXpresso card(&reader);
  CardPath keep;
  PinRecord none;
  reader.Expect({{"00 A4 04 00 00", "9000"},
                 {"00 22 41 B6 06 800103 840101", "9000"},
                 {"00 2A 90 A0 0D 900B 0102030405060708090A0B", "9000"},
                 {"00 2A 9E 9A", "6180"},
                 {"00 C0 00 00 80", Repeat("C3", 128) + "9000"}});
  Bytes in = CScriptedReader::Bytes("0102030405060708090A0B");
  Bytes out(128);
  DataBlob input{11, in.data()};
  DataBlob output{128, out.data()};
  EXPECT_EQ(card.Sign(CKM_RSA_X_509, Path("3F0050154B01", &keep, 1), none, input, output), CKR_OK);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

// A block without a well-formed type-1 padding would have the card sign an
// empty or other payload: refused before anything is sent.
TEST(GemXpressoSign, AMalformedBlockIsRefusedWithoutACommand) {
  const Bytes info = CScriptedReader::Bytes(kSha1Info);
  // Nothing but FF follows the header, so no 00 ever ends the padding and there is no payload to
  // find.
  Bytes noSeparator(128, 0xFF);
  noSeparator[0] = 0x00;
  noSeparator[1] = 0x01;
  Bytes wrongType = Block(info);
  wrongType[1] = 0x02;
  Bytes shortPadding = Block(info);
  std::memset(shortPadding.data() + 2, 0x00, 1);  // the separator at byte 2
  // Here the padding is well formed, but the separator is the last byte and leaves nothing to
  // sign.
  const Bytes emptyPayload = Block({}, 128);
  // One byte beyond the limit: object 90 is written with a one-byte length, and 254 is the most
  // the driver puts in it. The 300-byte block leaves room for proper padding, so the length alone
  // is the reason for the refusal.
  const Bytes longPayload = Block(Bytes(255, 0x42), 300);
  const Bytes* cases[] = {&noSeparator, &wrongType, &shortPadding, &emptyPayload, &longPayload};
  for (const Bytes* block : cases) {
    CScriptedReader reader;
    CCardGemXpresso card(&reader);
    CardPath keep;
    PinRecord pin = UserPin();
    // 512 bytes of room rule out a refusal for a small output buffer.
    Bytes out(512);
    DataBlob input{static_cast<uint32_t>(block->size()), const_cast<uint8_t*>(block->data())};
    DataBlob output{512, out.data()};
    EXPECT_EQ(card.Sign(CKM_RSA_X_509, Path("3F0050154B01", &keep, 1), pin, input, output),
              CKR_DATA_LEN_RANGE)
        << CScriptedReader::Hex(block->data(), block->size());
    // A real PIN is passed, so this also proves that the block is checked before the PIN is
    // presented.
    EXPECT_TRUE(reader.sent().empty()) << reader.Report();
  }
  // The longest payload a DO'90 holds still goes.
  const Bytes longest = Block(Bytes(254, 0x42), 300);
  CScriptedReader reader;
  // A callback answers whatever is sent, because the long command is checked only at its start
  // instead of being written out in full.
  reader.Respond([](const std::vector<uint8_t>& c) {
    // 90 FE and 254 bytes: an extended Lc of 256.
    if (c.size() > 7 && c[1] == 0x2A && c[2] == 0x90) {
      EXPECT_EQ(CScriptedReader::Hex(c.data() + 4, 5), "00010090FE");
    }
    // 6100 makes the driver fetch the signature, and that GET RESPONSE gets a bare 9000 too. Only
    // the return code is therefore checked at the end.
    return c[1] == 0x2A && c[2] == 0x9E ? CScriptedReader::Bytes("6100") : CScriptedReader::Bytes("9000");
  });
  CCardGemXpresso card(&reader);
  CardPath keep;
  PinRecord none;
  Bytes out(256);
  DataBlob input{static_cast<uint32_t>(longest.size()), const_cast<uint8_t*>(longest.data())};
  DataBlob output{256, out.data()};
  EXPECT_EQ(card.Sign(CKM_RSA_X_509, Path("3F0050154B01", &keep, 1), none, input, output), CKR_OK);
}

}  // namespace
