// The Cryptoflex driver: Axalto Cryptoflex cards speak the eGate command set
// for reading, PINs, writing into existing files and the RSA private-key
// operation; they create, delete and generate nothing. Every PIN is the
// card's CHV 1, and INTERNAL AUTHENTICATE always uses key 0 of the selected
// key file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "p11/card/drivers/card_egate.h"

class CCardCryptoflex : public CCardEgate {
 public:
  CCardCryptoflex(CReader* reader, const uint8_t* atr, size_t atrLength);

  static std::unique_ptr<CCard> Create(CReader* reader, const uint8_t* atr, size_t atrLength);
  static CK_RV GetAtrList(char* buffer, size_t* size);

  CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
  CK_RV SelectAid(const uint8_t* aid, size_t length) override;
  CK_RV Select(const CardPath& path) override;
  CK_RV VerifyPin(PinRecord& pin) override;
  CK_RV ChangePin(PinRecord& oldPin, PinRecord& newPin) override;
  CK_RV UnlockPin(PinRecord& puk, PinRecord& newPin) override;
  CK_RV CreateDF(uint32_t size, const DataBlob& name, const uint8_t access[kFileAccessCount], PinRecord& so,
                 const CardPath& path) override;
  CK_RV CreateEF(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                 PinRecord& so, const CardPath& path) override;
  CK_RV CreateSec(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                  PinRecord& so, const CardPath& path, const char* puk) override;
  CK_RV CreateKey(CardKeyRecord& key, const uint8_t access[kFileAccessCount], PinRecord& pin,
                  const CardPath& path) override;
  CK_RV DeleteFile(const CardPath& path, PinRecord& pin) override;
  CK_RV DeleteAllFiles(PinRecord& pin) override;
  CK_RV Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) override;
  CK_RV ReadKey(const CardPath& path, CardKeyRecord& key) override;
  CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                DataBlob& out) override;
  CK_RV Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
             DataBlob& out) override;
  CK_RV GenerateRandom(DataBlob& out) override;
  CK_RV GetKeyFileSize(uint32_t keyLength, uint32_t* privateSize, uint32_t* publicSize) override;

 protected:
  // A card of the same reduced set (reading, PINs, writing, the key
  // operation): its type, class byte, model and trace words.
  CCardCryptoflex(CReader* reader, uint32_t type, uint8_t cla, const char* model, const char* who,
                  const char* mechanismWho);
};
