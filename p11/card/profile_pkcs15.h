// The PKCS #15 profile: a card application found through EF(DIR) with
// EF(ODF), EF(TokenInfo) and the directory files. Their bytes are kept in
// an append-only store and decoded in place into one table per object
// class; the tables fill lazily (the AODF at Initialize, every other class
// at its first listing). CProfileIso7816 is the same layout under the
// ISO/IEC 7816-15 identifier.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p11/card/der_pkcs15.h"
#include "p11/card/profile.h"

class CPkcs15FreeSpace;

constexpr size_t kPkcs15TableRows = 128;
constexpr size_t kPkcs15FileCapacity = 16384;
constexpr size_t kPkcs15Classes = 9;

template <typename Record>
struct Pkcs15Row {
  Record record;
  int32_t odfPosition = -1;  // the EF(ODF) entry whose file holds the object; -1 unused
  DerValue raw;              // the entry's bytes as read; empty once the profile changed it
};

// The access word of an entry's flags (keys: with their access and usage).
uint32_t Pkcs15ObjectAccess(const Pkcs15CommonObjectAttributes& common);
uint32_t Pkcs15KeyAccess(const Pkcs15CommonKeyAttributes& key);
CardPath Pkcs15Reference(const Pkcs15Path& path);

template <typename Record>
using Pkcs15Table = std::array<Pkcs15Row<Record>, kPkcs15TableRows>;

class CProfilePkcs15 : public CProfile {
 public:
  CProfilePkcs15(CCard* card, CCache* cache, const uint8_t* applicationTemplate = nullptr,
                 size_t templateLength = 0);
  ~CProfilePkcs15() override;

  CK_RV Initialize() override;
  CK_RV GetTokenLabel(uint8_t pinBit, CK_UTF8CHAR* field, size_t size) override;
  CK_RV ReadSerialNumber(char* text, size_t* length) override;
  CK_RV SetSerialNumber(const char* text, size_t length, PinRecord& pin) override;
  CK_RV SetTokenLabel(const char* text, size_t length, PinRecord& pin) override;
  uint8_t GetUpdateCount() override;
  void IncrementUpdateCount(PinRecord& pin) override;
  uint32_t GetPinCount() override;
  CK_RV GetPinInfo(uint8_t pinBit, PinInfo* info) override;
  CK_RV GetPinReference(uint8_t pinBit, uint8_t* reference) override;
  CK_RV SetPinChangeTime(uint8_t pinBit) override;

  CK_RV ListPrivateKeys(ProfileObjectEntry& entry, PinRecord& pin) override;
  CK_RV ListPublicKeys(ProfileObjectEntry& entry) override;
  CK_RV ListSecretKeys(ProfileObjectEntry& entry) override;
  CK_RV ListCertificates(ProfileObjectEntry& entry) override;
  CK_RV ListDataObjects(ProfileObjectEntry& entry) override;

  CK_RV CreatePrivateKey(uint32_t keyType, const DataBlob& label, const DataBlob& id, CardKeyRecord& key,
                         uint32_t access, PinRecord& pin, CardPath& reference) override;
  CK_RV CreatePublicKey(uint32_t keyType, const DataBlob& label, const DataBlob& id, CardKeyRecord& key,
                        uint32_t access, PinRecord& pin, CardPath& reference) override;
  CK_RV CreateCertificate(uint32_t certificateType, const DataBlob& label, const DataBlob& id,
                          const DataBlob& value, uint32_t access, PinRecord& pin, CardPath& reference) override;
  CK_RV CreateDataObject(uint32_t type, const DataBlob& label, const DataBlob& application,
                         const DataBlob& objectId, const DataBlob& value, uint32_t access, PinRecord& pin,
                         CardPath& reference) override;
  CK_RV DestroyPrivateKey(const CardPath& reference, PinRecord& pin) override;
  CK_RV DestroyCertificate(const CardPath& reference, PinRecord& pin) override;
  CK_RV DestroyDataObject(const CardPath& reference, PinRecord& pin) override;
  CK_RV SetObjectValue(CardPath& reference, const DataBlob& value, PinRecord& pin) override;
  CK_RV SetObjectLabel(CardPath& reference, const DataBlob& label, PinRecord& pin) override;
  CK_RV SetObjectId(CardPath& reference, const DataBlob& id, PinRecord& pin) override;
  CK_RV GenerateKeyPair(const DataBlob& id, const DataBlob& label, uint32_t publicAccess,
                        uint32_t privateAccess, PinRecord& pin, CardKeyRecord& key, CardPath& publicReference,
                        CardPath& privateReference) override;

  // The flag bytes of a new entry: CommonObjectFlags, KeyAccessFlags and
  // KeyUsageFlags (one or two bytes; private keys keep 0x74 of the first,
  // public keys 0x8B).
  // Empties the certificate and data-object files, gives every area of the
  // PIN back whole (zeroed) and reloads the profile.
  CK_RV Reset(PinRecord& pin) override;

  static uint8_t ObjectFlags(uint32_t access);
  static uint8_t KeyAccessFlags(uint32_t access);
  static size_t KeyUsageFlags(uint32_t access, bool privateKey, uint8_t usage[2]);

  // The TokenInfo serialNumber as text: count-prefixed BCD digits when the
  // bytes are of that form, else upper-case hex. NUL-terminated.
  static CK_RV SerialToText(const uint8_t* bytes, size_t length, char* text, size_t capacity,
                            size_t* textLength);

  // Paths as Initialize joined them (for tests and the writing side).
  const CBuffer& odfPath() const { return odfPath_; }
  const CBuffer& tokenInfoPath() const { return tokenInfoPath_; }
  const CBuffer& unusedSpacePath() const { return unusedSpacePath_; }

