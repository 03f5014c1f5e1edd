#include "p11/card/drivers/card_siemens.h"

#include <cstring>

#include "common/base/trace.h"

CK_RV CardOsNormaliseNumber(bool toCard, const uint8_t* number, size_t length, uint8_t* out,
                            size_t* outLength, bool computeShift) {
  if (number == nullptr || length == 0 || out == nullptr || outLength == nullptr) return CKR_DEVICE_ERROR;
  if (toCard) {
    if (*outLength < length + 1) return CKR_DEVICE_ERROR;
    unsigned shift = 0;
    if (computeShift) {
      shift = 8;
      for (uint8_t top = number[0]; top != 0; top >>= 1) --shift;
    }
    // Shifted within the n bytes; bits leaving the first byte are dropped.
    for (size_t i = 0; i < length; ++i) {
      const unsigned next = i + 1 < length ? number[i + 1] : 0;
      const unsigned word = (static_cast<unsigned>(number[i]) << 8) | next;
      out[1 + i] = static_cast<uint8_t>((word << shift) >> 8);
    }
    out[0] = static_cast<uint8_t>(shift);
    *outLength = length + 1;
    return CKR_OK;
  }
  const unsigned shift = number[0];
  if (shift > 8 || length < 2 || *outLength < length - 1) return CKR_DEVICE_ERROR;
  const size_t n = length - 1;
  const uint8_t* value = number + 1;
  // Left to right, each input byte read before its place is written, so
  // the output may be the input itself (the value moves one to the front).
  uint8_t carry = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t byte = value[i];
    const unsigned word = (static_cast<unsigned>(carry) << 8) | byte;
    carry = byte;
    out[i] = static_cast<uint8_t>(word >> shift);
  }
  *outLength = n;
  return CKR_OK;
}

uint8_t CardOsMapAccessCondition(uint8_t access) {
  switch (access) {
    case kFileAccessAlways:
      return 0x00;
    case 0x01:
      return 0x10;
    case 0x02:
      return 0x20;
    case kFileAccessSo:
      return 0x40;
    default:
      return 0xF0;
  }
}

CK_RV CardOsFormatHeader(const char* who, uint8_t kind, uint16_t fid, uint32_t size,
                         const uint8_t access[kFileAccessCount], const uint8_t* name, size_t nameLength,
                         uint8_t (*mapAccess)(uint8_t), uint8_t* buffer, size_t* length) {
  if (buffer == nullptr || length == nullptr || *length < kCardHeaderRoom) {
    Trace("%s - We need 64 bytes for header", who);
    return CKR_DEVICE_ERROR;
  }
  if (size > 0xFFFF) {
    Trace("%s - File size %u does not fit", who, size);
    return CKR_DEVICE_ERROR;
  }
  uint8_t descriptor = 0x00;
  if (kind == kCardFileEf) descriptor = 0x01;
  if (kind == kCardFileDf) descriptor = 0x38;
  if (kind == kCardFileSec) descriptor = 0x09;
  if (kind == kCardFileKey) descriptor = 0x08;
  uint8_t conditions[6];
  const uint8_t ff = kFileAccessAlways;
  const uint8_t never = kFileAccessNever;
  if (kind == kCardFileKey) {
    const uint8_t c[6] = {access[2], ff, ff, access[4], never, never};
    std::memcpy(conditions, c, 6);
  } else if (kind == kCardFileDf) {
    const uint8_t c[6] = {access[0], ff, access[4], access[3], never, never};
    std::memcpy(conditions, c, 6);
  } else {
    const uint8_t c[6] = {access[0], ff, access[1], access[4], never, never};
    std::memcpy(conditions, c, 6);
  }
  size_t n = 2;
  auto put = [&](std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) buffer[n++] = b;
  };
  put({0x81, 0x02, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
  put({0x82, 0x01, descriptor});
  put({0x83, 0x02, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)});
  put({0x85, 0x03, static_cast<uint8_t>(kind == kCardFileDf ? 0x03 : 0x01), 0x00, 0x00});
  put({0x86, 0x06});
  for (uint8_t c : conditions) buffer[n++] = mapAccess(c);
  if (kind == kCardFileDf && name != nullptr && nameLength > 0) {
    const size_t cut = nameLength < 16 ? nameLength : 16;
    put({0x84, static_cast<uint8_t>(cut)});
    std::memcpy(buffer + n, name, cut);
    n += cut;
  }
  buffer[0] = 0x6F;
  buffer[1] = static_cast<uint8_t>(n - 2);
  *length = n;
  return CKR_OK;
}

uint8_t* CardOsAppendKeyComponent(const char* who, const uint8_t* number, size_t length, uint8_t* position,
                                  size_t room, bool computeShift) {
  if (position == nullptr) return nullptr;
  if (length + 3 > room || length + 1 > 0xFF) {
    Trace("%s - Buffer too small", who);
    return nullptr;
  }
  size_t n = room - 2;
  if (CardOsNormaliseNumber(true, number, length, position + 2, &n, computeShift) != CKR_OK) {
    Trace("%s - Failed to format key", who);
    return nullptr;
  }
  position[0] = 0x80;
  position[1] = static_cast<uint8_t>(n);
  return position + 2 + n;
}
