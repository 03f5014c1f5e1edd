// The PKCS #15 profile's application: paths from the EF(DIR) record, the
// token information from EF(TokenInfo), EF(ODF) and the PIN objects of the
// AODF.
#include "p11/card/profile_pkcs15.h"

#include <cstring>
#include <ctime>

#include "common/base/encode.h"
#include "common/base/helper.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "p11/card/cache.h"
#include "p11/card/card.h"
#include "p11/card/reader.h"

namespace {

constexpr uint8_t kDefaultOdf[] = {0x50, 0x31};
constexpr uint8_t kDefaultTokenInfo[] = {0x50, 0x32};
constexpr uint8_t kDefaultUnusedSpace[] = {0x50, 0x33};
// LoadDirectoryFiles takes class n as the bit 31 - n, so this mask asks for the authentication
// objects and nothing else.
constexpr uint32_t kAodfBit = 0x80000000u >> kPkcs15OdfAuthObjects;

// PinFlags, first byte: bit n of the BIT STRING is 0x80 >> n.
constexpr uint8_t kPinFlagsSoPin = 0x01;
constexpr uint8_t kPinFlagsUnblockingPin = 0x02;

CK_RV Traced(const char* text, CK_RV rv) {
  Trace("%s", text);
  return rv;
}

// An empty bit string reads as 0, so an object without flags has none of them set.
uint8_t FirstByte(const DerValue& bits) { return bits.length > 0 ? bits.data[0] : 0; }

// The length test keeps memcmp away from the pointers of empty values. Two empty values compare
// equal, so callers that match IDs rule out an empty one first.
bool Equal(const DerValue& a, const DerValue& b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

// The copy lets the text outlive the file buffer that the value points into.
std::string Text(const DerValue& value) {
  return value.length == 0 ? std::string()
                           : std::string(reinterpret_cast<const char*>(value.data), value.length);
}

// A path joined from the application path and a DDO path.
void JoinPath(CBuffer& out, const CBuffer& application, const DerValue& ddo, const uint8_t* fallback) {
  // Two bytes are a file ID relative to the application: application 3F 00 50 15 with DDO 50 31
  // gives 3F 00 50 15 50 31.
  if (ddo.length == 2 && application.GetLength() > 0) {
    out.AssignFrom(application);
    (void)out.Append(ddo.data, ddo.length);
  } else if (ddo.length == 0 && application.GetLength() > 0) {
    // The record names no file, so the standard ID is placed under the application.
    out.AssignFrom(application);
    (void)out.Append(fallback, 2);
  } else if (ddo.length > 0) {
    // Any other path replaces the default as it stands, as does a two-byte ID when there is no
    // application path. With neither a DDO nor an application path, out keeps what the caller put
    // there.
    out.Assign(ddo.data, ddo.length);
  }
}

CardPath PathOf(const CBuffer& buffer) { return CardPath(buffer.GetData(), buffer.GetLength()); }

}  // namespace

CProfilePkcs15::CProfilePkcs15(CCard* card, CCache* cache, const uint8_t* applicationTemplate,
                               size_t templateLength)
    : CProfile(card, cache, applicationTemplate, templateLength) {
  // Version 1.0 holds until ReadSerialNumber finds a version in EF(TokenInfo).
  versionMajor_ = 1;
  versionMinor_ = 0;
  type_ = kProfileTypePkcs15;
  // The other methods dereference the tables without a null test, so they must exist from
  // construction on.
  ClearTables();
}

CProfilePkcs15::~CProfilePkcs15() = default;

CProfileIso7816::CProfileIso7816(CCard* card, CCache* cache, const uint8_t* applicationTemplate,
                                 size_t templateLength)
    : CProfilePkcs15(card, cache, applicationTemplate, templateLength) {
  // The base constructor has already set the PKCS #15 type, so this assignment has to come after
  // it.
  type_ = kProfileTypeIso7816;
}

// The records point into store_ and pinChangeTimes_, so the tables are replaced before those are
// emptied. Pointers handed out earlier by FindPinObject or Keep are dead afterwards. Emptying
// cardId_ makes the next ReadSerialNumber go back to the file; the application path, token label
// and manufacturer stay as they were.
void CProfilePkcs15::ClearTables() {
  odf_ = std::make_unique<Pkcs15Odf>();
  privateKeys_ = std::make_unique<Pkcs15Table<Pkcs15PrivateKey>>();
  publicKeys_ = std::make_unique<Pkcs15Table<Pkcs15PublicKey>>();
  trustedPublicKeys_ = std::make_unique<Pkcs15Table<Pkcs15PublicKey>>();
  secretKeys_ = std::make_unique<Pkcs15Table<Pkcs15SecretKey>>();
  certificates_ = std::make_unique<Pkcs15Table<Pkcs15Certificate>>();
  trustedCertificates_ = std::make_unique<Pkcs15Table<Pkcs15Certificate>>();
  usefulCertificates_ = std::make_unique<Pkcs15Table<Pkcs15Certificate>>();
  dataObjects_ = std::make_unique<Pkcs15Table<Pkcs15DataObject>>();
  authObjects_ = std::make_unique<Pkcs15Table<Pkcs15AuthObject>>();
  loaded_ = 0;
  store_.clear();
  for (std::string& time : pinChangeTimes_) time.clear();
  cardId_.Clear();
  odfPath_.Clear();
  tokenInfoPath_.Clear();
  unusedSpacePath_.Clear();
}

Pkcs15Table<Pkcs15Certificate>& CProfilePkcs15::certificates(uint32_t objectClass) {
  if (objectClass == kPkcs15OdfTrustedCertificates) return *trustedCertificates_;
  if (objectClass == kPkcs15OdfUsefulCertificates) return *usefulCertificates_;
  // Any class other than trusted or useful gets the ordinary certificates.
  return *certificates_;
}

// Each block has its own allocation, so growth of store_ moves the owning pointers but not the
// bytes, and decoded records can go on pointing at them. An empty input still yields a valid,
// distinct address.
const uint8_t* CProfilePkcs15::Keep(const uint8_t* bytes, size_t length) {
  auto block = std::make_unique<uint8_t[]>(length > 0 ? length : 1);
  if (length > 0) std::memcpy(block.get(), bytes, length);
  store_.push_back(std::move(block));
  return store_.back().get();
}

CK_RV CProfilePkcs15::Initialize() {
  // This must come first: Load finds the card ID under which the update counter is then compared.
  CK_RV rv = Load();
  if (rv != CKR_OK || cache_ == nullptr) return rv;
  // The counter is read from the card: a change made elsewhere empties the
  // cache, and what was read through it is read again from the card.
  if (!cache_->CheckUpdateCount(cardId_, GetUpdateCount())) return CKR_OK;
  // Without this, cardId_ would still be set and the second Load would skip EF(TokenInfo), and old
  // table rows would remain.
  ClearTables();
  return Load();
}

CK_RV CProfilePkcs15::Load() {
  // The two-byte defaults are set first because they stay in force when there is no usable EF(DIR)
  // record, and because JoinPath may leave its output untouched.
  odfPath_.Assign(kDefaultOdf, sizeof kDefaultOdf);
  tokenInfoPath_.Assign(kDefaultTokenInfo, sizeof kDefaultTokenInfo);
  unusedSpacePath_.Assign(kDefaultUnusedSpace, sizeof kDefaultUnusedSpace);
  Pkcs15DirRecord dir;
  if (applicationTemplate_.GetLength() > 0 &&
      DerPkcs15DecodeDirRecord(&dir, applicationTemplate_.GetData(), applicationTemplate_.GetLength()) ==
          kDerOk) {
    // The joins below build on the application path, so it is taken from the record before them.
    if (dir.path.length > 0) applicationPath_.Assign(dir.path.data, dir.path.length);
    JoinPath(odfPath_, applicationPath_, dir.ddo.odfPath.efidPath, kDefaultOdf);
    JoinPath(tokenInfoPath_, applicationPath_, dir.ddo.tokenInfoPath.efidPath, kDefaultTokenInfo);
    JoinPath(unusedSpacePath_, applicationPath_, dir.ddo.unusedPath.efidPath, kDefaultUnusedSpace);
    // This label is provisional: a non-empty label in EF(TokenInfo) replaces it when the serial
    // number is read.
    if (dir.label.length > 0) {
      tokenLabel_ = Text(dir.label);
      hasTokenLabel_ = true;
    }
  }
  // The directory files named in EF(ODF) are mostly relative to the
  // application: the card knows it before they are read.
  if (applicationPath_.GetLength() > 0 && card_ != nullptr)
    (void)card_->SetApplicationPath(applicationPath_.GetData(), applicationPath_.GetLength());
  (void)ReadSerialNumber(nullptr, nullptr);

  // The count in the blob is the buffer's capacity going into ReadFile and the number of bytes
  // read coming out.
  std::vector<uint8_t> work(kPkcs15FileCapacity);
  DataBlob blob{static_cast<uint32_t>(work.size()), work.data()};
  PinRecord none;
  CK_RV rv = ReadFile(PathOf(odfPath_), blob, none, 255);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to read EF(ODF)", rv);
  // The ODF is decoded in place and its values point into these bytes, while the work buffer is
  // gone when this method returns.
  const uint8_t* odf = Keep(work.data(), blob.count);
  *odf_ = {};
  DerResult decoded = DerPkcs15DecodeOdf(odf_.get(), odf, blob.count);
  if (decoded != kDerOk) return Traced("PKCS15 - Failed to decode EF(ODF)", CKR_DEVICE_ERROR);

  // The PIN objects are loaded here, with no PIN at hand, since every later PIN lookup searches
  // their table.
  rv = LoadDirectoryFiles(kAodfBit, nullptr);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to load EF(AODF)", rv);
  // Only user PINs count, so a card with nothing but an SO PIN or unblocking PINs is refused here
  // too.
  if (GetPinCount() == 0)
    return Traced("PKCS15 - No pin objects defined, EF(AODF) corrupt or missing", CKR_DEVICE_ERROR);
  rv = CProfile::Initialize();
  if (rv != CKR_OK) return Traced("PKCS15 - Generic initialize failed", rv);
  return CKR_OK;
}

// The first byte is tried as a two-digit BCD count of the digits that follow: 05 12 34 5F gives
// "12345". If the bytes do not fit that form, all of them are written as hex: 12 34 would need
// twelve digits in seven bytes, so it becomes "1234".
CK_RV CProfilePkcs15::SerialToText(const uint8_t* bytes, size_t length, char* text, size_t capacity,
                                   size_t* textLength) {
  if (text == nullptr || capacity == 0) return CKR_DEVICE_ERROR;
  size_t n = 0;
  bool counted = false;
  if (length > 0 && (bytes[0] >> 4) <= 9 && (bytes[0] & 0x0F) <= 9) {
    n = (bytes[0] >> 4) * 10u + (bytes[0] & 0x0F);
    // One count byte plus two digits per byte, rounded up: five digits need 1 + 3 = 4 bytes.
    size_t needed = 1 + (n + 1) / 2;
    counted = n != 0 && length >= needed;
    // Bytes after the digits may only be 00 or FF padding; anything else means the first byte was
    // not a count.
    for (size_t i = needed; counted && i < length; ++i) counted = bytes[i] == 0x00 || bytes[i] == 0xFF;
  }
  if (counted) {
    if (n + 1 > capacity) return CKR_DEVICE_ERROR;
    for (size_t i = 0; i < n; ++i) {
      uint8_t byte = bytes[1 + i / 2];
      text[i] = static_cast<char>('0' + ((i % 2 == 0) ? (byte >> 4) : (byte & 0x0F)));
    }
    text[n] = '\0';
    *textLength = n;
    return CKR_OK;
  }
  // Two characters per byte and the terminator: a buffer of 72 takes at most 35 bytes as hex.
  if (length * 2 + 1 > capacity) return CKR_DEVICE_ERROR;
  int written = BytesToHex(bytes, length, text, capacity);
  if (written < 0) return CKR_DEVICE_ERROR;
  *textLength = static_cast<size_t>(written);
  return CKR_OK;
}

// Besides the serial number this sets the version, manufacturer and token label from
// EF(TokenInfo). Load calls it with two null pointers for those effects alone. Once cardId_ is
// set, later calls answer from memory.
CK_RV CProfilePkcs15::ReadSerialNumber(char* text, size_t* length) {
  auto answer = [&]() {
    if (length == nullptr) return CKR_OK;
    size_t idLength = cardId_.GetLength();
    // A number too long for the caller loses its leading characters: 16 characters into a length
    // of 8 return the last 8. The result has no terminator; the count goes back through length.
    size_t skip = idLength > *length ? idLength - *length : 0;
    *length = idLength - skip;
    if (text != nullptr && *length > 0) std::memcpy(text, cardId_.GetData() + skip, *length);
    return CKR_OK;
  };
  if (cardId_.GetLength() > 0) return answer();

  std::vector<uint8_t> work(kPkcs15FileCapacity);
  DataBlob blob{static_cast<uint32_t>(work.size()), work.data()};
  PinRecord none;
  CK_RV rv = ReadFile(PathOf(tokenInfoPath_), blob, none, 1);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to read EF(TokenInfo)", rv);
  Pkcs15TokenInfo info;
  if (DerPkcs15DecodeTokenInfo(&info, work.data(), blob.count) != kDerOk)
    return Traced("PKCS15 - Failed to decode EF(TokenInfo)", CKR_DEVICE_ERROR);
  if (info.version.present != 0) {
    // The encoded version counts from 0, so 0 becomes major version 1 and 1 becomes 2. The limit
    // of 255 prevents a wrap in the single byte. WriteTokenInfo picks its end bytes by this
    // number.
    versionMajor_ = static_cast<uint8_t>(info.version.value < 255 ? info.version.value + 1 : 255);
    versionMinor_ = 0;
  }
  if (info.manufacturerId.length > 0) {
    manufacturer_ = Text(info.manufacturerId);
    hasManufacturer_ = true;
  }
  if (info.label.length > 0) {
    tokenLabel_ = Text(info.label);
    hasTokenLabel_ = true;
  }
  char serial[72];
  size_t serialLength = 0;
  bool have = info.serialNumber.length > 0 && SerialToText(info.serialNumber.data, info.serialNumber.length,
                                                           serial, sizeof serial, &serialLength) == CKR_OK;
  // The number from the card itself is the second choice, used when the file has none or it does
  // not fit the buffer. Fifteen zeros are treated as no number at all.
  if (!have && card_ != nullptr) {
    serialLength = 32;
    have = card_->GetSerialNumber(serial, &serialLength) == CKR_OK && serialLength > 0 &&
           !(serialLength == 15 && std::memcmp(serial, "000000000000000", 15) == 0);
  }
  // A missing number is no error. The caller gets length 0, and cardId_ stays empty, so the next
  // call reads the file again.
  if (!have) {
    if (length != nullptr) *length = 0;
    return CKR_OK;
  }
  cardId_.Assign(serial, serialLength);
  // The file was read while cardId_ was still empty; now that the ID is known, its bytes are
  // entered in the cache under it.
  if (cache_ != nullptr) {
    DataBlob read{blob.count, work.data()};
    (void)cache_->Write(cardId_, PathOf(tokenInfoPath_), read);
  }
  return answer();
}

// With more than one user PIN the PIN's label is added in brackets, so that the tokens shown for
// one card can be told apart. If the PIN is not found or there is no room, the token label stands
// alone.
CK_RV CProfilePkcs15::GetTokenLabel(uint8_t pinBit, CK_UTF8CHAR* field, size_t size) {
  if (field == nullptr) return CKR_ARGUMENTS_BAD;
  if (!hasTokenLabel_) return Traced("PKCS15 - Label not read", CKR_GENERAL_ERROR);
  PinInfo info;
  if (GetPinCount() > 1 && GetPinInfo(pinBit, &info) == CKR_OK && tokenLabel_.size() + 3 < size) {
    std::string pinLabel(info.label, strnlen(info.label, sizeof info.label));
    // The 3 covers " (" and ")". With a field of 32 and a token label of 20 bytes, 9 are left for
    // the PIN label, and 20 + 2 + 9 + 1 fills the field exactly.
    size_t room = size - tokenLabel_.size() - 3;
    std::string text = tokenLabel_ + " (";
    text.append(pinLabel, 0,
                Utf8CutLength(pinLabel.c_str(), pinLabel.size() < room ? pinLabel.size() : room));
    text += ")";
    FillBlankField(text.data(), text.size(), field, size);
    return CKR_OK;
  }
  FillBlankField(tokenLabel_.data(), tokenLabel_.size(), field, size);
  return CKR_OK;
}

// The file is read, changed in memory and written back whole; a null label or serial keeps the
// value on the card. The decoded fields point into work, which must therefore stay unchanged until
// the encoding is done.
CK_RV CProfilePkcs15::WriteTokenInfo(const DerValue* label, const DerValue* serial, PinRecord& pin) {
  std::vector<uint8_t> work(kPkcs15FileCapacity);
  DataBlob blob{static_cast<uint32_t>(work.size()), work.data()};
  CK_RV rv = ReadFile(PathOf(tokenInfoPath_), blob, pin, 1);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to read EF(TokenInfo)", rv);
  Pkcs15TokenInfo info;
  if (DerPkcs15DecodeTokenInfo(&info, work.data(), blob.count) != kDerOk)
    return Traced("PKCS15 - Failed to decode EF(TokenInfo)", CKR_DEVICE_ERROR);
  if (serial != nullptr) info.serialNumber = *serial;
  if (label != nullptr) info.label = *label;
  std::vector<uint8_t> out(kPkcs15FileCapacity);
  // Two bytes are held back for the end bytes appended below.
  size_t length = kPkcs15FileCapacity - 2;
  if (DerPkcs15EncodeTokenInfo(info, out.data(), &length) != kDerOk)
    return Traced("PKCS15 - Failed to encode EF(TokenInfo)", CKR_DEVICE_ERROR);
  // The content is followed by 00 00 for versions below 2 and by FF FF from version 2 on.
  uint8_t end = versionMajor_ < 2 ? 0x00 : 0xFF;
  out[length] = end;
  out[length + 1] = end;
  DataBlob data{static_cast<uint32_t>(length + 2), out.data()};
  rv = WriteFile(PathOf(tokenInfoPath_), data, pin);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to write EF(TokenInfo)", rv);
  return CKR_OK;
}

// The number is stored in the form SerialToText reads back. The count byte holds two decimal
// digits, hence the limit of 99, and 99 digits take 50 more bytes, hence the array of 51.
CK_RV CProfilePkcs15::SetSerialNumber(const char* text, size_t length, PinRecord& pin) {
  if (text == nullptr || length > 99) return CKR_ARGUMENTS_BAD;
  uint8_t bytes[51] = {};
  // The count is written as BCD: length 12 gives 1 * 16 + 2 = 0x12.
  bytes[0] = static_cast<uint8_t>((length / 10) * 16 + length % 10);
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') Trace("PKCS15 - New card serial number must only contain digits");
    uint8_t digit = static_cast<uint8_t>(text[i] - '0') & 0x0F;
    bytes[1 + i / 2] |= (i % 2 == 0) ? static_cast<uint8_t>(digit << 4) : digit;
  }
  // An odd count leaves the last low nibble free, and it is filled with F: "12345" becomes 05 12
  // 34 5F.
  if (length % 2 == 1) bytes[1 + length / 2] |= 0x0F;
  DerValue serial{bytes, 1 + (length + 1) / 2};
  CK_RV rv = WriteTokenInfo(nullptr, &serial, pin);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to set token info", rv);
  // The ID in memory changes only once the card has accepted the new number.
  cardId_.Assign(text, length);
  if (cache_ != nullptr) cache_->Clear(cardId_);
  return CKR_OK;
}

