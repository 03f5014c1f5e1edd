// The value of a soft token's "Soft Token Info" object (its PIN limits, PIN
// type and display name) and the rules a new PIN must pass.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/pkcs11/pkcs11_api.h"

inline constexpr const char* kVscInfoLabel = "Soft Token Info";
inline constexpr size_t kVscInfoMinLength = 3;
inline constexpr size_t kVscInfoMaxLength = 35;
inline constexpr size_t kVscNameMaxLength = 32;
// Bit 7 of the PIN type byte: log out after each signature.
inline constexpr uint8_t kVscLogoutAfterSign = 0x80;

// SoftTokenInfoValue, decoded.
struct SoftTokenInfoValue {
  uint8_t minPinLength = 2;
  uint8_t maxPinLength = 32;
  uint8_t pinType = 0;
  std::string name;  // UTF-8, at most 32 bytes
};

// False when the value is shorter than 3 or longer than 35 bytes.
bool VscDecodeInfo(const uint8_t* value, size_t length, SoftTokenInfoValue* info);
// Writes 3 to 35 bytes; the name is cut at a character boundary so that it
// fits. Returns the length.
size_t VscEncodeInfo(const SoftTokenInfoValue& info, uint8_t out[kVscInfoMaxLength]);

// One soft token as the helpers carry it.
struct SoftTokenEntry {
  std::string path;  // at most 259 characters
  std::string name;  // at most 32 characters
  uint8_t logoutAfterSign = 0;
};

// Through the client wrapper (its module initialised by the caller).
// Exactly one info object on the slot: true, with a read/write session left
// open for the caller, who closes it.
bool VscFindInfoObject(CK_SLOT_ID slot, CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object);
// The entry's name and flag from the info value, its path from [Soft Tokens]
// slot-99. False when the path cannot be read.
bool VscReadTokenInfo(CK_SLOT_ID slot, SoftTokenEntry* entry);
// Sets the name and the log-out-after-sign bit; the PIN limits and type
// stay. True when the value was rewritten.
bool VscWriteTokenInfo(CK_SLOT_ID slot, const SoftTokenEntry& entry);

// 0 when the new PIN is allowed, CKR_PIN_LEN_RANGE, CKR_PIN_INVALID or
// CKR_HOST_MEMORY.
CK_RV VscCheckNewPin(const char* pin, size_t length, unsigned minimum, unsigned maximum, uint8_t type);
// True when the count of digits lies within [minimum, maximum].
bool VscCheckDigits(const char* pin, size_t length, unsigned minimum, unsigned maximum);
// True when a character occurs three times in a row.
bool VscCheckRepeats(const char* pin, size_t length);
// True when three consecutive characters occur in the forbidden-sequence text.
bool VscCheckSequences(const char* pin, size_t length);
