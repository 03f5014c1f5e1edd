/*
 * Presents a card whose objects sit at fixed paths: keys and certificates come from constant
 * tables, and the serial number is the one file read here. Initialize loads that number into the
 * card id and then marks the profile initialized, after which serial requests are answered from
 * the id without reading the card. The List methods work as iterators: each call fills the entry
 * and moves its cursor on, and CKR_DEVICE_ERROR marks the end of the list.
 */
#include "p11/card/profile_seis.h"

#include <cstring>

#include "common/base/trace.h"
#include "p11/card/cache.h"

namespace {

constexpr uint8_t kSerialPath[] = {0x3F, 0x00, 0x10, 0x00};
constexpr size_t kSerialFileCapacity = 32;
// LoadSerialNumber's zeroed text buffer is one byte longer, so a zero stays behind even the
// longest serial.
constexpr size_t kMaxDigits = 31;

struct FixedObject {
  uint8_t path[6];
  uint8_t id[6];
  const char* label;
  size_t labelLength;
  uint32_t access;
};

constexpr uint32_t kKeyAccess = 0xD10001;
// The key's ID is its certificate's path.
constexpr FixedObject kKeys[] = {
    {{0x3F, 0x00, 0x5E, 0x15, 0x5E, 0x03},
     {0x3F, 0x00, 0x5E, 0x15, 0x5E, 0x04},
     "",
     0,
     kKeyAccess | kAccessDecrypt | kAccessSign | kAccessSignRecover | kAccessUnwrap},
    {{0x3F, 0x00, 0x5E, 0x15, 0x5E, 0x01},
     {0x3F, 0x00, 0x5E, 0x15, 0x5E, 0x05},
     "",
     0,
     kKeyAccess | kAccessSign | kAccessSignRecover},
};
// The labels keep their terminating zero byte.
constexpr FixedObject kCertificates[] = {
    {{0x3F, 0x00, 0x5E, 0x15, 0x5E, 0x04},
     {0x3F, 0x00, 0x5E, 0x15, 0x5E, 0x04},
     "Digital Signature",
     18,
     kAccessModifiable | kPinBitUser1},
    {{0x3F, 0x00, 0x5E, 0x15, 0x5E, 0x05},
     {0x3F, 0x00, 0x5E, 0x15, 0x5E, 0x05},
     "Non Repudiation",
     16,
     kAccessModifiable | kPinBitUser1},
};

constexpr uint8_t kSerialReference[] = {0xFF, 0xFF, 0x00};
constexpr char kSerialLabel[] = "Card Serial Number";
constexpr char kSerialApplication[] = "SEIS S1 v1.0";

// DataBlob holds a mutable pointer, hence the cast. The bytes are constants with static lifetime,
// so a receiver must neither write to them nor free them.
DataBlob Blob(const void* bytes, size_t length) {
  return DataBlob{static_cast<uint32_t>(length), static_cast<uint8_t*>(const_cast<void*>(bytes))};
}

// The cursor advances even past the end, so a finished list keeps failing. With two objects,
// cursors 0 and 1 give entries, and 2 gives CKR_DEVICE_ERROR with the other fields untouched.
CK_RV FixedEntry(const FixedObject* objects, size_t count, uint32_t type, ProfileObjectEntry& entry) {
  const uint32_t at = entry.cursor++;
  if (at >= count) return CKR_DEVICE_ERROR;
  const FixedObject& object = objects[at];
  entry.type = type;
  entry.reference = CardPath();
  entry.reference.SetOwn(object.path, sizeof object.path);
  entry.id = Blob(object.id, sizeof object.id);
  entry.label = Blob(object.label, object.labelLength);
  entry.application = DataBlob();
  entry.objectId = DataBlob();
  entry.access = object.access;
  return CKR_OK;
}

}  // namespace

CProfileSEIS::CProfileSEIS(CCard* card, CCache* cache, const uint8_t* applicationTemplate,
                           size_t templateLength)
    : CProfile(card, cache, applicationTemplate, templateLength) {
  type_ = kProfileTypeSeis;
  versionMajor_ = 1;
  versionMinor_ = 0;
}

CK_RV CProfileSEIS::Initialize() {
  (void)GetSerialNumber(nullptr, 0);
  // Set only after the load, because GetSerialNumber skips loading on an initialized profile. It
  // is set after a failed load too, so the profile still comes up but the serial file is not tried
  // again.
  initialized_ = 1;
  return CKR_OK;
}

