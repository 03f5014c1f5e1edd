// What the CardOS driver shares with the drivers of related cards (SetCOS
// 3.4, 4.3 and 5.0 speak the CardOS file parameters and key bodies): the
// normalised numbers of key files, the access translation, the CREATE FILE
// parameters and the CardOS status-word rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/pkcs11.h"
#include "p11/card/card_types.h"
#include "p11/card/status_words.h"

// A number of n bytes goes to the card as n + 1 bytes: a shift count s, then
// the number shifted left by s bits within its n bytes. With computeShift, s
// sets the top bit (8 minus the bit length of the first byte), else s is 0.
// From the card the first byte is the shift (at most 8) and the rest is
// shifted right by it. An empty number, a shift above 8 or too small an
// output (*outLength is the capacity in, the bytes written out) give
// CKR_DEVICE_ERROR.
CK_RV CardOsNormaliseNumber(bool toCard, const uint8_t* number, size_t length, uint8_t* out,
                            size_t* outLength, bool computeShift);

// The profile's access byte as a CardOS access condition: FF always 00,
// PIN 1 10, PIN 2 20, the security officer 40, anything else never (F0).
uint8_t CardOsMapAccessCondition(uint8_t access);

// File kinds of FormatHeader.
inline constexpr uint8_t kCardFileEf = 1;
inline constexpr uint8_t kCardFileDf = 2;
inline constexpr uint8_t kCardFileSec = 3;
inline constexpr uint8_t kCardFileKey = 4;
inline constexpr size_t kCardHeaderRoom = 64;

// The CardOS CREATE FILE parameters: 6F L, 81 02 size, 82 01 descriptor,
// 83 02 identifier, 85 03 x 00 00, 86 06 six access conditions, and for a
// dedicated file 84 n name (at most 16 bytes). mapAccess translates the
// access bytes (the SetCOS drivers pass their own). The buffer needs 64
// bytes ("<who> - We need 64 bytes for header"); a size above 0xFFFF does
// not fit the two size bytes. CKR_DEVICE_ERROR on both.
CK_RV CardOsFormatHeader(const char* who, uint8_t kind, uint16_t fid, uint32_t size,
                         const uint8_t access[kFileAccessCount], const uint8_t* name, size_t nameLength,
                         uint8_t (*mapAccess)(uint8_t), uint8_t* buffer, size_t* length);

// One key-file component: 80, n + 1, the normalised number. Returns the
// position after it, or null (nothing written) without a position, with
// fewer than n + 3 bytes of room ("<who> - Buffer too small") or when the
// number cannot be normalised ("<who> - Failed to format key").
uint8_t* CardOsAppendKeyComponent(const char* who, const uint8_t* number, size_t length, uint8_t* position,
                                  size_t room, bool computeShift);

// The size rounding of new elementary files: ((size + 95) rounded down to a
// multiple of 64) - 32, so 0 to 32 give 32 and 33 to 96 give 96.
constexpr uint64_t CardOsRoundFileSize(uint64_t size) { return ((size + 95) / 64) * 64 - 32; }

// The CardOS status words: exact ones, then by SW1 (61 and 9F fine; 63, 69
// and 6A a wrong PIN); everything else a device error.
inline constexpr std::array<StatusWordRule, 22> kCardOsStatusTable = {{
    SwExact(0x9000, CKR_OK),
    SwExact(0x6981, CKR_X_FILE_INCOMPATIBLE),
    SwExact(0x6983, CKR_PIN_LOCKED),
    SwExact(0x6A84, CKR_DEVICE_MEMORY),
    SwExact(0x9210, CKR_DEVICE_MEMORY),
    SwExact(0x9240, CKR_DEVICE_MEMORY),
    SwExact(0x9400, CKR_DEVICE_ERROR),
    SwExact(0x9402, CKR_DEVICE_ERROR),
    SwExact(0x9404, CKR_DEVICE_ERROR),
    SwExact(0x9408, CKR_DEVICE_ERROR),
    SwExact(0x9802, CKR_DEVICE_ERROR),
    SwExact(0x9808, CKR_DEVICE_ERROR),
    SwExact(0x9810, CKR_DEVICE_ERROR),
    SwExact(0x9804, CKR_PIN_INCORRECT),
    SwExact(0x9840, CKR_PIN_LOCKED),
    SwExact(0x9850, CKR_DEVICE_MEMORY),
    SwExact(0x9880, CKR_PIN_LOCKED),
    SwFirst(0x61, CKR_OK),
    SwFirst(0x9F, CKR_OK),
    SwFirst(0x63, CKR_PIN_INCORRECT),
    SwFirst(0x69, CKR_PIN_INCORRECT),
    SwFirst(0x6A, CKR_PIN_INCORRECT),
}};

inline constexpr StatusWordMap kCardOsStatusMap{kCardOsStatusTable, CKR_DEVICE_ERROR};

// Rule tables joined at compile time: a driver's own exact words in front
// of a shared table.
template <size_t A, size_t B>
constexpr std::array<StatusWordRule, A + B> JoinStatusRules(const std::array<StatusWordRule, A>& a,
                                                            const std::array<StatusWordRule, B>& b) {
  std::array<StatusWordRule, A + B> out{};
  for (size_t i = 0; i < A; ++i) out[i] = a[i];
  for (size_t i = 0; i < B; ++i) out[A + i] = b[i];
  return out;
}