CK_RV CProfilePkcs15::SetTokenLabel(const char* text, size_t length, PinRecord& pin) {
  if (text == nullptr) return CKR_ARGUMENTS_BAD;
  DerValue label{reinterpret_cast<const uint8_t*>(text), length};
  CK_RV rv = WriteTokenInfo(&label, nullptr, pin);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to set token info", rv);
  tokenLabel_.assign(text, length);
  hasTokenLabel_ = true;
  return CKR_OK;
}

namespace {

// Unused rows have position -1, and the type is tested before anyone reads the pin attributes of a
// record.
bool IsPin(const Pkcs15Row<Pkcs15AuthObject>& row) {
  return row.odfPosition >= 0 && row.record.type == kPkcs15AuthPin;
}

// GetPinCount, FindPinObject and AuthIdToPinBit all number PINs by this test, so a change here
// shifts the PIN bits everywhere.
bool IsUserPin(const Pkcs15Row<Pkcs15AuthObject>& row) {
  return IsPin(row) && (FirstByte(row.record.pin.pinFlags) & (kPinFlagsSoPin | kPinFlagsUnblockingPin)) == 0;
}

}  // namespace

uint32_t CProfilePkcs15::GetPinCount() {
  uint32_t count = 0;
  for (const auto& row : *authObjects_) count += IsUserPin(row) ? 1 : 0;
  return count;
}

