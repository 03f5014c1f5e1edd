// The status-word maps of the CardOS, eGate, Cryptoflex and TBC80 drivers
// in one table: the first three share the CardOS map, the TBC80 differs in
// 9Fxx (xx not 00) and the words with SW1's low nibble ignored.
#include <gtest/gtest.h>

#include <vector>

#include "p11/card/drivers/card_bull.h"
#include "p11/card/drivers/card_cryptoflex.h"
#include "p11/card/drivers/card_egate.h"
#include "p11/card/drivers/card_siemens.h"
#include "tests/support/scripted_reader.h"

using testsupport::CScriptedReader;

namespace {

// Feeds status words straight to MapStatusWord of four card drivers and compares each answer with
// the PKCS#11 return value expected for it. A row holds one word and two expectations, the first
// checked on three drivers and the second on the TBC80 alone. No card exchange is involved: the
// scripted reader only serves the constructors, and the test ends by checking that nothing was
// sent to it.
TEST(CardStatusMaps, FourDriversOneTable) {
  struct Row {
    uint16_t sw;
    CK_RV cardOs;  // also eGate and Cryptoflex
    // Masking with F0FF explains the rows where the columns differ: 9104 becomes 9004, a wrong
    // PIN, and 9100 becomes 9000, success, while 9F08 becomes 9008 and stays an error.
    CK_RV tbc80;
  };
  const Row rows[] = {
      {0x9000, CKR_OK, CKR_OK},
      {0x6100, CKR_OK, CKR_OK},
      {0x6140, CKR_OK, CKR_OK},
      {0x9F00, CKR_OK, CKR_OK},  // 9F00 & F0FF is 9000
      {0x9F08, CKR_OK, CKR_DEVICE_ERROR},
      {0x6C00, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
      {0x9100, CKR_DEVICE_ERROR, CKR_OK},
      {0x9004, CKR_DEVICE_ERROR, CKR_PIN_INCORRECT},
      {0x9104, CKR_DEVICE_ERROR, CKR_PIN_INCORRECT},
      {0x6981, CKR_X_FILE_INCOMPATIBLE, CKR_X_FILE_INCOMPATIBLE},
      {0x6982, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
      {0x6983, CKR_PIN_LOCKED, CKR_PIN_LOCKED},
      {0x63C1, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
      {0x6A82, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
      {0x6A84, CKR_DEVICE_MEMORY, CKR_DEVICE_MEMORY},
      {0x9210, CKR_DEVICE_MEMORY, CKR_DEVICE_MEMORY},
      {0x9240, CKR_DEVICE_MEMORY, CKR_DEVICE_MEMORY},
      {0x9402, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
      {0x9804, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
      {0x9840, CKR_PIN_LOCKED, CKR_PIN_LOCKED},
      {0x9850, CKR_DEVICE_MEMORY, CKR_DEVICE_MEMORY},
      {0x9880, CKR_PIN_LOCKED, CKR_PIN_LOCKED},
      {0x6700, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
      {0x6B00, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
      {0x6D00, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
      {0x6E00, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
      {0x6F00, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
      {0x6282, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
  };
  CScriptedReader reader;
  // The four drivers get the same ATR, so a difference between the columns can come only from the
  // driver class.
  const std::vector<uint8_t> atr = CScriptedReader::Bytes("3B951840FF6201020304");
  CCardSiemens cardOs(&reader, atr.data(), atr.size());
  CCardEgate egate(&reader, atr.data(), atr.size());
  CCardCryptoflex cryptoflex(&reader, atr.data(), atr.size());
  CCardBull tbc80(&reader, atr.data(), atr.size());
  for (const Row& r : rows) {
    // EXPECT lets the remaining rows run after a mismatch, and the word is printed in hex to find
    // its row.
    EXPECT_EQ(cardOs.MapStatusWord(r.sw), r.cardOs) << std::hex << r.sw;
    EXPECT_EQ(egate.MapStatusWord(r.sw), r.cardOs) << std::hex << r.sw;
    EXPECT_EQ(cryptoflex.MapStatusWord(r.sw), r.cardOs) << std::hex << r.sw;
    EXPECT_EQ(tbc80.MapStatusWord(r.sw), r.tbc80) << std::hex << r.sw;
  }
  EXPECT_TRUE(reader.sent().empty());
}

}  // namespace
