/*
 * Converts between PKCS #11 structures in memory and the byte layouts that single-sign-on payloads
 * use. Everything rests on SsoLoad32 and SsoStore32; CFields and CReadFields chain them into fixed
 * layouts, so an encoder and its decoder must name the same fields in the same order. CSsoPayload
 * builds a payload by appending and CSsoCursor takes one apart with bounds checks. Templates
 * travel flattened: one side flattens, the other points attributes into the flat bytes, and the
 * reply is merged back into the caller's template by position.
 */
#include "common/sso/sso_codec.h"

#include <cstring>

#include "common/base/helper.h"
#include "common/base/trace.h"

namespace {

constexpr size_t kEntryHeader = 8;

// Writes the fields of one structure in order.
class CFields {
 public:
  // Nothing here checks the room: the caller provides as many bytes as the chained fields add up
  // to.
  explicit CFields(uint8_t* out) : at_(out) {}
  CFields& Text(const CK_UTF8CHAR* text, size_t size) {
    std::memcpy(at_, text, size);
    at_ += size;
    return *this;
  }
  CFields& Version(const CK_VERSION& v) {
    *at_++ = v.major;
    *at_++ = v.minor;
    return *this;
  }
  // Takes four bytes whatever the width of CK_ULONG, which keeps the layout the same for 32-bit
  // and 64-bit processes.
  CFields& Ulong(CK_ULONG value) {
    SsoStore32(at_, SsoWireUlong(value));
    at_ += 4;
    return *this;
  }

 private:
  uint8_t* at_;
};

// Reads them back.
class CReadFields {
 public:
  explicit CReadFields(const uint8_t* in) : at_(in) {}
  CReadFields& Text(CK_UTF8CHAR* text, size_t size) {
    std::memcpy(text, at_, size);
    at_ += size;
    return *this;
  }
  CReadFields& Version(CK_VERSION* v) {
    v->major = *at_++;
    v->minor = *at_++;
    return *this;
  }
  CReadFields& Ulong(CK_ULONG* value) {
    *value = SsoUlong(SsoLoad32(at_));
    at_ += 4;
    return *this;
  }

 private:
  const uint8_t* at_;
};

uint32_t WireLength(const CK_ATTRIBUTE& a) {
  // A null pointer with length 16 gives 0xF0000010, a real buffer of 16 gives 0x10, and a buffer
  // of 0x10000000 bytes or more gives 0xFFFFFFFF. The receiver tells a size query from a value by
  // these top bits alone.
  if (a.pValue == nullptr) return static_cast<uint32_t>(a.ulValueLen) | kSsoNoValue;
  return a.ulValueLen >= kSsoValueLimit ? kSsoUnavailable : static_cast<uint32_t>(a.ulValueLen);
}

}  // namespace

