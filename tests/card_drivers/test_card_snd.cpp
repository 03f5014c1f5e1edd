// The CosmopolIC driver against scripted readers: the size rule of SELECT,
// the try counters, VERIFY without a kept PIN, CHANGE and UNBLOCK, the
// private-key directory put in place of the card's, the chained 2048-bit
// operation and the status-word map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p11/card/drivers/card_snd.h"
#include "tests/card_drivers/select_fetch.h"
#include "tests/support/scripted_reader.h"

using testsupport::CScriptedReader;
using testsupport::Path;

namespace {

using Bytes = std::vector<uint8_t>;

// The identity test expects version 2.40 for this ATR.
const Bytes kAtr = CScriptedReader::Bytes("3B1E96806977E30301020304010A829000");
// The length 0C is the twelve bytes of kAid. SetAid scripts this command while passing kAid to the
// driver, so the two constants have to stay in step.
constexpr const char* kAppSelect = "00 A4 04 00 0C A000000063504B43532D3135";
constexpr const char* kAid = "A000000063504B43532D3135";
// The placeholder takes the size as four hex digits under tag 80, which is where this driver
// looks; the CardOS tests use tag 81. The identifier stays 4401 even when a test selects another
// file, so these answers say nothing about whether it is compared.
constexpr const char* kEfFcp = "6F0A 8002 %s 8201 01 8302 4401 9000";

std::string Repeat(const std::string& hex, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hex;
  return out;
}

std::string Fcp(const char* size) {
  char text[64];
  std::snprintf(text, sizeof text, kEfFcp, size);
  return text;
}

// The PIN is taken as raw hex and nothing is padded here. Callers write the FF filler themselves,
// and an empty string gives a record that carries only a reference.
PinRecord Pin(const std::string& hex, uint8_t reference = 1, uint8_t bit = kPinBitUser1) {
  PinRecord pin;
  const Bytes b = CScriptedReader::Bytes(hex);
  pin.Set(bit, b.data(), b.size());
  pin.reference = reference;
  return pin;
}

// This leaves the driver with a remembered application, which a bare identifier needs later: the
// driver then sends the application SELECT again first. A failed ASSERT leaves this helper only,
// and the calling test carries on.
void SetAid(CCardSND& card, CScriptedReader& reader) {
  reader.Expect(kAppSelect, "9000");
  const Bytes aid = CScriptedReader::Bytes(kAid);
  ASSERT_EQ(card.SelectAid(aid.data(), aid.size()), CKR_OK);
}

TEST(SndCreate, IdentityMechanismsAndChunks) {
  CScriptedReader reader;
  std::unique_ptr<CCard> card = CCardSND::Create(&reader, kAtr.data(), kAtr.size());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->type(), kCardTypeCosmopolIc);
  EXPECT_STREQ(card->manufacturer(), "Oberthur");
  EXPECT_STREQ(card->model(), "CosmopolIC");
  EXPECT_EQ(card->versionMajor(), 2);
  EXPECT_EQ(card->versionMinor(), 40);
  CK_MECHANISM_TYPE list[1] = {};
  CK_ULONG count = 0;
  EXPECT_EQ(card->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  CK_MECHANISM_INFO info{};
  EXPECT_EQ(card->GetMechanismInfo(CKM_RSA_X_509, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 1024u);
  EXPECT_EQ(info.ulMaxKeySize, 2048u);
  EXPECT_EQ(info.flags, 0x67B01u);
  EXPECT_EQ(card->GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
  CardKeyRecord key;
  // Reading a key back is not offered by this driver. It fails at once, and the check below
  // confirms that no command was sent.
  EXPECT_EQ(card->ReadKey(CardPath(), key), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(reader.sent().empty());
  // Chunks: clipped, then whole 4-byte words.
  const struct {
    uint8_t maxTransfer, read, write;
  } chunks[] = {{255, 252, 192}, {250, 248, 192}, {101, 100, 100}, {99, 96, 96}};
  for (const auto& c : chunks) {
    CScriptedReader r(0, c.maxTransfer);
    CCardSND snd(&r);
    EXPECT_EQ(snd.readChunk(), c.read) << int(c.maxTransfer);
    EXPECT_EQ(snd.writeChunk(), c.write) << int(c.maxTransfer);
  }
}

TEST(SndStatusWords, TheTbc80MapWithALocked63C0) {
  CScriptedReader reader;
  CCardSND card(&reader);
  // Neighbouring values get different results: 63C0 means no tries are left and counts as locked,
  // while 63C1 is just a wrong PIN. 9F04 is a refusal and 9F10 a device error, whereas the CardOS
  // driver takes 9F10 as success.
  const struct {
    uint16_t sw;
    CK_RV rv;
  } cases[] = {
      {0x9000, CKR_OK},
      {0x63C0, CKR_PIN_LOCKED},
      {0x63C1, CKR_PIN_INCORRECT},
      {0x6981, CKR_X_FILE_INCOMPATIBLE},
      {0x6983, CKR_PIN_LOCKED},
      {0x6A84, CKR_DEVICE_MEMORY},
      {0x9850, CKR_DEVICE_MEMORY},
      {0x9408, CKR_DEVICE_ERROR},
      {0x9804, CKR_PIN_INCORRECT},
      {0x9880, CKR_PIN_LOCKED},
      {0x6110, CKR_OK},
      {0x6982, CKR_PIN_INCORRECT},
      {0x6A82, CKR_PIN_INCORRECT},
      {0x6700, CKR_DEVICE_ERROR},
      {0x6D00, CKR_DEVICE_ERROR},
      {0x9100, CKR_OK},
      {0x9F04, CKR_PIN_INCORRECT},
      {0x6C10, CKR_DEVICE_ERROR},
      {0x9F10, CKR_DEVICE_ERROR},
      {0x6282, CKR_DEVICE_ERROR},
  };
  for (const auto& c : cases) EXPECT_EQ(card.MapStatusWord(c.sw), c.rv) << std::hex << c.sw;
}

// The status word is judged first: 61 and 9F00 answers are fetched, the
// 9Fxx and 6Cxx the map refuses are not.
TEST(SndSelect, WhichAnswersAreFetched) {
  ExpectSelectFetches([](CReader* r) { return std::make_unique<CCardSND>(r); }, "00 A4 08 00 04 5015 4401",
                      {{"6110", {{"00 C0 00 00 10", Fcp("0123")}}, CKR_OK},
                       {"9F00", {{"00 C0 00 00 00", Fcp("0123")}}, CKR_OK},
                       {"6110", {{"00 C0 00 00 10", "6A82"}}, CKR_PIN_INCORRECT},
                       {"9F05", {}, CKR_DEVICE_ERROR},
                       {"6C08", {}, CKR_DEVICE_ERROR}});
}

TEST(SndSelect, TheSizeComesOnlyFrom8002) {
  CScriptedReader reader;
  CCardSND card(&reader);
  CardPath keep;
  SetAid(card, reader);
  // The master file's answer has no tag 80, so the size is 0 and the selection still succeeds.
  // Selecting 4402 alone brings the application SELECT first. Its information is fetched after
  // 6112 and wrapped in 62 instead of 6F, which must be accepted as well.
  reader.Expect({{"00 A4 00 00 00", "6F0A 8302 3F00 8201 38 8A01 05 9000"},
                 {"00 A4 08 00 04 5015 4401", Fcp("00A4")},
                 {"00 A4 04 00 0C A000000063504B43532D3135", "9000"},
                 {"00 A4 00 00 02 4402", "6112"},
                 {"00 C0 00 00 12", "6210 8002 0042 8201 01 8302 4402 8A01 05 00 9000"},
                 // Size bytes elsewhere: the size becomes 0, and nothing is read.
                 {"00 A4 08 00 04 5015 4403", "6F0A 8102 0100 8201 01 8302 4403 9000"}});
  EXPECT_EQ(card.Select(Path("3F00", &keep)), CKR_OK);
  EXPECT_EQ(card.selectedFileSize(), 0u);
  EXPECT_EQ(card.Select(Path("3F0050154401", &keep)), CKR_OK);
  EXPECT_EQ(card.selectedFileSize(), 0xA4u);
  EXPECT_EQ(card.Select(Path("4402", &keep)), CKR_OK);
  EXPECT_EQ(card.selectedFileSize(), 0x42u);
  Bytes out(64);
  DataBlob data{64, out.data()};
  PinRecord none;
  // With size 0 the read succeeds and returns no bytes. A caller cannot take CKR_OK alone as a
  // sign that the file had content; it has to look at the count.
  EXPECT_EQ(card.Read(Path("3F0050154403", &keep), data, none, 0), CKR_OK);
  EXPECT_EQ(data.count, 0u);
  EXPECT_TRUE(reader.Done()) << reader.Report();
  // A failed SELECT leaves no size behind either.
  reader.Expect({{"00 A4 08 00 04 5015 4401", Fcp("00A4")}, {"00 A4 08 00 04 5015 4409", "6A82"}});
  EXPECT_EQ(card.Select(Path("3F0050154401", &keep)), CKR_OK);
  EXPECT_NE(card.Select(Path("3F0050154409", &keep)), CKR_OK);
  EXPECT_EQ(card.selectedFileSize(), 0u);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(SndPin, TheTriesCache) {
  CScriptedReader reader;
  CCardSND card(&reader);
  PinRecord two = Pin("31323334FFFFFFFF", 2);
  // The count is asked for by a VERIFY without data, which the card answers with 63Cx and which
  // uses up no try. The digit after C is the number left.
  reader.Expect("00 20 00 02", "63C2");
  EXPECT_EQ(card.GetPinTriesLeft(two), 2u);
  EXPECT_EQ(card.GetPinTriesLeft(two), 2u);  // from the cache
  EXPECT_EQ(card.triesLeft(2), 2);
  EXPECT_TRUE(reader.Done()) << reader.Report();
  // Other references are not asked for.
  PinRecord four = Pin("31323334FFFFFFFF", 4);
  // Reference 4 is answered with 3 without asking, and the number of sent commands stays at 1.
  EXPECT_EQ(card.GetPinTriesLeft(four), 3u);
  EXPECT_EQ(reader.sent().size(), 1u);
  // A VERIFY makes the count unknown again.
  reader.Expect({{"00 20 00 02 08 31323335FFFFFFFF", "63C1"}, {"00 20 00 02", "63C1"}});
  PinRecord wrong = Pin("31323335FFFFFFFF", 2);
  EXPECT_EQ(card.VerifyPin(wrong), CKR_PIN_INCORRECT);
  EXPECT_EQ(card.triesLeft(2), 0xFF);
  EXPECT_EQ(card.GetPinTriesLeft(two), 1u);
  EXPECT_TRUE(reader.Done()) << reader.Report();
  // What the empty VERIFY answers, as a count.
  const struct {
    const char* sw;
    uint32_t tries;
  } answers[] = {{"63C0", 0}, {"6983", 0}, {"9000", 3}, {"6A88", 3}, {"63C5", 5}};
  // Only the reference matters for the question, so the PIN itself is empty. A blocked PIN reads
  // as 0 in both spellings, 63C0 and 6983, and the answers 9000 and 6A88, which carry no count,
  // fall back to 3.
  for (const auto& a : answers) {
    CScriptedReader r;
    CCardSND snd(&r);
    r.Expect("00 20 00 01", a.sw);
    EXPECT_EQ(snd.GetPinTriesLeft(Pin("", 1)), a.tries) << a.sw;
    EXPECT_TRUE(r.Done()) << r.Report();
  }
}

TEST(SndPin, VerifyAnswersAndNoPinIsKept) {
  CScriptedReader reader;
  CCardSND card(&reader);
  // A PIN of bytes the object holds nowhere else.
  const std::string secret = "C3E4B3C7AA502E0F";
  PinRecord pin = Pin(secret, 1);
  reader.Expect({{"00 20 00 01 08" + secret, "63C1"},
                 {"00 20 00 01 08" + secret, "63C0"},
                 {"00 20 00 01 08" + secret, "6983"},
                 {"00 20 00 01 08" + secret, "9000"}});
  EXPECT_EQ(card.VerifyPin(pin), CKR_PIN_INCORRECT);
  EXPECT_EQ(card.VerifyPin(pin), CKR_PIN_LOCKED);
  EXPECT_EQ(card.VerifyPin(pin), CKR_PIN_LOCKED);
  EXPECT_EQ(card.VerifyPin(pin), CKR_OK);
  EXPECT_TRUE(reader.Done()) << reader.Report();
  const Bytes needle = CScriptedReader::Bytes(secret);
  // The driver object is searched as plain bytes for the first four of the PIN, after both failed
  // and successful calls. The search covers what lies inside the object, so a new member that
  // stores a PIN there would be caught.
  const auto* object = reinterpret_cast<const uint8_t*>(&card);
  const uint8_t* end = object + sizeof card;
  EXPECT_EQ(std::search(object, end, needle.begin(), needle.begin() + 4), end)
      << "no PIN byte stays in the driver object";
  const CBuffer& aid = card.aid();
  EXPECT_EQ(aid.GetLength(), 0u);
  PinRecord none;
  // An empty record succeeds without a command, so the count of sent commands stays at the four
  // scripted above.
  EXPECT_EQ(card.VerifyPin(none), CKR_OK);
  EXPECT_EQ(reader.sent().size(), 4u);
}

TEST(SndPin, ChangePresentsTheOldPinFirst) {
  CScriptedReader reader;
  CCardSND card(&reader);
  PinRecord oldPin = Pin("31323334FFFFFFFF", 1);
  PinRecord newPin = Pin("35363738FFFFFFFF", 1);
  // The change itself uses class 80 and carries both PINs, 16 bytes in all. It goes out after the
  // old PIN has been verified by a command of its own.
  reader.Expect({{"00 20 00 01 08 31323334FFFFFFFF", "9000"},
                 {"80 24 00 01 10 31323334FFFFFFFF 35363738FFFFFFFF", "9000"}});
  EXPECT_EQ(card.ChangePin(oldPin, newPin), CKR_OK);
  EXPECT_TRUE(reader.Done()) << reader.Report();
  // When the old PIN is wrong the sequence stops at VERIFY, and the change command must not
  // follow.
  reader.Expect("00 20 00 01 08 31323334FFFFFFFF", "63C2");
  EXPECT_EQ(card.ChangePin(oldPin, newPin), CKR_PIN_INCORRECT);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(SndPin, UnblockAnswers) {
  const struct {
    const char* sw;
    CK_RV rv;
  } cases[] = {{"9000", CKR_OK},
               {"6A80", CKR_PIN_INVALID},
               {"6985", CKR_FUNCTION_FAILED},
               {"63C1", CKR_PIN_INCORRECT},
               {"6983", CKR_PIN_LOCKED}};
  for (const auto& c : cases) {
    CScriptedReader reader;
    CCardSND card(&reader);
    PinRecord puk = Pin("3132333435363738", 0x11, kPinBitPuk);
    PinRecord newPin = Pin("35363738FFFFFFFF", 2);
    // The count starts as 0, meaning blocked. The test expects 0xFF after each answer, including
    // the refusals, so the driver forgets the value whatever the card says and asks anew later.
    card.SetPinTriesLeft(newPin, 0);
    // P2 is 02, the reference of the PIN being reset, and not the 11 of the unblocking PIN. The
    // data is the unblocking PIN followed by the new one.
    reader.Expect("80 22 00 02 10 3132333435363738 35363738FFFFFFFF", c.sw);
    EXPECT_EQ(card.UnlockPin(puk, newPin), c.rv) << c.sw;
    EXPECT_EQ(card.triesLeft(2), 0xFF);
    EXPECT_TRUE(reader.Done()) << reader.Report();
  }
}

// The directory as the card's documentation gives it, with 11.. and 22..
// where the identifiers go.
const std::string kDirectoryHex =
    "30463016 0C0D 6B657920617574202B20656E63 03020780 040101 301E 0414" + Repeat("11", 20) +
    "03020274 030203B8 A10C 300A 3004 04024B01 02020400"
    "3055 3024 0C08 6B6579207369676E 03020780 020101 3011 300F 03020520 A209 040102 040104 040105"
    "301F 0414" +
    Repeat("22", 20) + "0303060040 030203B8 A10C 300A 3004 04024B02 02020400";

TEST(SndRead, A164ByteDirectoryBecomesTheBuiltInOne) {
  ASSERT_EQ(CScriptedReader::Bytes(kDirectoryHex).size(), 159u);
  EXPECT_EQ(CScriptedReader::Hex(CCardSND::kDirectory, CCardSND::kDirectorySize),
            CScriptedReader::Hex(CScriptedReader::Bytes(kDirectoryHex).data(), 159));
  // The card's file: the identifiers at bytes 30-49 and 121-140.
  std::string file =
      "3081A1" + Repeat("A5", 27) + Repeat("C1", 20) + Repeat("A5", 71) + Repeat("C2", 20) + Repeat("A5", 23);
  ASSERT_EQ(file.size(), 328u);
  CScriptedReader reader;
  CCardSND card(&reader);
  CardPath keep;
  SetAid(card, reader);
  reader.Expect(
      {{kAppSelect, "9000"}, {"00 A4 00 00 02 4401", Fcp("00A4")}, {"00 B0 00 00 A4", file + "9000"}});
  Bytes out(1024, 0xEE);
  DataBlob data{1024, out.data()};
  PinRecord none;
  ASSERT_EQ(card.Read(Path("4401", &keep), data, none, 1), CKR_OK);
  // The count drops from the 164 bytes read to the 159 of the built-in directory, so the caller
  // sees the new length and not the file's.
  ASSERT_EQ(data.count, 159u);
  std::string want = kDirectoryHex;
  // The replacement works on hex text, so 40 characters cover the 20 bytes of an identifier.
  want.replace(want.find(Repeat("11", 20)), 40, Repeat("C1", 20));
  want.replace(want.find(Repeat("22", 20)), 40, Repeat("C2", 20));
  const Bytes wantBytes = CScriptedReader::Bytes(want);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 159), wantBytes);
  EXPECT_EQ(out[0], 0x30);
  EXPECT_EQ(out[1], 0x46);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(SndRead, OtherDirectoriesAreReturnedAsRead) {
  const std::string file163 = "3081A0" + Repeat("A5", 160);
  const std::string file164 = "3081A1" + Repeat("A5", 161);
  struct Case {
    const char* path;
    std::vector<CScriptedReader::Step> steps;
    uint32_t count;
  } cases[] = {
      {"4401",
       {{kAppSelect, "9000"}, {"00 A4 00 00 02 4401", Fcp("00A3")}, {"00 B0 00 00 A3", file163 + "9000"}},
       163},
      {"3F0050154401",
       {{"00 A4 08 00 04 5015 4401", Fcp("00A4")}, {"00 B0 00 00 A4", file164 + "9000"}},
       164},
      {"4402",
       {{kAppSelect, "9000"}, {"00 A4 00 00 02 4402", Fcp("00A4")}, {"00 B0 00 00 A4", file164 + "9000"}},
       164},
  };
  for (Case& c : cases) {
    CScriptedReader reader;
    CCardSND card(&reader);
    CardPath keep;
    SetAid(card, reader);
    reader.Expect(std::move(c.steps));
    Bytes out(512);
    DataBlob data{512, out.data()};
    PinRecord none;
    ASSERT_EQ(card.Read(Path(c.path, &keep), data, none, 0), CKR_OK) << c.path;
    EXPECT_EQ(data.count, c.count) << c.path;
    EXPECT_EQ(out[3], 0xA5) << c.path;
    EXPECT_TRUE(reader.Done()) << reader.Report();
  }
}

TEST(SndRead, ChunksOfWholeWords) {
  CScriptedReader reader(0, 250);
  CCardSND card(&reader);
  CardPath keep;
  // The limit of 250 is rounded down to 248, F8 in hex. A file of 0190 = 400 bytes therefore takes
  // 248 + 152, the second read starting at offset 248.
  reader.Expect({{"00 A4 08 00 04 5015 4331", Fcp("0190")},
                 {"00 B0 00 00 F8", Repeat("11", 248) + "9000"},
                 {"00 B0 00 F8 98", Repeat("22", 152) + "9000"}});
  Bytes out(400);
  DataBlob data{400, out.data()};
  PinRecord none;
  ASSERT_EQ(card.Read(Path("3F0050154331", &keep), data, none, 0), CKR_OK);
  EXPECT_EQ(data.count, 400u);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(SndWrite, UpdateBinaryInChunksBoundedByTheFile) {
  CScriptedReader reader;
  CCardSND card(&reader);
  CardPath keep;
  PinRecord pin = Pin("31323334FFFFFFFF");
  const Bytes bytes(200, 0x5A);
  DataBlob data{200, const_cast<uint8_t*>(bytes.data())};
  // The path's offset 4 moves both writes: 192 bytes go to 4 and the remaining 8 to 196, which is
  // C4 in hex.
  reader.Expect({{"00 A4 08 00 04 5015 4405", Fcp("0100")},
                 {"00 20 00 01 08 31323334FFFFFFFF", "9000"},
                 {"00 D6 00 04 C0" + Repeat("5A", 192), "9000"},
                 {"00 D6 00 C4 08" + Repeat("5A", 8), "9000"}});
  EXPECT_EQ(card.Write(Path("3F0050154405", &keep, 4), data, pin), CKR_OK);
  EXPECT_TRUE(reader.Done()) << reader.Report();
  // The end is checked against the selected size: 57 + 200 = 257 exceeds 256 by one byte. The
  // refusal comes after SELECT and VERIFY but before the first write, so the file is not left half
  // updated.
  reader.Expect({{"00 A4 08 00 04 5015 4405", Fcp("0100")}, {"00 20 00 01 08 31323334FFFFFFFF", "9000"}});
  EXPECT_EQ(card.Write(Path("3F0050154405", &keep, 57), data, pin), CKR_DEVICE_MEMORY);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(SndKey, A1024BitOperation) {
  CScriptedReader reader;
  CCardSND card(&reader);
  CardPath keep;
  SetAid(card, reader);
  PinRecord pin = Pin("31323334FFFFFFFF");
  const std::string block = Repeat("5A", 128);
  // A block of 128 bytes fits in one command, marked by P2 00. The card answers 6180 and the
  // result is fetched separately; the count then shrinks from the 512 offered to the 128 received.
  reader.Expect({{kAppSelect, "9000"},
                 {"00 A4 00 00 02 4B01", Fcp("0200")},
                 {"00 20 00 01 08 31323334FFFFFFFF", "9000"},
                 {"80 DA 01 00 80" + block, "6180"},
                 {"00 C0 00 00 80", Repeat("A5", 128) + "9000"}});
  Bytes in = CScriptedReader::Bytes(block);
  Bytes out(512);
  DataBlob input{128, in.data()};
  DataBlob output{512, out.data()};
  ASSERT_EQ(card.Decrypt(CKM_RSA_X_509, Path("4B01", &keep), pin, input, output), CKR_OK);
  EXPECT_EQ(output.count, 128u);
  EXPECT_EQ(out[0], 0xA5);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(SndKey, A2048BitOperationIsChained) {
  CScriptedReader reader;
  CCardSND card(&reader);
  CardPath keep;
  PinRecord none;
  // The last byte differs from the rest, so a chain that splits at the wrong place or repeats a
  // byte is noticed.
  const std::string block = Repeat("5A", 255) + "3C";
  // A command holds at most 255 data bytes, so 256 are sent as 255 with P2 01 and the last one
  // with P2 02. The length 00 in the answer 6100, and in the fetch after it, stands for 256.
  reader.Expect({{"00 A4 08 00 04 5015 4B02", Fcp("0400")},
                 {"80 DA 01 01 FF" + Repeat("5A", 255), "9000"},
                 {"80 DA 01 02 01 3C", "6100"},
                 {"00 C0 00 00 00", Repeat("A5", 256) + "9000"}});
  Bytes in = CScriptedReader::Bytes(block);
  Bytes out(256);
  DataBlob input{256, in.data()};
  DataBlob output{256, out.data()};
  // Sign is the same operation.
  ASSERT_EQ(card.Sign(CKM_RSA_X_509, Path("3F0050154B02", &keep), none, input, output), CKR_OK);
  EXPECT_EQ(output.count, 256u);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

TEST(SndKey, Refusals) {
  CardPath keep;
  PinRecord none;
  Bytes in(300, 0x5A);
  Bytes out(300);
  {
    // Less room than input: nothing is sent.
    CScriptedReader reader;
    CCardSND card(&reader);
    DataBlob input{128, in.data()};
    DataBlob output{127, out.data()};
    EXPECT_EQ(card.Decrypt(CKM_RSA_X_509, Path("3F0050154B01", &keep), none, input, output),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(reader.sent().empty());
  }
  {
    // Longer than 2048 bits: after the key and the PIN, no compute command.
    CScriptedReader reader;
    CCardSND card(&reader);
    reader.Expect("00 A4 08 00 04 5015 4B01", Fcp("0200"));
    // At 257 bytes the block is one longer than the largest key, 2048 bits or 256 bytes. The room
    // of 300 keeps the earlier check on the output from hiding this one.
    DataBlob input{257, in.data()};
    DataBlob output{300, out.data()};
    EXPECT_EQ(card.Decrypt(CKM_RSA_X_509, Path("3F0050154B01", &keep), none, input, output),
              CKR_FUNCTION_FAILED);
    EXPECT_TRUE(reader.Done()) << reader.Report();
  }
  {
    // A key file that is not there, and a first part the card refuses.
    CScriptedReader reader;
    CCardSND card(&reader);
    // The first call ends at the missing key file. The second gets as far as the first part of the
    // chain, and after 6982 the remaining byte must not be sent.
    reader.Expect({{"00 A4 08 00 04 5015 4B01", "6A82"},
                   {"00 A4 08 00 04 5015 4B01", Fcp("0200")},
                   {"80 DA 01 01 FF" + Repeat("5A", 255), "6982"}});
    DataBlob input{256, in.data()};
    DataBlob output{300, out.data()};
    EXPECT_EQ(card.Decrypt(CKM_RSA_X_509, Path("3F0050154B01", &keep), none, input, output),
              CKR_PIN_INCORRECT);
    // The count is both input and output, so it is set again before the second call and does not
    // depend on what the failed one left there.
    output.count = 300;
    EXPECT_EQ(card.Decrypt(CKM_RSA_X_509, Path("3F0050154B01", &keep), none, input, output),
              CKR_PIN_INCORRECT);
    EXPECT_TRUE(reader.Done()) << reader.Report();
  }
}

TEST(SndChallenge, PiecesOf256WithClass80) {
  CScriptedReader reader;
  CCardSND card(&reader);
  // The requested length 00 means 256 bytes, and the remainder is 300 - 256 = 44, or 2C. The
  // CardOS driver, by contrast, asks with class 00 and eight bytes at a time.
  reader.Expect(
      {{"80 84 00 00 00", Repeat("11", 256) + "9000"}, {"80 84 00 00 2C", Repeat("22", 44) + "9000"}});
  Bytes out(300);
  ASSERT_EQ(card.GetChallenge(out.data(), out.size()), CKR_OK);
  EXPECT_EQ(out[255], 0x11);
  EXPECT_EQ(out[256], 0x22);
  EXPECT_TRUE(reader.Done()) << reader.Report();
}

}  // namespace