// The result points into authObjects_ and is valid until ClearTables. On failure it is null and rv
// holds the error.
const Pkcs15AuthObject* CProfilePkcs15::FindPinObject(uint8_t pinBit, CK_RV* rv) const {
  const Pkcs15AuthObject* found = nullptr;
  if (pinBit == kPinBitSo) {
    for (const auto& row : *authObjects_) {
      if (IsPin(row) && (FirstByte(row.record.pin.pinFlags) & kPinFlagsSoPin) != 0) {
        found = &row.record;
        break;
      }
    }
  } else {
    uint8_t low = pinBit & 0x0F;
    // The bits 1, 2, 4 and 8 stand for the first to fourth user PIN in table order; any other low
    // nibble means the first.
    int wanted = low == 2 ? 2 : low == 4 ? 3 : low == 8 ? 4 : 1;
    int n = 0;
    for (const auto& row : *authObjects_) {
      if (IsUserPin(row) && ++n == wanted) {
        found = &row.record;
        break;
      }
    }
  }
  // The PIN's common authId names the object that guards it, so its PUK is the PIN row whose own
  // authId equals that value. A PIN without a common authId has no PUK to find.
  if (found != nullptr && (pinBit & kPinBitPuk) != 0) {
    const Pkcs15AuthObject* puk = nullptr;
    for (const auto& row : *authObjects_) {
      if (IsPin(row) && found->common.authId.length > 0 &&
          Equal(row.record.auth.authId, found->common.authId)) {
        puk = &row.record;
        break;
      }
    }
    if (puk == nullptr) {
      *rv = Traced("PKCS15 - Failed to locate the puk", CKR_DEVICE_ERROR);
      return nullptr;
    }
    found = puk;
  }
  if (found == nullptr) {
    *rv = Traced("PKCS15 - Failed to locate the pin", CKR_DEVICE_ERROR);
    return nullptr;
  }
  *rv = CKR_OK;
  return found;
}