uint32_t SsoLoad32(const uint8_t* at) {
  // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
  // fit a signed int. The bytes 10 01 00 00 read as 0x110.
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

void SsoStore32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t SsoWireUlong(CK_ULONG value) {
  return value > 0xFFFFFFFFul ? kSsoUnavailable : static_cast<uint32_t>(value);
}

CK_ULONG SsoUlong(uint32_t wire) { return wire == kSsoUnavailable ? CK_UNAVAILABLE_INFORMATION : wire; }

// ---- CSsoPayload ----

CSsoPayload::~CSsoPayload() { HelperWipe(bytes_.data(), bytes_.size()); }

size_t CSsoPayload::U8(uint8_t value) {
  size_t at = bytes_.size();
  bytes_.push_back(value);
  return at;
}

size_t CSsoPayload::U32(uint32_t value) {
  size_t at = bytes_.size();
  bytes_.resize(at + 4);
  SsoStore32(bytes_.data() + at, value);
  return at;
}

size_t CSsoPayload::Bytes(const void* data, size_t length) {
  // The room is made first and may move the storage, so data must not point into this payload.
  // Null data leaves the new bytes zero.
  size_t at = Zeros(length);
  if (length > 0 && data != nullptr) std::memcpy(bytes_.data() + at, data, length);
  return at;
}

size_t CSsoPayload::Zeros(size_t length) {
  size_t at = bytes_.size();
  // Growing by hand, so no copy of earlier bytes is left unwiped.
  if (bytes_.capacity() < at + length) {
    std::vector<uint8_t> bigger;
    // At least doubles, so repeated appends stay cheap: 60 bytes in a capacity of 64 plus 8 more
    // need 68 and reserve 128.
    bigger.reserve(std::max(at + length, 2 * bytes_.capacity()));
    bigger.assign(bytes_.begin(), bytes_.end());
    // Must come before the swap, after which the old storage belongs to the local vector and is
    // freed with it.
    HelperWipe(bytes_.data(), bytes_.size());
    bytes_.swap(bigger);
  }
  bytes_.resize(at + length, 0);
  return at;
}

// ---- CSsoCursor ----

uint8_t* CSsoCursor::Field(size_t length) {
  // The offset never passes the size, so the subtraction cannot wrap, while offset plus length
  // could. With size 10 and offset 8, a length of 4 exceeds the 2 left and fails without moving
  // the offset.
  if (!ok_ || length > size_ - offset_) {
    ok_ = false;
    return nullptr;
  }
  uint8_t* at = data_ + offset_;
  offset_ += length;
  return at;
}

bool CSsoCursor::U8(uint8_t* value) {
  uint8_t* at = Field(1);
  if (at == nullptr) return false;
  *value = *at;
  return true;
}

bool CSsoCursor::U32(uint32_t* value) {
  uint8_t* at = Field(4);
  if (at == nullptr) return false;
  *value = SsoLoad32(at);
  return true;
}

// ---- information structures ----

void SsoEncodeInfo(const CK_INFO& i, uint8_t* out) {
  // The fields add up to 2 + 32 + 4 + 32 + 2 = 72 bytes, which is kSsoInfoSize.
  CFields(out)
      .Version(i.cryptokiVersion)
      .Text(i.manufacturerID, 32)
      .Ulong(i.flags)
      .Text(i.libraryDescription, 32)
      .Version(i.libraryVersion);
}

void SsoDecodeInfo(const uint8_t* in, CK_INFO* i) {
  CReadFields(in)
      .Version(&i->cryptokiVersion)
      .Text(i->manufacturerID, 32)
      .Ulong(&i->flags)
      .Text(i->libraryDescription, 32)
      .Version(&i->libraryVersion);
}

void SsoEncodeSlotInfo(const CK_SLOT_INFO& i, uint8_t* out) {
  // 64 + 32 + 4 + 2 + 2 = 104 bytes, which is kSsoSlotInfoSize.
  CFields(out)
      .Text(i.slotDescription, 64)
      .Text(i.manufacturerID, 32)
      .Ulong(i.flags)
      .Version(i.hardwareVersion)
      .Version(i.firmwareVersion);
}

void SsoDecodeSlotInfo(const uint8_t* in, CK_SLOT_INFO* i) {
  CReadFields(in)
      .Text(i->slotDescription, 64)
      .Text(i->manufacturerID, 32)
      .Ulong(&i->flags)
      .Version(&i->hardwareVersion)
      .Version(&i->firmwareVersion);
}

void SsoEncodeTokenInfo(const CK_TOKEN_INFO& i, uint8_t* out) {
  // 96 bytes of text, eleven words (44), two versions (4) and the time (16) make 160, which is
  // kSsoTokenInfoSize. A field added or moved here has to change in the decoder too.
  CFields(out)
      .Text(i.label, 32)
      .Text(i.manufacturerID, 32)
      .Text(i.model, 16)
      .Text(i.serialNumber, 16)
      .Ulong(i.flags)
      .Ulong(i.ulMaxSessionCount)
      .Ulong(i.ulSessionCount)
      .Ulong(i.ulMaxRwSessionCount)
      .Ulong(i.ulRwSessionCount)
      .Ulong(i.ulMaxPinLen)
      .Ulong(i.ulMinPinLen)
      .Ulong(i.ulTotalPublicMemory)
      .Ulong(i.ulFreePublicMemory)
      .Ulong(i.ulTotalPrivateMemory)
      .Ulong(i.ulFreePrivateMemory)
      .Version(i.hardwareVersion)
      .Version(i.firmwareVersion)
      .Text(i.utcTime, 16);
}

void SsoDecodeTokenInfo(const uint8_t* in, CK_TOKEN_INFO* i) {
  CReadFields(in)
      .Text(i->label, 32)
      .Text(i->manufacturerID, 32)
      .Text(i->model, 16)
      .Text(i->serialNumber, 16)
      .Ulong(&i->flags)
      .Ulong(&i->ulMaxSessionCount)
      .Ulong(&i->ulSessionCount)
      .Ulong(&i->ulMaxRwSessionCount)
      .Ulong(&i->ulRwSessionCount)
      .Ulong(&i->ulMaxPinLen)
      .Ulong(&i->ulMinPinLen)
      .Ulong(&i->ulTotalPublicMemory)
      .Ulong(&i->ulFreePublicMemory)
      .Ulong(&i->ulTotalPrivateMemory)
      .Ulong(&i->ulFreePrivateMemory)
      .Version(&i->hardwareVersion)
      .Version(&i->firmwareVersion)
      .Text(i->utcTime, 16);
}

void SsoEncodeSessionInfo(const CK_SESSION_INFO& i, uint8_t* out) {
  CFields(out).Ulong(i.slotID).Ulong(i.state).Ulong(i.flags).Ulong(i.ulDeviceError);
}

void SsoDecodeSessionInfo(const uint8_t* in, CK_SESSION_INFO* i) {
  CReadFields(in).Ulong(&i->slotID).Ulong(&i->state).Ulong(&i->flags).Ulong(&i->ulDeviceError);
}

void SsoEncodeMechanismInfo(const CK_MECHANISM_INFO& i, uint8_t* out) {
  CFields(out).Ulong(i.ulMinKeySize).Ulong(i.ulMaxKeySize).Ulong(i.flags);
}

// ---- the client area ----

uint32_t SsoAreaWaiters(const uint8_t* area) { return SsoLoad32(area); }
void SsoSetAreaWaiters(uint8_t* area, uint32_t count) { SsoStore32(area, count); }
// Entries follow the 4-byte count, so entry 99 lies at offset 400 and the area takes 404 bytes.
// The index is not checked.
uint32_t SsoAreaEntry(const uint8_t* area, size_t index) { return SsoLoad32(area + 4 + 4 * index); }

void SsoFillEmptyArea(uint8_t* area) {
  SsoSetAreaWaiters(area, 0);
  // Filling with 0xFF bytes makes every entry read as kSsoAreaEmpty.
  std::memset(area + 4, 0xFF, 4 * kSsoAreaEntries);
}

bool SsoAreaRemoveFirst(uint8_t* area) {
  // Moves 99 entries down by one and empties the last, which keeps the queue free of gaps: 3, 7,
  // empty becomes 7, empty. The waiter count is left alone.
  std::memmove(area + 4, area + 8, 4 * (kSsoAreaEntries - 1));
  SsoStore32(area + 4 + 4 * (kSsoAreaEntries - 1), kSsoAreaEmpty);
  return SsoAreaEntry(area, 0) == kSsoAreaEmpty;
}

void SsoAreaQueue(uint8_t* area, uint32_t slot) {
  // The first empty entry ends the queue, so reaching it proves that the slot is not queued yet.
  for (size_t i = 0; i < kSsoAreaEntries; ++i) {
    uint32_t entry = SsoAreaEntry(area, i);
    if (entry == slot) return;
    if (entry == kSsoAreaEmpty) {
      SsoStore32(area + 4 + 4 * i, slot);
      return;
    }
  }
}

// ---- templates ----

size_t WrapperFlatSize(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
  size_t size = 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    uint32_t length = WireLength(attributes[i]);
    // A 4-byte value takes 12 bytes; an attribute with a null pointer takes only its 8-byte
    // header.
    size += kEntryHeader + (length < kSsoValueLimit ? length : 0);
  }
  return size;
}

