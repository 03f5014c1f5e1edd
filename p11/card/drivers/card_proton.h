// The Proton driver: Prisma EP cards. The card's own commands carry CLA 80;
// the PIN goes as an ISO 9564 format-2 block (also from a reader's PIN
// pad); the card computes raw RSA with 1024-bit keys, PKCS #1 padding is
// added and removed on the host. It reads and writes existing files only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"
#include "p11/card/card.h"

class CCardProton : public CCard {
 public:
  explicit CCardProton(CReader* reader);

  static std::unique_ptr<CCard> Create(CReader* reader, const uint8_t* atr, size_t atrLength);

  CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
  CK_RV SelectAid(const uint8_t* aid, size_t length) override;
  CK_RV Select(const CardPath& path) override;
  CK_RV VerifyPin(PinRecord& pin) override;
  CK_RV ChangePin(PinRecord& oldPin, PinRecord& newPin) override;
  CK_RV UnlockPin(PinRecord& puk, PinRecord& newPin) override;
  CK_RV Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) override;
  CK_RV Write(const CardPath& path, const DataBlob& data, PinRecord& pin) override;
  CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                DataBlob& out) override;
  CK_RV Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
             DataBlob& out) override;

  // Into the selected file at a byte offset, bounded by its size.
  virtual CK_RV UpdateBinary(uint32_t offset, const uint8_t* data, size_t length);
  virtual CK_RV GetChallenge(uint8_t* out, size_t length);
  virtual CK_RV MapStatusWord(uint16_t sw);

  // The 8-byte VERIFY block of a PIN the profile formatted as BCD digits
  // with F nibbles: 20 + the digit count, then the first 7 PIN bytes,
  // filled up with FF.
  static void FormatPinBlock(const PinRecord& pin, uint8_t block[8]);

  const CBuffer& aid() const { return aid_; }
  uint8_t readChunk() const { return readChunk_; }
  uint8_t writeChunk() const { return writeChunk_; }

 protected:
  // One APDU; the status word mapped.
  CK_RV Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc,
                uint8_t* response, size_t* responseLength, uint16_t* sw, uint32_t timeout);
  CK_RV SelectCommand(uint8_t p1, const uint8_t* data, size_t lc);
  // The compute command with the key's reference (the last byte of its
  // path); *sw its status word.
  CK_RV Compute(const CardPath& key, const uint8_t* data, size_t length, uint16_t* sw);

  CBuffer aid_;
  uint8_t readChunk_ = 255;
  uint8_t writeChunk_ = 192;
};
