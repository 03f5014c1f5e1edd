/*
 * Gives the layout-independent half of a profile: blank-padded token fields, default PIN facts,
 * and traced refusals for whatever needs a known card layout. The methods reach each other through
 * virtual calls, so a subclass that overrides GetPinCount also changes the token label and HasPin.
 * Mechanism queries go straight to the card, and the manufacturer does too unless the profile
 * holds its own. The two serial number methods are built on each other, with type_ deciding where
 * the chain stops. ProfileFindBytes stands apart as a plain byte search used when an application
 * is identified.
 */
#include "p11/card/profile.h"

#include <cstring>

#include "common/base/trace.h"
#include "p11/card/card.h"
#include "p11/card/reader.h"

// The card and the cache are held as plain pointers and are not deleted here, so both must outlive
// the profile. Without a template applicationTemplate_ simply stays empty.
CProfile::CProfile(CCard* card, CCache* cache, const uint8_t* applicationTemplate, size_t templateLength)
    : card_(card), cache_(cache) {
  if (applicationTemplate != nullptr && templateLength > 0) {
    (void)applicationTemplate_.Set(applicationTemplate, templateLength);
  }
}

CProfile::~CProfile() = default;

CK_RV CProfile::Initialize() {
  // The value is thrown away and a failure does not stop initialisation. The call is virtual, so a
  // subclass's own serial number lookup runs at this point.
  CK_UTF8CHAR serial[32];
  (void)GetSerialNumber(serial, sizeof serial);
  // The constructor leaves applicationPath_ empty, so this has an effect only after a subclass has
  // filled it.
  if (applicationPath_.GetLength() > 0 && card_ != nullptr) {
    (void)card_->SetApplicationPath(applicationPath_.GetData(), applicationPath_.GetLength());
  }
  initialized_ = 1;
  return CKR_OK;
}

namespace {

// Hands rv back unchanged, so a refusal can be traced and returned in one statement. The text goes
// through "%s", so a percent sign in it is not taken as a format.
CK_RV Traced(const char* text, CK_RV rv) {
  Trace("%s", text);
  return rv;
}

}  // namespace

CK_RV CProfile::GetTokenLabel(uint8_t pinBit, CK_UTF8CHAR* field, size_t size) {
  if (field == nullptr) return CKR_ARGUMENTS_BAD;
  // 17 is the length of the longest label, "Smart Card (PIN1)". The field carries no terminator,
  // so exactly 17 bytes are enough.
  if (size < 17) return Traced("Profile - Buffer too small", CKR_BUFFER_TOO_SMALL);
  const char* label = "Smart Card";
  // The suffix appears only when there are PINs to tell apart: with a count of 1 the first user
  // PIN gives "Smart Card", with 2 it gives "Smart Card (PIN1)". Other PIN bits keep the plain
  // label.
  if (GetPinCount() >= 2 && pinBit == kPinBitUser1) label = "Smart Card (PIN1)";
  if (GetPinCount() >= 2 && pinBit == kPinBitUser2) label = "Smart Card (PIN2)";
  FillBlankField(label, std::strlen(label), field, size);
  return CKR_OK;
}

CK_RV CProfile::GetManufacturerId(CK_UTF8CHAR* field, size_t size) {
  if (field == nullptr) return CKR_ARGUMENTS_BAD;
  // A name held by the profile wins over the card's. With neither a name nor a card the field is
  // all blanks and the call still succeeds.
  if (hasManufacturer_) {
    FillBlankField(manufacturer_.data(), manufacturer_.size(), field, size);
    return CKR_OK;
  }
  if (card_ != nullptr) return card_->GetManufacturer(field, size);
  std::memset(field, ' ', size);
  return CKR_OK;
}

CK_RV CProfile::GetVersion(uint8_t* major, uint8_t* minor) {
  if (major != nullptr) *major = versionMajor_;
  if (minor != nullptr) *minor = versionMinor_;
  return CKR_OK;
}

uint32_t CProfile::GetType() { return type_; }

CK_RV CProfile::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  return card_->GetMechanismList(list, count);
}