CK_RV CProfileSEIS::SerialFromFile(const uint8_t* bytes, size_t length, char* text, size_t* textLength) {
  *textLength = 0;
  if (bytes == nullptr || length < 2 || bytes[0] != 0x5A) return CKR_DEVICE_ERROR;
  size_t count = 0;
  size_t start = 0;
  // A second byte larger than what follows it cannot be a length, so it is taken as the count. 5A
  // 03 04 12 34 has three bytes after the 03, so 04 is the count and the digits start at index 3;
  // in 5A 04 12 34 only two bytes follow the 04, which is then the count itself. Both give "1234".
  if (bytes[1] > length - 2) {
    count = bytes[1];
    start = 2;
  } else {
    if (length < 3) return CKR_DEVICE_ERROR;
    count = bytes[2];
    start = 3;
  }
  // The count is BCD as well: 0x16 means 16 digits, not 22.
  size_t digits = ((count >> 4) & 0x0F) * 10 + (count & 0x0F);
  if (digits > kMaxDigits) digits = kMaxDigits;
  size_t n = 0;
  for (; n < digits; ++n) {
    const size_t at = start + n / 2;
    if (at >= length) break;
    const uint8_t nibble =
        n % 2 == 0 ? static_cast<uint8_t>(bytes[at] >> 4) : static_cast<uint8_t>(bytes[at] & 0x0F);
    // A nibble that is no decimal digit, such as a filler F, ends the text; the digits before it
    // are kept and the result is still CKR_OK.
    if (nibble > 9) break;
    text[n] = static_cast<char>('0' + nibble);
  }
  *textLength = n;
  return CKR_OK;
}

CK_RV CProfileSEIS::LoadSerialNumber() {
  uint8_t bytes[kSerialFileCapacity] = {};
  DataBlob data{sizeof bytes, bytes};
  PinRecord none;
  const CardPath path(kSerialPath, sizeof kSerialPath);
  CK_RV rv = ReadFile(path, data, none, 0);
  if (rv != CKR_OK) return rv;
  char text[kMaxDigits + 1] = {};
  size_t length = 0;
  rv = SerialFromFile(bytes, data.count < sizeof bytes ? data.count : sizeof bytes, text, &length);
  if (rv != CKR_OK) {
    Trace("ProfileSEIS - Bad serial number file");
    return rv;
  }
  cardId_.Assign(text, length);
  // The cached file is filed under the card id, so the id must be assigned first. A failed cache
  // write does not fail the load.
  if (cache_ != nullptr) (void)cache_->Write(cardId_, path, data);
  return CKR_OK;
}

CK_RV CProfileSEIS::GetSerialNumber(CK_UTF8CHAR* field, size_t size) {
  if (!initialized()) {
    CK_RV rv = LoadSerialNumber();
    if (rv != CKR_OK) return rv;
  }
  if (field == nullptr) return CKR_OK;
  const size_t length = cardId_.GetLength();
  if (length > kMaxDigits) return CKR_BUFFER_TOO_SMALL;
  std::memset(field, ' ', size);
  // A field too short for the text keeps its last characters.
  const size_t skip = length > size ? length - size : 0;
  // A 16-digit serial skips 6 characters in a 10-byte field, and is followed by 4 blanks in a
  // 20-byte one.
  if (length > skip) std::memcpy(field, cardId_.GetData() + skip, length - skip);
  return CKR_OK;
}

CK_RV CProfileSEIS::GetPinInfo(uint8_t, PinInfo* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  *info = PinInfo();
  info->minLength = 4;
  info->maxLength = 8;
  info->storedLength = 8;
  info->padChar = 0;
  info->flags = kPinFlagInitialized | kPinFlagNeedsPadding;
  return CKR_OK;
}

CK_RV CProfileSEIS::ListPrivateKeys(ProfileObjectEntry& entry, PinRecord&) {
  return FixedEntry(kKeys, std::size(kKeys), kObjectTypeRsa, entry);
}

CK_RV CProfileSEIS::ListCertificates(ProfileObjectEntry& entry) {
  return FixedEntry(kCertificates, std::size(kCertificates), kObjectTypeX509, entry);
}

CK_RV CProfileSEIS::ListDataObjects(ProfileObjectEntry& entry) {
  if (entry.cursor++ != 0) return CKR_DEVICE_ERROR;
  entry.type = kObjectTypeOpaqueData;
  entry.reference = CardPath();
  entry.reference.SetOwn(kSerialReference, sizeof kSerialReference);
  entry.reference.length = kSerialFileCapacity;
  entry.id = DataBlob();
  // Unlike the certificate labels, this one drops the terminating zero and is 18 bytes long.
  entry.label = Blob(kSerialLabel, sizeof kSerialLabel - 1);
  entry.application = Blob(kSerialApplication, sizeof kSerialApplication - 1);
  entry.objectId = DataBlob();
  entry.access = 0xFF;
  return CKR_OK;
}