 protected:
  // Reads and decodes the directory files of the classes in the mask (bit
  // 31 - class) that are not loaded yet.
  CK_RV LoadDirectoryFiles(uint32_t mask, PinRecord* pin);
  const Pkcs15AuthObject* FindPinObject(uint8_t pinBit, CK_RV* rv) const;
  CK_RV AuthIdToPinBit(const DerValue& authId, uint8_t* pinBit, const DerValue& rules) const;
  int FindPrivateKeyById(const DerValue& id) const;
  CK_RV WriteTokenInfo(const DerValue* label, const DerValue* serial, PinRecord& pin);
  // Bytes that stay where they are while the profile lives.
  const uint8_t* Keep(const uint8_t* bytes, size_t length);
  void ClearTables();
  // Reads EF(ODF) and the AODF (through the cache) and initialises.
  CK_RV Load();
  // The EF(ODF) entry whose file receives a new entry of the class for
  // the PIN, among the entries after `after` (-1: all).
  CK_RV FindDirectoryFile(uint32_t objectClass, uint8_t pinBit, int32_t after, int32_t* position);
  // Rewrites one directory file from its table.
  CK_RV WriteDirectoryFile(int32_t position, PinRecord& pin);
  // Free space: EF(UnusedSpace) is read from the card itself, changed and
  // written back by each call.
  CK_RV AllocateArea(uint32_t access, const DerValue& authId, PinRecord& pin, CardPath& reference);
  CK_RV ReleaseArea(uint32_t access, const DerValue& authId, const CardPath& reference, PinRecord& pin);
  CK_RV ReallocateArea(uint32_t length, uint32_t access, const DerValue& authId, PinRecord& pin,
                       CardPath& reference);
  // The directory files of the classes in the mask, read again from the
  // card before they are rewritten.
  CK_RV RefreshDirectoryFiles(uint32_t mask, PinRecord& pin);
  // The serial-number object's application name.
  virtual const char* SerialObjectApplication() const { return "PKCS #15"; }

  Pkcs15Table<Pkcs15PrivateKey>& privateKeys() { return *privateKeys_; }
  Pkcs15Table<Pkcs15Certificate>& certificates(uint32_t objectClass);

  CBuffer odfPath_;
  CBuffer tokenInfoPath_;
  CBuffer unusedSpacePath_;
  bool hasTokenLabel_ = false;
  std::string tokenLabel_;
  std::unique_ptr<Pkcs15Odf> odf_;
  std::unique_ptr<Pkcs15Table<Pkcs15PrivateKey>> privateKeys_;
  std::unique_ptr<Pkcs15Table<Pkcs15PublicKey>> publicKeys_;
  std::unique_ptr<Pkcs15Table<Pkcs15PublicKey>> trustedPublicKeys_;
  std::unique_ptr<Pkcs15Table<Pkcs15SecretKey>> secretKeys_;
  std::unique_ptr<Pkcs15Table<Pkcs15Certificate>> certificates_;
  std::unique_ptr<Pkcs15Table<Pkcs15Certificate>> trustedCertificates_;
  std::unique_ptr<Pkcs15Table<Pkcs15Certificate>> usefulCertificates_;
  std::unique_ptr<Pkcs15Table<Pkcs15DataObject>> dataObjects_;
  std::unique_ptr<Pkcs15Table<Pkcs15AuthObject>> authObjects_;
  uint32_t loaded_ = 0;
  std::vector<std::unique_ptr<uint8_t[]>> store_;
  // PIN change times set in this session, by AODF row.
  std::array<std::string, kPkcs15TableRows> pinChangeTimes_;

 private:
  CK_RV ReadUnusedSpace(CPkcs15FreeSpace& list, std::vector<uint8_t>& bytes);
  CK_RV WriteUnusedSpace(CPkcs15FreeSpace& list, PinRecord& pin);
  // Overwrites the whole file with zero bytes; its size when it is found.
  CK_RV ZeroFile(const CardPath& path, PinRecord& pin, uint32_t* size);
  CK_RV ResetFreeSpace(PinRecord& pin, CK_RV zeroing);
  // A new entry's common and key attributes, their bytes kept.
  void FillCommon(Pkcs15CommonObjectAttributes& common, const DataBlob& label, uint32_t access,
                  const DerValue& authId);
  void FillKey(Pkcs15CommonKeyAttributes& key, const DataBlob& id, uint32_t access, bool privateKey);
  // The first live key, certificate or (labels only) data row at the
  // reference takes the new label or ID.
  CK_RV SetField(bool label, CardPath& reference, const DataBlob& bytes, PinRecord& pin);
  template <typename Visit>
  bool VisitTable(uint32_t objectClass, Visit&& visit);
  template <typename Record>
  void DecodeInto(Pkcs15Table<Record>& table, DerResult (*decode)(Record*, const uint8_t*, size_t),
                  const uint8_t* data, size_t length, int32_t position, const char* failure);
  CK_RV KeyEntry(const Pkcs15CommonObjectAttributes& common, const Pkcs15CommonKeyAttributes& key,
                 const Pkcs15ObjectValue& value, bool withConsent, ProfileObjectEntry& entry,
                 uint8_t* pinBit);
  CK_RV CertificateEntry(uint32_t phase, size_t row, ProfileObjectEntry& entry);
  int FindCertificateById(const DerValue& id) const;
};

class CProfileIso7816 : public CProfilePkcs15 {
 public:
  CProfileIso7816(CCard* card, CCache* cache, const uint8_t* applicationTemplate = nullptr,
                  size_t templateLength = 0);

 protected:
  const char* SerialObjectApplication() const override { return "ISO/IEC 7816-15"; }
};
