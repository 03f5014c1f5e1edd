// The card profile: maps the handler's token operations onto one card
// application layout (where serial, label, PINs and objects live, how a PIN
// is formatted). The base class carries what every layout shares and
// answers "not implemented" for what depends on one; the factory Identify
// builds the subclass for the card's application directory. The handler
// uses a plain CProfile when none matches.
//
// A profile is used under its handler's lock only and keeps no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"
#include "p11/card/card_types.h"

class CCard;
class CCache;

// FormatPin modes.
inline constexpr int kFormatPinCurrent = 0;
inline constexpr int kFormatPinNew = 1;
inline constexpr int kFormatPinUnblock = 2;

// ParseFileSpec file types.
inline constexpr uint32_t kFileTypeNone = 0;
inline constexpr uint32_t kFileTypeEF = 1;
inline constexpr uint32_t kFileTypeDF = 2;
inline constexpr uint32_t kFileTypeSec = 3;
inline constexpr uint32_t kFileTypeKey = 4;

class CProfile {
 public:
  // The template, when given, is copied.
  CProfile(CCard* card, CCache* cache, const uint8_t* applicationTemplate = nullptr,
           size_t templateLength = 0);
  virtual ~CProfile();
  CProfile(const CProfile&) = delete;
  CProfile& operator=(const CProfile&) = delete;

  // The profile for the card's application directory, or null.
  static std::unique_ptr<CProfile> Identify(CCard* card, CCache* cache);

  virtual CK_RV Initialize();
  virtual CK_RV Personalize(PinRecord& so, const DataBlob& section);
  virtual CK_RV GetTokenLabel(uint8_t pinBit, CK_UTF8CHAR* field, size_t size);
  virtual CK_RV GetManufacturerId(CK_UTF8CHAR* field, size_t size);
  virtual CK_RV GetVersion(uint8_t* major, uint8_t* minor);
  virtual uint32_t GetType();
  virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
  virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
  // Blank filled field.
  virtual CK_RV GetSerialNumber(CK_UTF8CHAR* field, size_t size);
  // At most 32 characters, trailing blanks dropped; no NUL.
  virtual CK_RV ReadSerialNumber(char* text, size_t* length);
  virtual CK_RV SetSerialNumber(const char* text, size_t length, PinRecord& pin);
  virtual CK_RV SetTokenLabel(const char* text, size_t length, PinRecord& pin);
  virtual uint8_t GetUpdateCount();
  virtual void IncrementUpdateCount(PinRecord& pin);
  virtual uint32_t GetPinCount();
  virtual bool HasPin(uint8_t pinBit);
  virtual CK_RV GetPinInfo(uint8_t pinBit, PinInfo* info);
  virtual CK_RV GetPinReference(uint8_t pinBit, uint8_t* reference);
  virtual CK_RV SetPinChangeTime(uint8_t pinBit);
  // Checks and converts the record's PIN in place for the card.
  virtual CK_RV FormatPin(int mode, PinRecord& pin);
  virtual CK_RV VerifyPin(PinRecord& pin, bool select);
  virtual CK_RV ChangePin(PinRecord& oldPin, PinRecord& newPin);
  virtual CK_RV UnlockPin(PinRecord& puk, PinRecord& newPin);
  // data.count: capacity in, bytes out. The path FF FF xx is the serial.
  virtual CK_RV ReadFile(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount);
  virtual CK_RV ReadKey(const CardPath& path, CardKeyRecord& key, PinRecord& pin);
  virtual CK_RV WriteFile(const CardPath& path, const DataBlob& data, PinRecord& pin);

  // Object lists: each call yields the entry at entry.cursor and advances
  // it; a call that finds nothing more fails and ends the listing.
  virtual CK_RV ListPrivateKeys(ProfileObjectEntry& entry, PinRecord& pin);
  virtual CK_RV ListPublicKeys(ProfileObjectEntry& entry);
  virtual CK_RV ListSecretKeys(ProfileObjectEntry& entry);
  virtual CK_RV ListCertificates(ProfileObjectEntry& entry);
  virtual CK_RV ListDataObjects(ProfileObjectEntry& entry);

  virtual CK_RV CreatePrivateKey(uint32_t keyType, const DataBlob& label, const DataBlob& id,
                                 CardKeyRecord& key, uint32_t access, PinRecord& pin, CardPath& reference);
  virtual CK_RV CreatePublicKey(uint32_t keyType, const DataBlob& label, const DataBlob& id,
                                CardKeyRecord& key, uint32_t access, PinRecord& pin, CardPath& reference);
  virtual CK_RV CreateCertificate(uint32_t certificateType, const DataBlob& label, const DataBlob& id,
                                  const DataBlob& value, uint32_t access, PinRecord& pin,
                                  CardPath& reference);
  virtual CK_RV CreateDataObject(uint32_t type, const DataBlob& label, const DataBlob& application,
                                 const DataBlob& objectId, const DataBlob& value, uint32_t access,
                                 PinRecord& pin, CardPath& reference);
  virtual CK_RV DestroyPrivateKey(const CardPath& reference, PinRecord& pin);
  virtual CK_RV DestroyPublicKey(const CardPath& reference, PinRecord& pin);
  virtual CK_RV DestroyCertificate(const CardPath& reference, PinRecord& pin);
  virtual CK_RV DestroyDataObject(const CardPath& reference, PinRecord& pin);
  // The reference may move (updated in place).
  virtual CK_RV SetObjectValue(CardPath& reference, const DataBlob& value, PinRecord& pin);
  virtual CK_RV SetObjectLabel(CardPath& reference, const DataBlob& label, PinRecord& pin);
  virtual CK_RV SetObjectId(CardPath& reference, const DataBlob& id, PinRecord& pin);

  // The output's capacity is at least the key's modulus length.
  virtual CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                        DataBlob& out);
  // The output's capacity is exactly the key's modulus length.
  virtual CK_RV Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                     DataBlob& out);
  virtual CK_RV GenerateKeyPair(const DataBlob& id, const DataBlob& label, uint32_t publicAccess,
                                uint32_t privateAccess, PinRecord& pin, CardKeyRecord& key,
                                CardPath& publicReference, CardPath& privateReference);
  virtual CK_RV Reset(PinRecord& pin);
  // A personalisation line: the path from the key, the rest from the value.
  virtual CK_RV ParseFileSpec(const char* key, const char* value, CardPath& path, uint32_t* type,
                              uint32_t* size, uint8_t access[kFileAccessCount], CBuffer& data);

  CCard* card() const { return card_; }
  CCache* cache() const { return cache_; }
  bool initialized() const { return initialized_ != 0; }

 protected:
  // One section of the personalisation, Redirects followed up to a depth.
  CK_RV PersonalizeSection(PinRecord& so, const std::string& section, int depth);

  uint8_t initialized_ = 0;
  bool hasManufacturer_ = false;
  std::string manufacturer_;
  uint8_t versionMajor_ = 0;
  uint8_t versionMinor_ = 0;
  uint32_t type_ = kProfileTypeBase;
  CCard* card_;
  CCache* cache_;
  CBuffer cardId_;
  CBuffer applicationTemplate_;
  CBuffer applicationPath_;
};

// The first position of the pattern in the buffer, or null (also for a
// pattern longer than the buffer).
const uint8_t* ProfileFindBytes(const uint8_t* buffer, size_t length, const uint8_t* pattern,
                                size_t patternLength);
