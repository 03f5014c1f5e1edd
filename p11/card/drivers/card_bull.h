// The TBC80 driver: Bull TBC80 cards read and write existing files, present
// and change PINs and compute with their RSA keys; they create, delete and
// generate nothing. ISO commands carry CLA BC, READ BINARY counts its offset
// in 4-byte words, SELECT answers give the size in words, and the private-key
// commands are the CLA BA commands of the GPK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "p11/card/drivers/card_cryptoflex.h"

class CCardBull : public CCardCryptoflex {
 public:
  CCardBull(CReader* reader, const uint8_t* atr, size_t atrLength);

  static std::unique_ptr<CCard> Create(CReader* reader, const uint8_t* atr, size_t atrLength);
  static CK_RV GetAtrList(char* buffer, size_t* size);

  CK_RV VerifyPin(PinRecord& pin) override;
  // The Cryptoflex family's LOGOUT ALL is not a command of this card.
  CK_RV LogoutAll() override { return CCard::LogoutAll(); }
  CK_RV ChangePin(PinRecord& oldPin, PinRecord& newPin) override;
  CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                DataBlob& out) override;
  CK_RV Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
             DataBlob& out) override;
  CK_RV MapStatusWord(uint16_t sw) override;

 protected:
  // After the last identifier of a Select an answer without data is fetched
  // with GET RESPONSE (Le 12) whatever the status word said.
  CK_RV SelectIdentifier(const uint8_t fid[2], bool last, bool sizeFromAnswer) override;
  // Word offsets: P1 = offset / 1024, P2 = offset / 4.
  bool ReadOffset(uint64_t offset, uint8_t* p1, uint8_t* p2) const override;
};
