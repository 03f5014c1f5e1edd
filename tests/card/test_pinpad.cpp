// PIN entry on the reader's key pad, through the test PC/SC library playing
// a pin-pad reader: the feature query and the structures byte by byte.
#include <string>
#include <vector>

#include "p11/card/card_settings.h"
#include "p11/card/reader_pcsc.h"
#include "tests/card/card_fixture.h"

namespace {

constexpr const char* kAtr = "3B9F96801FC00068104405014649534531C80100008F";
// Tags 7 and 6, each with a 4-byte control code, most significant byte first.
constexpr const char* kFeatures = "07 04 42 33 00 07 06 04 42 33 00 06";
// VERIFY of PIN 1 with an 8-byte PIN block for the reader to fill.
const std::vector<uint8_t> kVerify = {0x00, 0x20, 0x00, 0x01, 0x08, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// CHANGE REFERENCE DATA with old and new blocks of 8 bytes.
const std::vector<uint8_t> kChange = {0x00, 0x24, 0x00, 0x01, 0x10, 0, 0, 0, 0, 0, 0,
                                      0,    0,    0,    0,    0,    0, 0, 0, 0, 0};

class PinPadTest : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    CardSettingsGet().checkPinPad = true;
    Fake("reader Pin Pad Reader");
    Fake(std::string("card 0 ") + kAtr);
  }

  // A reader with the card opened and connected, as the card handler has it
  // during a call.
  std::unique_ptr<CReaderPCSC> OpenCard() {
    auto reader = std::make_unique<CReaderPCSC>("Pin Pad Reader");
    EXPECT_TRUE(reader->Initialize());
    EXPECT_TRUE(reader->CheckCardPresent());
    reader->BeginUse(true);
    uint8_t atr[36];
    size_t length = sizeof atr;
    EXPECT_EQ(reader->ConnectAndOpenCard(atr, &length), CKR_OK);
    return reader;
  }

  CK_RV Send(CReader& reader, const std::vector<uint8_t>& apdu, std::vector<uint8_t>* answer = nullptr,
             size_t room = 2) {
    std::vector<uint8_t> response(room);
    size_t length = room;
    CK_RV rv = reader.ConnectAndTransmit(apdu.data(), apdu.size(), response.data(), &length, 500);
    if (answer != nullptr && rv == CKR_OK)
      answer->assign(response.begin(), response.begin() + static_cast<long>(length));
    return rv;
  }

  // The data of the one control call with that code, from the log.
  std::string ControlData(const std::string& code) {
    std::string log = FakeLog();
    size_t at = log.find("SCardControl " + code + " ");
    if (at == std::string::npos) return "";
    at += std::string("SCardControl " + code + " ").size();
    return log.substr(at, log.find('\n', at) - at);
  }
};

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char two[3];
  for (uint8_t b : bytes) {
    snprintf(two, sizeof two, "%02X", b);
    text += two;
  }
  return text;
}

TEST_F(PinPadTest, FeatureListOfTwelveBytesSetsBothCodes) {
  Fake(std::string("features 0 ") + kFeatures);
  Fake("control 0 9000");
  auto reader = OpenCard();
  EXPECT_TRUE(reader->hasPinPad());
  EXPECT_EQ(CountLines(FakeLog(), "SCardControl 0x42000D48  out=256"), 1) << FakeLog();
  EXPECT_TRUE(Traced("PCSC - Check pin pad ..."));
  EXPECT_TRUE(Traced("PCSC - Get pin pad features returned 12 bytes"));
  EXPECT_TRUE(Traced("PCSC - Check pin pad ... done"));
  reader->SetPinPadMode(CReader::kPinPadVerify);
  ASSERT_EQ(Send(*reader, kVerify), CKR_OK);
  reader->SetPinPadMode(CReader::kPinPadModify);
  ASSERT_EQ(Send(*reader, kChange), CKR_OK);
  EXPECT_NE(ControlData("0x42330006"), "");
  EXPECT_NE(ControlData("0x42330007"), "");
}

