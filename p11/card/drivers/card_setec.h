// The SetCOS drivers: Setec SetCOS cards of the generations 3.4, 4.3, 4.4
// and 5.0. CCardSetec is the generic member; the 3.4, 4.3 and 5.0 classes
// only fix the type code, class byte and default version, while
// CCardSetec44 has its own file, key and access operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"
#include "p11/card/card.h"

class CCardSetec : public CCard {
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
  CK_RV SelectAid(const uint8_t* aid, size_t length) override;
  CK_RV Select(const CardPath& path) override;
  uint32_t GetPinTriesLeft(const PinRecord& pin) override;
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
  CK_RV Write(const CardPath& path, const DataBlob& data, PinRecord& pin) override;
  CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                DataBlob& out) override;
  CK_RV Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
             DataBlob& out) override;
  CK_RV GenerateRandom(DataBlob& out) override;

  // The tries cache of the PIN references 01, 02, 81 and 82.
  virtual void StorePinTries(const PinRecord& pin, uint32_t count);
  // What a VERIFY or CHANGE REFERENCE DATA answer says of the PIN's tries;
  // the command's result, or CKR_PIN_INVALID for a badly formed PIN.
  CK_RV PinTriedAnswer(const PinRecord& pin, uint16_t sw, CK_RV rv);
  // Into the selected file, bounded by its size.
  virtual CK_RV UpdateBinary(uint32_t offset, const uint8_t* data, size_t length);
  virtual CK_RV DeleteByPath(const CardPath& path);
  virtual CK_RV DeleteTree(const CardPath& path);
  virtual CK_RV GetChallenge(uint8_t* out, size_t length);
  // *length: the buffer's capacity in, the parameters' length out.
  virtual CK_RV FormatHeader(uint8_t kind, uint16_t fid, uint32_t size,
                             const uint8_t access[kFileAccessCount], const uint8_t* name, size_t nameLength,
                             uint8_t* buffer, size_t* length);
  virtual CK_RV FormatKey(const CardKeyRecord& key, uint8_t* buffer, size_t* length);
  virtual uint8_t* AppendKeyComponent(const uint8_t* number, size_t length, uint8_t* position, size_t room,
                                      bool computeShift);
  virtual CK_RV NormaliseNumber(bool toCard, const uint8_t* number, size_t length, uint8_t* out,
                                size_t* outLength, bool computeShift);
  virtual uint8_t MapAccessCondition(uint8_t access);
  virtual CK_RV WriteKeyFile(const CardPath& path, const uint8_t* body, size_t length);
  virtual CK_RV GenerateKey(const CardPath& path, CardKeyRecord& key);
  virtual CK_RV CreateFileFromHeader(const CardPath& path, const uint8_t* header, size_t length);
  // *length: the bytes of the plain value out (at most capacity).
  virtual CK_RV ReadKeyComponent(uint8_t component, uint8_t* buffer, size_t* length, size_t capacity);
  virtual CK_RV MapStatusWord(uint16_t sw);
  // SetCOS 4.4 only.
  virtual CK_RV AppendAccessRule(uint8_t operation, uint8_t access, uint8_t* buffer, size_t* length,
                                 size_t capacity);

  uint8_t cla() const { return cla_; }
  uint8_t readChunk() const { return readChunk_; }
  uint8_t writeChunk() const { return writeChunk_; }

  // A directory listing deeper than this is refused.
  static constexpr int kMaxTreeDepth = 8;

 protected:
  // A version class: the generic construction, then its own type, class
  // byte and, when the ATR gave no version, its default version.
  CCardSetec(CReader* reader, const uint8_t* atr, size_t atrLength, uint32_t type, uint8_t cla,
             uint8_t defaultMajor, uint8_t defaultMinor);

  // The P2 of the PIN commands: the reference, with bit 80 for a local PIN
  // on SetCOS 4.4.
  uint8_t PinReference(const PinRecord& pin) const;
  // SELECT answers with data, or 61xx / 9Fxx / 6Cxx for GET RESPONSE.
  CK_RV SelectCommand(uint8_t p1, const uint8_t* data, size_t lc);
  // One APDU with the driver's class byte; the status word mapped.
  CK_RV Command(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc, uint8_t* response,
                size_t* responseLength, uint16_t* sw, uint32_t timeout);
  // The parent of path selected; fid: its last identifier.
  CK_RV SelectParent(const CardPath& path, size_t minimum, CardPath* parent, uint16_t* fid);
  // Officer secrets written into PIN and key file placeholders.
  CK_RV FillSecPlaceholders(uint16_t fid, uint8_t* contents, size_t length, const PinRecord& so,
                            const char* puk, uint8_t* kind);
  CK_RV PresentPinIfAny(PinRecord& pin, const char* failure);
  // The parent selected and the contents copied with their placeholders
  // filled; *size 0 becomes the contents' length.
  CK_RV PrepareSec(uint32_t* size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                   const PinRecord& so, const CardPath& path, const char* puk, CBuffer& filled, uint16_t* fid,
                   uint8_t* kind);
  // FormatHeader and CREATE FILE; the new file is the selected one.
  CK_RV CreateWithParameters(uint8_t kind, uint16_t fid, uint32_t size,
                             const uint8_t access[kFileAccessCount], const uint8_t* name, size_t nameLength);
  // CREATE FILE of an elementary file and its content; for files of "all"
  // the room left in the parent less reserve.
  CK_RV CreateElementary(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                         const CardPath& path, uint32_t reserve, uint16_t* fid);

  uint8_t cla_ = 0x00;
  uint8_t readChunk_ = 255;
  uint8_t writeChunk_ = 192;
  CBuffer aid_;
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
