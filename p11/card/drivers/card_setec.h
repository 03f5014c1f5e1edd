// The SetCOS drivers: Setec SetCOS cards of the generations 3.4, 4.3, 4.4
// and 5.0, members of the CardOS family (card_cardos_family.h).
// CCardSetec is the generic member; the 3.4, 4.3 and 5.0 classes only fix
// the type code, class byte and default version, while CCardSetec44 has
// its own file, key and access operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"
#include "p11/card/drivers/card_cardos_family.h"

class CCardSetec : public CCardOsFamily {
 public:
  // Version, type code and class byte from the ATR.
  CCardSetec(CReader* reader, const uint8_t* atr, size_t atrLength);

  // The version class the ATR names, or null for a version outside the
  // four generations.
  static std::unique_ptr<CCard> Create(CReader* reader, const uint8_t* atr, size_t atrLength);
  // The generic class whatever the version ([ATR] entries).
  static std::unique_ptr<CCard> CreateGeneric(CReader* reader, const uint8_t* atr, size_t atrLength);
  static CK_RV GetAtrList(char* buffer, size_t* size);
  // The version the ATR carries: major, and minor * 10 + patch; 0.0 when
  // it has none.
  static void VersionFromAtr(const uint8_t* atr, size_t atrLength, uint8_t* major, uint8_t* minor);

  CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
  uint32_t GetPinTriesLeft(const PinRecord& pin) override;
  CK_RV VerifyPin(PinRecord& pin) override;
  CK_RV ChangePin(PinRecord& oldPin, PinRecord& newPin) override;
  CK_RV UnlockPin(PinRecord& puk, PinRecord& newPin) override;
  CK_RV CreateSec(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                  PinRecord& so, const CardPath& path, const char* puk) override;
  CK_RV CreateKey(CardKeyRecord& key, const uint8_t access[kFileAccessCount], PinRecord& pin,
                  const CardPath& path) override;
  CK_RV ReadKey(const CardPath& path, CardKeyRecord& key) override;
  CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                DataBlob& out) override;
  CK_RV Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
             DataBlob& out) override;

  // MANAGE SECURITY ENVIRONMENT for signing with the algorithm reference,
  // then PERFORM SECURITY OPERATION COMPUTE DIGITAL SIGNATURE of the input.
  CK_RV ComputeSignature(const CardPath& key, PinRecord& pin, const DataBlob& in, DataBlob& out,
                         uint8_t algorithm);
  // The tries cache of the PIN references 01, 02, 81 and 82.
  virtual void StorePinTries(const PinRecord& pin, uint32_t count);
  // What a VERIFY or CHANGE REFERENCE DATA answer says of the PIN's tries;
  // the command's result, or CKR_PIN_INVALID for a badly formed PIN.
  CK_RV PinTriedAnswer(const PinRecord& pin, uint16_t sw, CK_RV rv);
  CK_RV FormatKey(const CardKeyRecord& key, uint8_t* buffer, size_t* length) override;
  virtual CK_RV GenerateKey(const CardPath& path, CardKeyRecord& key);
  // taken: the card answered that a file stands at the path already.
  virtual CK_RV CreateFileFromHeader(const CardPath& path, const uint8_t* header, size_t length, bool* taken);
  CK_RV KeyRefused(CK_RV rv, bool fileTaken);
  // *length: the bytes of the plain value out (at most capacity).
  virtual CK_RV ReadKeyComponent(uint8_t component, uint8_t* buffer, size_t* length, size_t capacity);
  CK_RV MapStatusWord(uint16_t sw) override;
  // SetCOS 4.4 only.
  virtual CK_RV AppendAccessRule(uint8_t operation, uint8_t access, uint8_t* buffer, size_t* length,
                                 size_t capacity);

 protected:
  // A version class: the generic construction, then its own type, class
  // byte and, when the ATR gave no version, its default version.
  CCardSetec(CReader* reader, const uint8_t* atr, size_t atrLength, uint32_t type, uint8_t cla,
             uint8_t defaultMajor, uint8_t defaultMinor);

  // An answer SetCOS names with 6Cxx is fetched too; SetCOS 3.4 answers
  // with a header.
  CardSelectForm SelectForm() const override;
  // The P2 of the PIN commands: the reference, with bit 80 for a local PIN
  // on SetCOS 4.4.
  uint8_t PinReference(const PinRecord& pin) const;
  // Officer secrets written into PIN and key file placeholders.
  CK_RV FillSecPlaceholders(uint16_t fid, uint8_t* contents, size_t length, const PinRecord& so,
                            const char* puk, uint8_t* kind);
  // The parent selected and the contents copied with their placeholders
  // filled; *size 0 becomes the contents' length.
  CK_RV PrepareSec(uint32_t* size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                   const PinRecord& so, const CardPath& path, const char* puk, CBuffer& filled, uint16_t* fid,
                   uint8_t* kind);

  uint8_t tries_[4] = {0xFF, 0xFF, 0xFF, 0xFF};
};

class CCardSetec34 : public CCardSetec {
 public:
  CCardSetec34(CReader* reader, const uint8_t* atr, size_t atrLength);
  static std::unique_ptr<CCard> Make(CReader* reader, const uint8_t* atr, size_t atrLength);
};

class CCardSetec43 : public CCardSetec {
 public:
  CCardSetec43(CReader* reader, const uint8_t* atr, size_t atrLength);
  static std::unique_ptr<CCard> Make(CReader* reader, const uint8_t* atr, size_t atrLength);
};

class CCardSetec50 : public CCardSetec {
 public:
  CCardSetec50(CReader* reader, const uint8_t* atr, size_t atrLength);
  static std::unique_ptr<CCard> Make(CReader* reader, const uint8_t* atr, size_t atrLength);
};

class CCardSetec44 : public CCardSetec {
 public:
  CCardSetec44(CReader* reader, const uint8_t* atr, size_t atrLength);
  static std::unique_ptr<CCard> Make(CReader* reader, const uint8_t* atr, size_t atrLength);

  CK_RV CreateEF(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                 PinRecord& so, const CardPath& path) override;
  CK_RV CreateSec(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                  PinRecord& so, const CardPath& path, const char* puk) override;
  CK_RV DeleteTree(const CardPath& path) override;
  CK_RV FormatHeader(uint8_t kind, uint16_t fid, uint32_t size, const uint8_t access[kFileAccessCount],
                     const uint8_t* name, size_t nameLength, uint8_t* buffer, size_t* length) override;
  CK_RV FormatKey(const CardKeyRecord& key, uint8_t* buffer, size_t* length) override;
  uint8_t MapAccessCondition(uint8_t access) override;
  CK_RV WriteKeyFile(const CardPath& path, const uint8_t* body, size_t length) override;
  CK_RV GenerateKey(const CardPath& path, CardKeyRecord& key) override;
  CK_RV AppendAccessRule(uint8_t operation, uint8_t access, uint8_t* buffer, size_t* length,
                         size_t capacity) override;
};