CK_RV WrapperConvertFromTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, uint8_t* out, size_t* room,
                                 bool valueRoomOnly) {
  size_t at = 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = attributes[i];
    uint32_t length = WireLength(a);
    size_t value = length < kSsoValueLimit ? length : 0;
    // Refuses a value too long for the wire, a type wider than 32 bits, and an entry beyond the
    // room. What is written never exceeds *room, so the subtraction cannot wrap.
    if ((a.pValue != nullptr && a.ulValueLen >= kSsoValueLimit) || a.type > 0xFFFFFFFFul ||
        kEntryHeader + value > *room - at) {
      Trace("Wrapper Pkcs11 - Failed to convert from template");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    SsoStore32(out + at, static_cast<uint32_t>(a.type));
    SsoStore32(out + at + 4, length);
    if (value > 0) {
      // Zeros stand in for the contents of a buffer that is only waiting to be filled, so those
      // contents do not travel.
      if (valueRoomOnly)
        std::memset(out + at + kEntryHeader, 0, value);
      else
        std::memmove(out + at + kEntryHeader, a.pValue, value);
    }
    at += kEntryHeader + value;
  }
  *room = at;
  return CKR_OK;
}

CK_RV WrapperConvertToTemplate(uint8_t* flat, size_t size, CK_ATTRIBUTE* attributes, CK_ULONG* count) {
  CSsoCursor cursor(flat, size);
  CK_ULONG found = 0;
  while (cursor.offset() < size) {
    uint32_t type = 0, length = 0;
    if (!cursor.U32(&type) || !cursor.U32(&length)) {
      Trace("Wrapper Pkcs11 - Failed to convert to template");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    uint8_t* value = nullptr;
    if (length < kSsoValueLimit && (value = cursor.Field(length)) == nullptr) {
      Trace("Wrapper Pkcs11 - Failed to convert to template");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Tested before the entry is written, so the array is never overrun.
    if (found == *count) return CKR_ARGUMENTS_BAD;
    attributes[found].type = type;
    // The pointer refers into the flat block, which must outlive the template. Writing through it
    // changes the block itself.
    attributes[found].pValue = length < kSsoValueLimit ? value : nullptr;
    attributes[found].ulValueLen = length < kSsoValueLimit ? length : 0;
    // An empty value still points into the block, never at null.
    ++found;
  }
  *count = found;
  return CKR_OK;
}

CK_RV WrapperUpdateTemplate(const uint8_t* reply, size_t size, CK_ATTRIBUTE* attributes, CK_ULONG count) {
  size_t at = 0;
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (size - at < kEntryHeader) return CKR_GENERAL_ERROR;
    uint32_t type = SsoLoad32(reply + at);
    uint32_t length = SsoLoad32(reply + at + 4);
    at += kEntryHeader;
    // The reply is matched by position, so a differing type means that it belongs to another
    // template.
    if (type != static_cast<uint32_t>(attributes[i].type)) return CKR_GENERAL_ERROR;
    CK_ATTRIBUTE& a = attributes[i];
    // Has to precede the next test, which 0xFFFFFFFF would also pass.
    if (length == kSsoUnavailable) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      continue;
    }
    if (length >= kSsoValueLimit) {
      // No value came back: the length the value needs.
      CK_ULONG needed = length & ~kSsoNoValue;
      // With a null pointer the caller only asked for the size, so the length is the answer and
      // not an error: 0xF0000020 yields 32.
      if (a.pValue != nullptr) result = CKR_BUFFER_TOO_SMALL;
      a.ulValueLen = needed;
      continue;
    }
    if (size - at < length) return CKR_GENERAL_ERROR;
    if (a.pValue != nullptr) {
      // A short buffer does not stop the loop; the attribute gets the length it needs and the ones
      // after it are still updated.
      if (a.ulValueLen < length) {
        result = CKR_BUFFER_TOO_SMALL;
      } else {
        std::memcpy(a.pValue, reply + at, length);
      }
    }
    a.ulValueLen = length;
    at += length;
  }
  return result;
}
