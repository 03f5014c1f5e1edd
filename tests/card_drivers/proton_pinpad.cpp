// The Proton driver on a PIN-pad reader of the test PC/SC library: the
// application SELECT goes to the card, the VERIFY with its 24 FF.. block
// to the reader's verify feature, armed for four BCD digits after the
// block's first byte.
#include <string>

#include "p11/card/card_settings.h"
#include "p11/card/drivers/card_proton.h"
#include "p11/card/reader_pcsc.h"
#include "tests/card/card_fixture.h"

namespace {

constexpr const char* kAtr = "3B670000A52040101F0102";
constexpr const char* kFeatures = "07 04 42 33 00 07 06 04 42 33 00 06";

class ProtonPinPadTest : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    CardSettingsGet().checkPinPad = true;
    Fake("reader Pin Pad Reader");
    Fake(std::string("card 0 ") + kAtr + " t0");
    Fake(std::string("features 0 ") + kFeatures);
    Fake("control 0 9000");
  }
};

TEST_F(ProtonPinPadTest, VerifyIsArmedForBcdDigitsFourToFour) {
  CReaderPCSC reader("Pin Pad Reader");
  ASSERT_TRUE(reader.Initialize());
  ASSERT_TRUE(reader.CheckCardPresent());
  reader.BeginUse(true);
  uint8_t atr[36];
  size_t length = sizeof atr;
  ASSERT_EQ(reader.ConnectAndOpenCard(atr, &length), CKR_OK);
  ASSERT_TRUE(reader.hasPinPad());
  CCardProton card(&reader);
  PinRecord pin;  // the digits come from the key pad
  pin.pinBit = kPinBitUser1;
  pin.reference = 1;
  ClearFakeLog();
  // As the profile arms it before it presents the PIN.
  reader.SetPinPadMode(CReader::kPinPadVerify);
  ASSERT_EQ(card.PresentPin(pin), CKR_OK) << FakeLog();
  const std::string log = FakeLog();
  const size_t select = log.find("SCardTransmit T0 00A4040000");
  const size_t control = log.find("SCardControl 0x42330006 ");
  ASSERT_NE(select, std::string::npos) << log;
  ASSERT_NE(control, std::string::npos) << log;
  EXPECT_LT(select, control) << log;
  EXPECT_EQ(CountLines(log, "SCardTransmit"), 1) << log;
  const std::string data = log.substr(control + std::string("SCardControl 0x42330006 ").size());
  // Time-outs 00 00, BCD from byte 1 (89), block of 8, no length field, 4
  // to 4 digits, then (after key, messages, language, index and prologue)
  // the length and the command.
  EXPECT_EQ(data.substr(0, 14), "00008908000404") << data;
  EXPECT_EQ(data.substr(30, 8 + 26),
            "0D000000"
            "002000010824FFFFFFFFFFFFFF")
      << data;
  EXPECT_EQ(reader.pinPadMode(), 0) << "armed for the one command";
}

}  // namespace