TEST_F(PinPadTest, VerifyStructureByteByByte) {
  Machine("[Language]\nID=1031\n");
  Fake(std::string("features 0 ") + kFeatures);
  Fake("control 0 9000");
  auto reader = OpenCard();
  reader->SetPinPadMode(CReader::kPinPadVerify);
  std::vector<uint8_t> answer;
  ASSERT_EQ(Send(*reader, kVerify, &answer), CKR_OK);
  EXPECT_EQ(answer, (std::vector<uint8_t>{0x90, 0x00}));
  std::vector<uint8_t> expected = {
      0x00, 0x00,              // time-outs
      0x02,                    // ASCII
      0x08,                    // PIN block of 8 bytes
      0x00,                    // no PIN length field
      0x08, 0x04,              // 4 to 8 digits
      0x02,                    // validation key
      0xFF,                    // messages
      0x07, 0x04,              // language 0x0407
      0x00,                    // message index
      0x00, 0x00, 0x00,        // prologue
      0x0D, 0x00, 0x00, 0x00,  // the command's length
  };
  expected.insert(expected.end(), kVerify.begin(), kVerify.end());
  EXPECT_EQ(ControlData("0x42330006"), Hex(expected) + " out=12");
  // The armed mode was for that one command: the next goes to the card.
  ClearFakeLog();
  ASSERT_EQ(Send(*reader, kVerify), CKR_OK);
  EXPECT_EQ(CountLines(FakeLog(), "SCardTransmit"), 1);
  EXPECT_EQ(CountLines(FakeLog(), "SCardControl"), 0);
}

TEST_F(PinPadTest, BcdAndConfiguredLengths) {
  Fake(std::string("features 0 ") + kFeatures);
  Fake("control 0 63C2");
  auto reader = OpenCard();
  reader->SetPinPadMode(CReader::kPinPadVerify | CReader::kPinPadBcd);
  reader->SetPinPadLengths(0x060C);
  std::vector<uint8_t> answer;
  ASSERT_EQ(Send(*reader, kVerify, &answer), CKR_OK);
  EXPECT_EQ(answer, (std::vector<uint8_t>{0x63, 0xC2}));
  std::string data = ControlData("0x42330006");
  EXPECT_EQ(data.substr(0, 22), "00000108000C0602FF0904") << "BCD, lengths 6 to 12, language 0x0409";
  EXPECT_EQ(data.substr(0, 22).size(), 22u);
}

TEST_F(PinPadTest, ModifyStructureByteByByte) {
  Fake(std::string("features 0 ") + kFeatures);
  Fake("control 0 9000");
  auto reader = OpenCard();
  reader->SetPinPadMode(CReader::kPinPadModify);
  ASSERT_EQ(Send(*reader, kChange), CKR_OK);
  std::vector<uint8_t> expected = {
      0x00, 0x00,              // time-outs
      0x02,                    // ASCII
      0x08,                    // PIN blocks of 8 bytes
      0x00,                    // no PIN length field
      0x00,                    // current PIN at 0
      0x08,                    // new PIN at 8
      0x08, 0x04,              // 4 to 8 digits
      0x03,                    // enter current, confirm new
      0x02,                    // validation key
      0x03,                    // messages
      0x09, 0x04,              // language 0x0409
      0x00, 0x00, 0x00,        // message indexes
      0x00, 0x00, 0x00,        // prologue
      0x15, 0x00, 0x00, 0x00,  // the command's length
  };
  expected.insert(expected.end(), kChange.begin(), kChange.end());
  EXPECT_EQ(ControlData("0x42330007"), Hex(expected) + " out=12");
}

