// The CardOS driver: Siemens CardOS 4.0.1, 4.2.0 and 4.3.0 cards, a member of
// the CardOS family (card_cardos_family.h). CLA 00; the key reference is
// the low byte of the key path's index; signing tries the whole block, then
// its PKCS #1 payload, then the block deciphered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/card/card_types.h"
#include "p11/card/drivers/card_cardos_family.h"

class CCardSiemens : public CCardOsFamily {
 public:
  // Version 4.0.1, or 4.2.0 / 4.3.0 by the ATR's fifth byte.
  CCardSiemens(CReader* reader, const uint8_t* atr, size_t atrLength);

  static std::unique_ptr<CCard> Create(CReader* reader, const uint8_t* atr, size_t atrLength);
  static CK_RV GetAtrList(char* buffer, size_t* size);

  CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
  CK_RV VerifyPin(PinRecord& pin) override;
  CK_RV ChangePin(PinRecord& oldPin, PinRecord& newPin) override;
  CK_RV UnlockPin(PinRecord& puk, PinRecord& newPin) override;
  CK_RV CreateKey(CardKeyRecord& key, const uint8_t access[kFileAccessCount], PinRecord& pin,
                  const CardPath& path) override;
  CK_RV ReadKey(const CardPath& path, CardKeyRecord& key) override;
  CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                DataBlob& out) override;
  CK_RV Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
             DataBlob& out) override;

  // A secret-object file: CREATE FILE, its content, LOCK.
  virtual CK_RV CreateObjectFile(uint32_t size, const DataBlob& contents,
                                 const uint8_t access[kFileAccessCount], PinRecord& pin,
                                 const CardPath& path);
  CK_RV FormatKey(const CardKeyRecord& key, uint8_t* buffer, size_t* length) override;
  virtual CK_RV GenerateKey(const CardPath& path, CardKeyRecord& key);
  CK_RV MapStatusWord(uint16_t sw) override;

  // The largest block the security operations carry: 00 and the block fit
  // one short command.
  static constexpr size_t kMaxBlock = 254;

 protected:
  // MANAGE SECURITY ENVIRONMENT with the key reference.
  CK_RV SetEnvironment(uint8_t p1, uint8_t p2, uint8_t keyReference);
  // One PERFORM SECURITY OPERATION into out (count: capacity in, bytes
  // out); *sw its status word.
  CK_RV SecurityOperation(uint8_t p1, uint8_t p2, const uint8_t* data, size_t length, DataBlob& out,
                          uint16_t* sw);
  // The answer a 61xx left waiting ("Card Siemens - <tooSmall>" when it
  // does not fit, "Card Siemens - <failure>" when it cannot be fetched).
  CK_RV FetchResult(uint16_t sw, DataBlob& out, const char* tooSmall, const char* failure);
  // The decipher form: 00 and the block under MSE 22 01 B8, the PIN
  // presented again when pin is given.
  CK_RV DecipherForm(const CardPath& key, PinRecord* pin, const DataBlob& in, DataBlob& out, uint16_t* sw);
  // GET DATA of a key component: the length the card names (6Cxx), then
  // bits (2 bytes) and the value, bounded by the bytes received.
  CK_RV ReadKeyComponent(uint8_t component, size_t minimum, uint8_t* value, size_t capacity, size_t* length,
                         uint32_t* bits, const char* askFailure, const char* illegal);
};
