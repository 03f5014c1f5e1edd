/*
 * Presents four fixed files of a travel document as data objects, without consulting the card
 * while listing them. The constructor sets the type and version, and ListDataObjects then steps
 * through one table by the entry's cursor. Serial number and PIN rules are constants, and reading
 * a listed file is left to the inherited operations.
 */
#include "p11/card/profile_passport.h"

#include <cstring>
#include <iterator>

namespace {

constexpr char kSerial[] = "111112222233333";
constexpr char kApplication[] = "ePassport";
// Readable after basic access control only.
constexpr uint32_t kDataGroupAccess = kAccessPrivate | kPinBitSo;
// Larger than any data group READ BINARY reaches.
constexpr uint32_t kDataGroupCapacity = 65536;

struct DataGroup {
  uint8_t fid[2];
  const char* label;
};

constexpr DataGroup kDataGroups[] = {
    {{0x01, 0x1E}, "EF.COM"},
    {{0x01, 0x1D}, "EF.SOD"},
    {{0x01, 0x01}, "EF.DG1"},
    {{0x01, 0x02}, "EF.DG2"},
};

// The blob points straight at the literal, so a receiver must neither write to it nor free it.
DataBlob Blob(const char* text) {
  return DataBlob{static_cast<uint32_t>(std::strlen(text)),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(text))};
}

}  // namespace

CProfilePassport::CProfilePassport(CCard* card, CCache* cache, const uint8_t* applicationTemplate,
                                   size_t templateLength)
    : CProfile(card, cache, applicationTemplate, templateLength) {
  type_ = kProfileTypePassport;
  versionMajor_ = 1;
  versionMinor_ = 0;
}

CK_RV CProfilePassport::Initialize() {
  (void)GetSerialNumber(nullptr, 0);
  initialized_ = 1;
  return CKR_OK;
}

// Blank padded as every token field; no terminating zero byte.
CK_RV CProfilePassport::GetSerialNumber(CK_UTF8CHAR* field, size_t size) {
  // Null counts as success here, unlike in the base class; Initialize makes such a call.
  if (field == nullptr) return CKR_OK;
  // The size includes the terminator, so 16 bytes are required although only 15 digits are copied.
  if (size < sizeof kSerial) return CKR_BUFFER_TOO_SMALL;
  std::memset(field, ' ', size);
  std::memcpy(field, kSerial, sizeof kSerial - 1);
  return CKR_OK;
}

CK_RV CProfilePassport::GetPinInfo(uint8_t, PinInfo* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  *info = PinInfo();
  info->minLength = 0;
  info->maxLength = 100;
  info->storedLength = 0;
  info->padChar = 0;
  // No padding or case flag: FormatPin adds no padding and turns small letters into capitals.
  info->flags = kPinFlagInitialized;
  return CKR_OK;
}

CK_RV CProfilePassport::ListDataObjects(ProfileObjectEntry& entry) {
  const uint32_t at = entry.cursor++;
  // Cursors 0 to 3 yield an entry and 4 ends the listing.
  if (at >= std::size(kDataGroups)) return CKR_DEVICE_ERROR;
  const DataGroup& group = kDataGroups[at];
  entry.type = kObjectTypeOpaqueData;
  entry.reference = CardPath();
  entry.reference.SetOwn(group.fid, sizeof group.fid);
  // An upper bound for the read, not the file's real length.
  entry.reference.length = kDataGroupCapacity;
  entry.id = DataBlob();
  entry.label = Blob(group.label);
  entry.application = Blob(kApplication);
  entry.objectId = DataBlob();
  entry.access = kDataGroupAccess;
  return CKR_OK;
}
