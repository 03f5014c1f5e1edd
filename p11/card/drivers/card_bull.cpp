#include "p11/card/drivers/card_bull.h"

#include "common/base/trace.h"
#include "p11/card/card_drivers.h"
#include "p11/card/drivers/card_common.h"
#include "p11/card/drivers/card_status_maps.h"
#include "p11/card/iso7816.h"
#include "p11/card/status_words.h"

namespace {

// The fixed length of a SELECT answer.
constexpr uint8_t kSelectAnswer = 12;
// One short command carries the block.
constexpr size_t kMaxBlock = 255;

// A header answer of more than 4 bytes gives the size in 4-byte words,
// without the file's 8-byte header.
bool WordFileSize(const uint8_t* answer, size_t length, uint32_t* size) {
  if (length <= 4) return false;
  *size = ((static_cast<uint32_t>(answer[2]) << 8) | answer[3]) * 4 + 8;
  return true;
}

}  // namespace

CCardBull::CCardBull(CReader* reader, const uint8_t*, size_t)
    : CCardCryptoflex(reader, kCardTypeTbc80, 0xBC, "TBC80", "Card Bull", "CardBull") {
  manufacturer_ = "Bull";
  readChunk_ = CardChunk(reader, 252, 4);
  writeChunk_ = CardChunk(reader, 192, 4);
}

std::unique_ptr<CCard> CCardBull::Create(CReader* reader, const uint8_t* atr, size_t atrLength) {
  return std::make_unique<CCardBull>(reader, atr, atrLength);
}

CK_RV CCardBull::GetAtrList(char* buffer, size_t* size) {
  return CardGetAtrList(CardFamilyId::kTbc80, buffer, size);
}

CK_RV CCardBull::MapStatusWord(uint16_t sw) { return MapStatusWordWith(kTbc80StatusMap, sw); }

CK_RV CCardBull::SelectIdentifier(const uint8_t fid[2], bool last, bool sizeFromAnswer) {
  // The application walk (no size update) is the eGate's: GET RESPONSE only
  // when the card says an answer waits.
  if (!sizeFromAnswer) return CCardEgate::SelectIdentifier(fid, last, false);
  const CardSelectForm form{.cla = cla_,
                            .responseCla = cla_,
                            .fetch = last ? CardFetch::kAlways : CardFetch::kNever,
                            .fetchLength = kSelectAnswer,
                            .judgeFirst = true,
                            .fileSize = &WordFileSize};
  return CardSelect(*this, form, 0x00, 0x00, fid, 2, &selectedFileSize_);
}

bool CCardBull::ReadOffset(uint64_t offset, uint8_t* p1, uint8_t* p2) const {
  // Only whole words can be addressed, and P1 bit 8 would name a short file
  // identifier.
  if (offset % 4 != 0 || offset / 4 > 0x7FFF) return false;
  *p1 = static_cast<uint8_t>(offset / 1024);
  *p2 = static_cast<uint8_t>(offset / 4);
  return true;
}

CK_RV CCardBull::VerifyPin(PinRecord& pin) {
  if (pin.pinBit == kPinBitSo) return CKR_FUNCTION_NOT_SUPPORTED;
  if (!pin.HasPin()) return CKR_OK;
  return Command(cla_, kInsVerify, 0x00, 0x00, pin.pin, pin.length, nullptr, nullptr, nullptr, kApduTimeout);
}

CK_RV CCardBull::ChangePin(PinRecord& oldPin, PinRecord& newPin) {
  // A wrong old PIN ends it at the VERIFY.
  const CK_RV rv = PresentPin(oldPin);
  if (rv != CKR_OK) return rv;
  return PinPairCommand(cla_, kInsChangeReferenceData, 0x00, oldPin, newPin);
}

CK_RV CCardBull::Decrypt(CK_MECHANISM_TYPE, const CardPath& key, PinRecord& pin, const DataBlob& in,
                         DataBlob& out) {
  // Never an empty block, and never one cut to fit a short command.
  if (in.count == 0 || in.count > kMaxBlock) return CKR_DATA_LEN_RANGE;
  return CardGpkKeyOperation(*this, "Card Bull", key, pin, in, out,
                             [&](uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                                 size_t lc, uint8_t* response, size_t* length) {
                               return Command(cla, ins, p1, p2, data, lc, response, length, nullptr,
                                              kApduTimeout);
                             });
}

CK_RV CCardBull::Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                      DataBlob& out) {
  return Decrypt(mechanism, key, pin, in, out);
}