TEST_F(PinPadTest, CancelAndFailures) {
  struct Case {
    const char* script;
    CK_RV rv;
    const char* trace;
  } cases[] = {
      {"control 0 6401", CKR_CANCEL, "PCSC - Failed to call verify pin: 'CANCEL'"},
      {"fail SCardControl 0x80100002", CKR_DEVICE_ERROR,
       "PCSC - Failed to call verify pin: '0x80100002 (Fake error 80100002)'"},
      {"fail SCardControl 0x80100069", CKR_DEVICE_ERROR,
       "PCSC - Failed to call verify pin: '0x80100069 (Fake error 80100069)'"},
      // A time-out is the card's status word for the caller to map.
      {"control 0 6400", CKR_OK, ""},
  };
  Fake(std::string("features 0 ") + kFeatures);
  auto reader = OpenCard();
  for (const Case& c : cases) {
    Fake(c.script);
    reader->SetPinPadMode(CReader::kPinPadVerify);
    EXPECT_EQ(Send(*reader, kVerify), c.rv) << c.script;
    EXPECT_TRUE(Traced(c.trace)) << c.script;
  }
  Fake("control 0 6401");
  reader->SetPinPadMode(CReader::kPinPadModify);
  EXPECT_EQ(Send(*reader, kChange), CKR_CANCEL);
  EXPECT_TRUE(Traced("PCSC - Failed to call modify pin: 'CANCEL'"));
}

TEST_F(PinPadTest, CommandsTheStructureCannotCarryAreRefused) {
  Fake(std::string("features 0 ") + kFeatures);
  Fake("control 0 9000");
  auto reader = OpenCard();
  std::vector<uint8_t> longBlock(5 + 16, 0xFF);
  reader->SetPinPadMode(CReader::kPinPadVerify);
  EXPECT_EQ(Send(*reader, longBlock), CKR_PIN_LEN_RANGE);
  reader->SetPinPadMode(CReader::kPinPadVerify);
  EXPECT_EQ(Send(*reader, {0x00, 0x20, 0x00}), CKR_ARGUMENTS_BAD);
  reader->SetPinPadMode(CReader::kPinPadUnblock);
  EXPECT_EQ(Send(*reader, kVerify), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(CountLines(FakeLog(), "SCardControl 0x4233"), 0);
  // Blocks of 15 bytes still fit.
  std::vector<uint8_t> fifteen(5 + 15, 0xFF);
  reader->SetPinPadMode(CReader::kPinPadVerify);
  EXPECT_EQ(Send(*reader, fifteen), CKR_OK);
}

TEST_F(PinPadTest, FeatureListsThatGiveNoPinPad) {
  struct Case {
    const char* features;  // null: the reader answers no feature query
    bool checkPinPad;
    const char* trace;
  } cases[] = {
      {"07 04 42 33 00 07 06 04 42 33", true,
       "PCSC - Bad pin pad features returned (10 not multiple of 6 bytes)"},
      {nullptr, true, "PCSC - No pin pad features: '0x8010001f (Fake error 8010001F)'"},
      {kFeatures, false, ""},
  };
  for (const Case& c : cases) {
    Fake("reset");
    Fake("reader Pin Pad Reader");
    Fake(std::string("card 0 ") + kAtr);
    if (c.features != nullptr) Fake(std::string("features 0 ") + c.features);
    CardSettingsGet().checkPinPad = c.checkPinPad;
    auto reader = OpenCard();
    EXPECT_FALSE(reader->hasPinPad()) << c.trace;
    EXPECT_TRUE(Traced(c.trace)) << c.trace;
    if (!c.checkPinPad) {
      EXPECT_EQ(CountLines(FakeLog(), "SCardControl"), 0);
    }
  }
}

TEST_F(PinPadTest, OtherTagsAndLengthsAreSkipped) {
  // Tag 0A with a 4-byte value, then a verify tag whose length is not 4, then
  // the real verify tag: the walk runs from the last entry to the first.
  Fake("features 0 0A 04 00 00 00 01 06 02 42 33 00 99 06 04 42 33 00 06");
  Fake("control 0 9000");
  auto reader = OpenCard();
  EXPECT_TRUE(reader->hasPinPad());
  reader->SetPinPadMode(CReader::kPinPadVerify);
  EXPECT_EQ(Send(*reader, kVerify), CKR_OK);
  EXPECT_NE(ControlData("0x42330006"), "");
}

}  // namespace