CK_RV CProfilePkcs15::GetPinInfo(uint8_t pinBit, PinInfo* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  *info = PinInfo();
  CK_RV rv = CKR_OK;
  const Pkcs15AuthObject* pin = FindPinObject(pinBit, &rv);
  uint8_t describedBit = pinBit;
  // A card without an SO PIN object still gets a description, with fixed limits, instead of an
  // error.
  if (pin == nullptr && pinBit == kPinBitSo) {
    info->minLength = 0;
    info->maxLength = 64;
    info->storedLength = 64;
    info->flags = 0x91;
    return CKR_OK;
  }
  // A missing PUK is described by the PIN it belongs to. The described bit changes along with it,
  // so the reference and the remaining tries below are that PIN's.
  if (pin == nullptr && (pinBit & kPinBitPuk) != 0) {
    describedBit = pinBit & 0x0F;
    pin = FindPinObject(describedBit, &rv);
  }
  if (pin == nullptr) {
    Trace("PKCS15 - Failed to get pin location in EF(AODF)");
  } else {
    const Pkcs15PinAttributes& attributes = pin->pin;
    uint8_t flags = FirstByte(attributes.pinFlags);
    // The bit order is reversed: bit 0 of the BIT STRING, 0x80 in the byte, becomes 1 in the
    // flags, and 0x01 becomes 0x80.
    for (int n = 0; n < 8; ++n) {
      if ((flags & (0x80 >> n)) != 0) info->flags |= 1u << n;
    }
    // A change time of all zeros marks a PIN still in its transport state; SetPinChangeTime
    // replaces it with a real time.
    if (attributes.lastPinChangePresent != 0 && attributes.lastPinChangeLength == 15 &&
        std::memcmp(attributes.lastPinChange, "00000000000000Z", 15) == 0)
      info->flags |= kPinFlagTransport;
    bool bcd = attributes.pinType.value == 0;
    if (attributes.pinType.value == 0) info->flags |= kPinFlagDigits | kPinFlagBcd;
    if (attributes.pinType.value == 1) info->flags |= kPinFlagDigits;
    if (attributes.pinType.value == 3) info->flags |= kPinFlagDigits | kPinFlagHalfNibble;
    // Larger values are held at 255; a plain cast would turn 256 into 0.
    auto byte = [](uint32_t value) { return static_cast<uint8_t>(value > 255 ? 255 : value); };
    info->minLength = byte(attributes.minLength.value);
    info->storedLength = byte(attributes.storedLength.value);
    // Without a maximum the stored length decides. BCD packs two digits in a byte, so 8 stored
    // bytes allow 16 digits.
    uint32_t maximum = attributes.maxLength.present != 0 ? attributes.maxLength.value
                                                         : attributes.storedLength.value * (bcd ? 2 : 1);
    info->maxLength = byte(maximum);
    info->padChar = attributes.padCharPresent != 0 ? attributes.padChar[0] : 0;
    const DerValue& path = attributes.path.efidPath;
    if (!info->path.SetOwn(path.data, path.length)) info->path = CardPath();
    // The last byte of the label field is left free for the terminator.
    size_t labelLength =
        pin->common.label.length < sizeof info->label - 1 ? pin->common.label.length : sizeof info->label - 1;
    labelLength = Utf8CutLength(reinterpret_cast<const char*>(pin->common.label.data), labelLength);
    if (labelLength > 0) std::memcpy(info->label, pin->common.label.data, labelLength);
    if (card_ != nullptr) {
      PinRecord record;
      record.pinBit = describedBit;
      (void)GetPinReference(describedBit, &record.reference);
      record.pinPath = info->path;
      uint32_t tries = card_->GetPinTriesLeft(record);
      // Only the last three states raise a flag, and at most one of them; higher counts leave the
      // flags alone.
      if (tries == 0) info->flags |= kPinFlagLocked;
      if (tries == 1) info->flags |= kPinFlagFinalTry;
      if (tries == 2) info->flags |= kPinFlagCountLow;
    }
  }
  // For these two manufacturers the PIN is reported as initialized whatever the card's objects
  // say, even if the lookup failed.
  if (manufacturer_ == "Brumsen AB" || manufacturer_ == "Kalvor AB") info->flags |= kPinFlagInitialized;
  return rv;
}

