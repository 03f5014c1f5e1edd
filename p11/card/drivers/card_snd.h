// The SND driver: Oberthur CosmopolIC cards. It reads and writes existing
// files, presents, changes and unblocks PINs with a cache of their try
// counters, and has the card compute raw RSA of 1024 or 2048 bits (the
// longer blocks in two chained parts). The card's own private-key directory
// is replaced, when read, by a PKCS #15 one carrying the card's two key
// identifiers. No PIN is kept after a verification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"
#include "p11/card/card.h"

class CCardSND : public CCard {
 public:
  explicit CCardSND(CReader* reader);

  static std::unique_ptr<CCard> Create(CReader* reader, const uint8_t* atr, size_t atrLength);

  CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
  CK_RV SelectAid(const uint8_t* aid, size_t length) override;
  CK_RV Select(const CardPath& path) override;
  uint32_t GetPinTriesLeft(const PinRecord& pin) override;
  CK_RV VerifyPin(PinRecord& pin) override;
  CK_RV ChangePin(PinRecord& oldPin, PinRecord& newPin) override;
  CK_RV UnlockPin(PinRecord& puk, PinRecord& newPin) override;
  CK_RV Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) override;
  CK_RV ReadKey(const CardPath& path, CardKeyRecord& key) override;
  CK_RV Write(const CardPath& path, const DataBlob& data, PinRecord& pin) override;
  CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                DataBlob& out) override;
  CK_RV Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
             DataBlob& out) override;

  // The cached count of the record's card PIN reference (1 to 3; others
  // are not cached). 0xFF: unknown.
  virtual void SetPinTriesLeft(const PinRecord& pin, uint8_t count);
  // Into the selected file at a byte offset, bounded by its size.
  virtual CK_RV UpdateBinary(uint32_t offset, const uint8_t* data, size_t length);
  virtual CK_RV GetChallenge(uint8_t* out, size_t length);
  virtual CK_RV MapStatusWord(uint16_t sw);

  // The private-key directory read in place of a 164-byte file 4401 (the
  // identifiers at offsets 30 and 116 stand as 11.. and 22..).
  static constexpr size_t kDirectorySize = 159;
  static constexpr size_t kCardDirectorySize = 164;
  static const uint8_t kDirectory[kDirectorySize];

  const CBuffer& aid() const { return aid_; }
  uint8_t readChunk() const { return readChunk_; }
  uint8_t writeChunk() const { return writeChunk_; }
  uint8_t triesLeft(size_t reference) const {
    return reference >= 1 && reference <= 3 ? tries_[reference - 1] : 0xFF;
  }

 protected:
  // One APDU; the status word mapped.
  CK_RV Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc,
                uint8_t* response, size_t* responseLength, uint16_t* sw);
  CK_RV SelectCommand(uint8_t p1, const uint8_t* data, size_t lc);
  // Two PIN records in one buffer, wiped when it goes.
  static CK_RV Join(const PinRecord& first, const PinRecord& second, CBuffer& both);

  CBuffer aid_;
  uint8_t readChunk_ = 252;
  uint8_t writeChunk_ = 192;
  uint8_t tries_[3] = {0xFF, 0xFF, 0xFF};
};
