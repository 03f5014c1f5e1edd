// The eGate driver: Axalto eGate cards of the Cryptoflex family. ISO
// commands carry CLA C0, the proprietary ones F0; RSA numbers travel least
// significant byte first. Files are selected one identifier at a time; keys
// live as records in the private key file 0012 and the public key file 1012
// of a directory. The Cryptoflex and TBC80 drivers build on its command set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/card/card.h"

class CCardEgate : public CCard {
 public:
  CCardEgate(CReader* reader, const uint8_t* atr, size_t atrLength);

  static std::unique_ptr<CCard> Create(CReader* reader, const uint8_t* atr, size_t atrLength);
  static CK_RV GetAtrList(char* buffer, size_t* size);

  CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
  CK_RV SelectAid(const uint8_t* aid, size_t length) override;
  CK_RV Select(const CardPath& path) override;
  CK_RV VerifyPin(PinRecord& pin) override;
  // LOGOUT ALL (F0 22 07 00): every PIN and key presented is forgotten.
  CK_RV LogoutAll() override;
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
  CK_RV GetKeyFileSize(uint32_t keyLength, uint32_t* privateSize, uint32_t* publicSize) override;

  // The stored application path, one identifier at a time; no size update.
  virtual CK_RV SelectApplication();
  virtual CK_RV SelectFid(uint16_t fid);
  // Into the selected file, bounded by its size.
  virtual CK_RV UpdateBinary(uint32_t offset, const uint8_t* data, size_t length);
  virtual CK_RV DeleteByPath(const CardPath& path);
  virtual CK_RV DeleteTree(const CardPath& path);
  // The record of the key number in the public key file next to path.
  virtual CK_RV ReadPublicKey(const CardPath& path, CardKeyRecord& key);
  // The number of records in the public key file next to path (the next
  // key number) and where the next record starts.
  virtual CK_RV FindKeySlot(const CardPath& path, uint32_t* offset, uint32_t* count);
  virtual CK_RV GenerateKeyPair(CardKeyRecord& key, const uint8_t access[kFileAccessCount], PinRecord& pin,
                                const CardPath& path);
  // The 16-byte CREATE FILE header; *length: capacity in, 16 out.
  virtual CK_RV FormatHeader(uint8_t kind, uint16_t fid, uint32_t size,
                             const uint8_t access[kFileAccessCount], uint8_t* buffer, size_t* length);
  // Condition bytes 7 to 10 and key-number bytes 13 to 15 of the header.
  virtual void FormatAccess(uint8_t kind, const uint8_t access[kFileAccessCount], uint8_t conditions[4],
                            uint8_t keyNumbers[3]);
  // One access byte ORed into a condition byte and its key-number byte as
  // the high or the low nibble. Access bytes without a condition of their
  // own give "never".
  virtual void MapAccessNibble(uint8_t access, bool high, uint8_t* condition, uint8_t* keyNumber);
  // *length: capacity in, the record's length out.
  virtual CK_RV FormatPrivateKey(const CardKeyRecord& key, uint8_t keyNumber, uint8_t* buffer,
                                 size_t* length);
  virtual CK_RV FormatPublicKey(const CardKeyRecord& key, uint8_t keyNumber, uint8_t* buffer, size_t* length);
  virtual CK_RV MapStatusWord(uint16_t sw);
  // GET CHALLENGE in pieces of at most 8 bytes.
  virtual CK_RV GetChallenge(uint8_t* out, size_t length);

  uint8_t cla() const { return cla_; }
  uint8_t readChunk() const { return readChunk_; }
  uint8_t writeChunk() const { return writeChunk_; }

  // Bounds of a directory walk: entries listed per directory, depth.
  static constexpr int kMaxListing = 256;
  static constexpr int kMaxTreeDepth = 8;

 protected:
  // A member of the family: its type, class byte, chunk limits and names.
  CCardEgate(CReader* reader, uint32_t type, uint8_t cla, const char* model, uint8_t readLimit,
             uint8_t writeLimit, const char* who, const char* mechanismWho);

  // One APDU with the class byte given; the status word mapped.
  CK_RV Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc,
                uint8_t* response, size_t* responseLength, uint16_t* sw, uint32_t timeout);
  // The identifiers of a path in turn; sizeFromAnswer: the answers set the
  // selected-file size.
  CK_RV SelectWalk(const uint8_t* path, size_t length, bool sizeFromAnswer);
  // SELECT of one identifier; last: the walk's final one.
  virtual CK_RV SelectIdentifier(const uint8_t fid[2], bool last, bool sizeFromAnswer);
  // READ BINARY's P1 P2 for a byte offset; false when the card cannot
  // address it.
  virtual bool ReadOffset(uint64_t offset, uint8_t* p1, uint8_t* p2) const;
  // The chunked read of the selected file (amount, TLV rule).
  CK_RV ReadSelected(const CardPath& path, DataBlob& data, uint32_t tlvCount);
  CK_RV PresentPinIfAny(PinRecord& pin, const char* failure);
  // Two PIN values joined for one command, then wiped.
  CK_RV PinPairCommand(uint8_t cla, uint8_t ins, uint8_t reference, const PinRecord& a, const PinRecord& b);
  // The card's RSA operation on the selected key (INTERNAL AUTHENTICATE).
  CK_RV ComputeRsa(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                   DataBlob& out);
  CK_RV DeleteTreeAt(const CardPath& path, int depth);
  // The parent of path selected (when it has one); fid: the last identifier.
  CK_RV SelectParent(const CardPath& path, uint16_t* fid, const char* failure);
  // A CREATE FILE of the header; the new file is the selected one.
  CK_RV CreateWithHeader(uint8_t kind, uint16_t fid, uint32_t size, const uint8_t access[kFileAccessCount],
                         uint8_t p1);
  // The whole public key file next to path into out.
  CK_RV ReadPublicKeyFile(const CardPath& path, CBuffer& out);
  // Where the modulus of a public key record is; the walk of the file.
  static bool NextRecord(const uint8_t* data, size_t length, size_t* at, size_t* recordLength);

  uint8_t cla_ = 0xC0;
  uint8_t readChunk_ = 255;
  uint8_t writeChunk_ = 192;
  bool deletingAll_ = false;
  const char* who_ = "Card Egate";
  const char* mechanismWho_ = "Card Egate";
};