// Without a PIN object or a reference in it, the PIN bit itself serves as the reference, so a
// failed lookup is not reported to the caller.
CK_RV CProfilePkcs15::GetPinReference(uint8_t pinBit, uint8_t* reference) {
  if (reference == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  const Pkcs15AuthObject* pin = FindPinObject(pinBit, &rv);
  if (pin != nullptr && pin->pin.pinReference.present != 0) {
    *reference = static_cast<uint8_t>(pin->pin.pinReference.value);
  } else {
    *reference = pinBit;
  }
  return CKR_OK;
}

// The change time is set in the loaded table only; nothing is written to the card here.
CK_RV CProfilePkcs15::SetPinChangeTime(uint8_t pinBit) {
  CK_RV rv = CKR_OK;
  const Pkcs15AuthObject* pin = FindPinObject(pinBit, &rv);
  if (pin == nullptr) return Traced("PKCS15 - Failed to get pin location in EF(AODF)", rv);
  // The row index is recovered from the record's address. The search ends because FindPinObject
  // returns only records of this table.
  size_t row = 0;
  while (&(*authObjects_)[row].record != pin) ++row;
  char now[32];
  TimeFormatUtc(now, sizeof now, "%.4d%.2d%.2d%.2d%.2d%.2dZ", std::time(nullptr));
  // The record keeps only a pointer, so the text lives in a member slot of the same row. The
  // pointer is taken after the assignment, which may move the string's bytes.
  pinChangeTimes_[row] = now;
  Pkcs15PinAttributes& attributes = (*authObjects_)[row].record.pin;
  attributes.lastPinChange = reinterpret_cast<const uint8_t*>(pinChangeTimes_[row].data());
  attributes.lastPinChangeLength = pinChangeTimes_[row].size();
  attributes.lastPinChangePresent = 1;
  return CKR_OK;
}

// Finds the PIN bit for an object: its own authId comes first, and the access rules are consulted
// only when that is empty.
CK_RV CProfilePkcs15::AuthIdToPinBit(const DerValue& authId, uint8_t* pinBit, const DerValue& rules) const {
  DerValue wanted = authId;
  if (wanted.length == 0 && rules.length > 0) {
    auto decoded = std::make_unique<Pkcs15AccessControlRules>();
    if (DerPkcs15DecodeAccessControlRules(decoded.get(), rules.data, rules.length) == kDerOk) {
      for (uint32_t i = 0; i < decoded->count; ++i) {
        const Pkcs15AccessControlRule& rule = decoded->rules[i];
        // 0x40 and 0x20 are the update and execute bits of the access mode. The first rule with
        // either of them decides, and later rules are not looked at.
        if ((FirstByte(rule.accessMode) & 0x60) == 0) continue;
        if (rule.condition.kind == kPkcs15ConditionOr) {
          for (uint32_t c = 0; c < rule.condition.count; ++c) {
            if (rule.condition.conditions[c].kind == kPkcs15ConditionAuthId) {
              wanted = rule.condition.conditions[c].authId;
              break;
            }
          }
        }
        break;
      }
    }
  }
  *pinBit = kPinBitUser1;
  // An object that names no PIN is assigned to the first user PIN.
  if (wanted.length == 0) return CKR_OK;
  int position = 0;
  // Positions are counted as in FindPinObject, so the bit leads back to the same row: the third
  // user PIN gives 1 << 2 = 4.
  for (const auto& row : *authObjects_) {
    if (!IsUserPin(row)) continue;
    ++position;
    if (!Equal(row.record.auth.authId, wanted)) continue;
    // A PIN bit has only four user positions, so a match on a fifth PIN is an error.
    if (position > 4) return Traced("PKCS15 - We only support 4 pin objects", CKR_DEVICE_ERROR);
    *pinBit = static_cast<uint8_t>(1u << (position - 1));
    return CKR_OK;
  }
  // An authId that matches no user PIN, such as that of the SO PIN, also ends with the first user
  // PIN and no error.
  return CKR_OK;
}