CK_RV CProfile::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  return card_->GetMechanismInfo(type, info);
}

CK_RV CProfile::GetSerialNumber(CK_UTF8CHAR* field, size_t size) {
  if (field == nullptr) return CKR_ARGUMENTS_BAD;
  // Blanks go in first, so a ReadSerialNumber override may write just its characters and leave the
  // rest as padding.
  std::memset(field, ' ', size);
  // The base type must stop here, because the base ReadSerialNumber calls back into this method. A
  // subclass that sets another type_ has to override one of the two, or the calls would never end.
  if (type_ == kProfileTypeBase) return CKR_OK;
  size_t length = size;
  return ReadSerialNumber(reinterpret_cast<char*>(field), &length);
}

CK_RV CProfile::ReadSerialNumber(char* text, size_t* length) {
  if (text == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
  // The cap comes before the fill, so the field is never wider than 32. In a 20-byte buffer "1234"
  // is followed by 16 blanks, which the loop strips to a length of 4; an all-blank field gives 0.
  if (*length > 32) *length = 32;
  CK_RV rv = GetSerialNumber(reinterpret_cast<CK_UTF8CHAR*>(text), *length);
  while (*length > 0 && text[*length - 1] == ' ') --*length;
  return rv;
}

CK_RV CProfile::SetSerialNumber(const char*, size_t, PinRecord&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::SetTokenLabel(const char*, size_t, PinRecord&) { return CKR_FUNCTION_NOT_SUPPORTED; }
uint8_t CProfile::GetUpdateCount() { return 0; }
void CProfile::IncrementUpdateCount(PinRecord&) {}
uint32_t CProfile::GetPinCount() { return 1; }

// The value is compared whole, not bit by bit, so a combination equal to none of the cases gives
// false. User PINs count upwards: a count of 2 means the first and second exist, not the third.
bool CProfile::HasPin(uint8_t pinBit) {
  switch (pinBit) {
    case kPinBitSo:
      return true;
    case kPinBitUser1:
      return GetPinCount() >= 1;
    case kPinBitUser2:
      return GetPinCount() >= 2;
    case kPinBitUser3:
      return GetPinCount() >= 3;
    case kPinBitUser4:
      return GetPinCount() >= 4;
    default:
      return false;
  }
}

CK_RV CProfile::GetPinInfo(uint8_t pinBit, PinInfo* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  *info = PinInfo();
  // No minimum is set, and kPinFlagInitialized stays out of the flags below. Any PIN bit is
  // answered with success, even one HasPin denies.
  info->minLength = 0;
  info->maxLength = kPinMaxLength;
  info->storedLength = kPinMaxLength;
  info->flags = pinBit == kPinBitSo ? (kPinFlagCaseSensitive | kPinFlagSoPin) : kPinFlagCaseSensitive;
  return CKR_OK;
}

// The first user PIN is 1 and the second 2; everything else, the security officer included, is 0.
CK_RV CProfile::GetPinReference(uint8_t pinBit, uint8_t* reference) {
  if (reference == nullptr) return CKR_ARGUMENTS_BAD;
  *reference = pinBit == kPinBitUser1 ? 1 : pinBit == kPinBitUser2 ? 2 : 0;
  return CKR_OK;
}

// ChangePin and UnlockPin ignore this result, so a layout that stores no change time can still
// change PINs.
CK_RV CProfile::SetPinChangeTime(uint8_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

// Failing on the very first call makes a layout without such objects look like an empty list. The
// other listings below work the same way.
CK_RV CProfile::ListPrivateKeys(ProfileObjectEntry&, PinRecord&) {
  return Traced("Profile - No private keys available", CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV CProfile::ListPublicKeys(ProfileObjectEntry&) {
  return Traced("Profile - No public keys available", CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV CProfile::ListSecretKeys(ProfileObjectEntry&) {
  return Traced("Profile - No secret keys available", CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV CProfile::ListCertificates(ProfileObjectEntry&) {
  return Traced("Profile - No certificates available", CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV CProfile::ListDataObjects(ProfileObjectEntry&) {
  return Traced("Profile - No data objects available", CKR_FUNCTION_NOT_SUPPORTED);
}

// The create and destroy refusals return before touching any argument, so the reference output
// keeps what the caller put there.
CK_RV CProfile::CreatePrivateKey(uint32_t, const DataBlob&, const DataBlob&, CardKeyRecord&, uint32_t,
                                 PinRecord&, CardPath&) {
  return Traced("Profile - Create of private key not implemented", CKR_FUNCTION_FAILED);
}
CK_RV CProfile::CreatePublicKey(uint32_t, const DataBlob&, const DataBlob&, CardKeyRecord&, uint32_t,
                                PinRecord&, CardPath&) {
  return Traced("Profile - Create of public key not implemented", CKR_FUNCTION_FAILED);
}
CK_RV CProfile::CreateCertificate(uint32_t, const DataBlob&, const DataBlob&, const DataBlob&, uint32_t,
                                  PinRecord&, CardPath&) {
  return Traced("Profile - Create of certificate key not implemented", CKR_FUNCTION_FAILED);
}
CK_RV CProfile::CreateDataObject(uint32_t, const DataBlob&, const DataBlob&, const DataBlob&, const DataBlob&,
                                 uint32_t, PinRecord&, CardPath&) {
  return Traced("Profile - Create of data object not implemented", CKR_FUNCTION_FAILED);
}
CK_RV CProfile::DestroyPrivateKey(const CardPath&, PinRecord&) {
  return Traced("Profile - Destroy of private key not implemented", CKR_FUNCTION_FAILED);
}
CK_RV CProfile::DestroyPublicKey(const CardPath&, PinRecord&) {
  return Traced("Profile - Destroy of public key not implemented", CKR_FUNCTION_FAILED);
}
CK_RV CProfile::DestroyCertificate(const CardPath&, PinRecord&) {
  return Traced("Profile - Destroy of certificate not implemented", CKR_FUNCTION_FAILED);
}
CK_RV CProfile::DestroyDataObject(const CardPath&, PinRecord&) {
  return Traced("Profile - Destroy of data object not implemented", CKR_FUNCTION_FAILED);
}
// The attribute setters answer read only rather than failed: the object exists but its attribute
// cannot be changed.
CK_RV CProfile::SetObjectValue(CardPath&, const DataBlob&, PinRecord&) {
  return Traced("Profile - Set of CKA_VALUE not implemented", CKR_ATTRIBUTE_READ_ONLY);
}
CK_RV CProfile::SetObjectLabel(CardPath&, const DataBlob&, PinRecord&) {
  return Traced("Profile - Set of CKA_LABEL not implemented", CKR_ATTRIBUTE_READ_ONLY);
}
CK_RV CProfile::SetObjectId(CardPath&, const DataBlob&, PinRecord&) {
  return Traced("Profile - Set of CKA_ID not implemented", CKR_ATTRIBUTE_READ_ONLY);
}
CK_RV CProfile::GenerateKeyPair(const DataBlob&, const DataBlob&, uint32_t, uint32_t, PinRecord&,
                                CardKeyRecord&, CardPath&, CardPath&) {
  return Traced("Profile - Generate of key pair not implemented", CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV CProfile::Reset(PinRecord&) {
  return Traced("Profile - Reset not implemented", CKR_FUNCTION_NOT_SUPPORTED);
}

const uint8_t* ProfileFindBytes(const uint8_t* buffer, size_t length, const uint8_t* pattern,
                                size_t patternLength) {
  if (buffer == nullptr || pattern == nullptr || patternLength == 0 || patternLength > length) return nullptr;
  // The last start tried is length - patternLength: 10 bytes and a pattern of 4 end at offset 6.
  // The check above rules out a longer pattern, so no comparison reads past the buffer.
  for (size_t i = 0; i + patternLength <= length; ++i) {
    if (std::memcmp(buffer + i, pattern, patternLength) == 0) return buffer + i;
  }
  return nullptr;
}
