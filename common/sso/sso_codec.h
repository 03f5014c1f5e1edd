// The byte encoding of single-sign-on payloads: 32-bit little-endian
// fields written and read one by one (never a structure copied), every
// length checked against what is left; the PKCS #11 information structures
// in their packed 32-bit layouts; and the flat attribute templates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"

// A length whose top four bits are set carries no value bytes (a size query,
// or an unavailable length).
inline constexpr uint32_t kSsoNoValue = 0xF0000000u;
inline constexpr uint32_t kSsoValueLimit = 0x10000000u;
inline constexpr uint32_t kSsoUnavailable = 0xFFFFFFFFu;
// The server takes at most this many attributes of one template.
inline constexpr CK_ULONG kSsoTemplateLimit = 32;

inline constexpr size_t kSsoInfoSize = 72;
inline constexpr size_t kSsoSlotInfoSize = 104;
inline constexpr size_t kSsoTokenInfoSize = 160;
inline constexpr size_t kSsoSessionInfoSize = 16;
inline constexpr size_t kSsoMechanismInfoSize = 12;
inline constexpr size_t kSsoMechanismRecordSize = 12;

uint32_t SsoLoad32(const uint8_t* at);
void SsoStore32(uint8_t* at, uint32_t value);
// A CK_ULONG on the wire: CK_UNAVAILABLE_INFORMATION, and anything that
// does not fit 32 bits, travels as 0xFFFFFFFF, which reads back as
// CK_UNAVAILABLE_INFORMATION.
uint32_t SsoWireUlong(CK_ULONG value);
CK_ULONG SsoUlong(uint32_t wire);

// Builds a payload; the bytes are wiped when it goes.
class CSsoPayload {
 public:
  CSsoPayload() = default;
  ~CSsoPayload();
  CSsoPayload(const CSsoPayload&) = delete;
  CSsoPayload& operator=(const CSsoPayload&) = delete;

  // Each returns the offset of what it wrote. They may throw std::bad_alloc.
  size_t U8(uint8_t value);
  size_t U32(uint32_t value);
  size_t Ulong(CK_ULONG value) { return U32(SsoWireUlong(value)); }
  size_t Bytes(const void* data, size_t length);
  size_t Zeros(size_t length);

  uint8_t* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  uint32_t At32(size_t offset) const { return SsoLoad32(bytes_.data() + offset); }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Reads a payload in place; every field must end inside it. A failed read
// leaves the cursor failed for good.
class CSsoCursor {
 public:
  CSsoCursor(uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool U8(uint8_t* value);
  bool U32(uint32_t* value);
  // The next length bytes, or null when they run past the end.
  uint8_t* Field(size_t length);
  size_t offset() const { return offset_; }
  bool ok() const { return ok_; }

 private:
  uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
  bool ok_ = true;
};

// The information structures in their packed layouts.
void SsoEncodeInfo(const CK_INFO& info, uint8_t* out);
void SsoDecodeInfo(const uint8_t* in, CK_INFO* info);
void SsoEncodeSlotInfo(const CK_SLOT_INFO& info, uint8_t* out);
void SsoDecodeSlotInfo(const uint8_t* in, CK_SLOT_INFO* info);
void SsoEncodeTokenInfo(const CK_TOKEN_INFO& info, uint8_t* out);
void SsoDecodeTokenInfo(const uint8_t* in, CK_TOKEN_INFO* info);
void SsoEncodeSessionInfo(const CK_SESSION_INFO& info, uint8_t* out);
void SsoDecodeSessionInfo(const uint8_t* in, CK_SESSION_INFO* info);
void SsoEncodeMechanismInfo(const CK_MECHANISM_INFO& info, uint8_t* out);

// The client area: a 32-bit waiter count, then 100 slot ids in arrival
// order, 0xFFFFFFFF marking an empty entry (and every one after it).
inline constexpr size_t kSsoAreaEntries = 100;
inline constexpr uint32_t kSsoAreaEmpty = 0xFFFFFFFFu;
uint32_t SsoAreaWaiters(const uint8_t* area);
void SsoSetAreaWaiters(uint8_t* area, uint32_t count);
uint32_t SsoAreaEntry(const uint8_t* area, size_t index);
void SsoFillEmptyArea(uint8_t* area);
// Removes the first entry; true when the queue is empty afterwards.
bool SsoAreaRemoveFirst(uint8_t* area);
// Queues a slot once; a full queue drops it.
void SsoAreaQueue(uint8_t* area, uint32_t slot);

// Flattens a template (the caller's is only read) into room bytes: per
// attribute its type, its wire length (a null value pointer gives the length
// OR 0xF0000000) and, below 0x10000000, the value bytes, or zeros when only
// room is asked for (valueRoomOnly). *room becomes the bytes written;
// CKR_ATTRIBUTE_VALUE_INVALID when they do not fit.
CK_RV WrapperConvertFromTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, uint8_t* out, size_t* room,
                                 bool valueRoomOnly = false);
// The bytes a template takes flattened.
size_t WrapperFlatSize(const CK_ATTRIBUTE* attributes, CK_ULONG count);
// Unflattens on the server, value pointers into the flat bytes; *count is
// the room of the array in and the attributes found out. An entry or value
// running past size: CKR_ATTRIBUTE_VALUE_INVALID; more attributes than the
// array holds: CKR_ARGUMENTS_BAD (never dropped).
CK_RV WrapperConvertToTemplate(uint8_t* flat, size_t size, CK_ATTRIBUTE* attributes, CK_ULONG* count);
// Copies a reply back into the caller's template: types in step, lengths
// (0xFFFFFFFF as CK_UNAVAILABLE_INFORMATION), values where the caller's
// buffer holds them. CKR_BUFFER_TOO_SMALL when one does not; 5 when the
// reply does not match the template.
CK_RV WrapperUpdateTemplate(const uint8_t* reply, size_t size, CK_ATTRIBUTE* attributes, CK_ULONG count);
