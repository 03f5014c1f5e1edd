// The PIN request that crosses from a caller (the token helpers, the main
// library's commands, the CryptoAPI provider) to the PIN dialog, and the PIN
// the dialog types back. One definition for all of them; both sides live in
// one process, so the record keeps its natural layout instead of 32-bit
// addresses.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kPinDialogPinSize = 64;

struct PinDialogContext {
  uint32_t slot = 0;                     // 0: the slot of the certificate below
  uint32_t purpose = 0;                  // 1 sign, 2 authenticate, other values open (texts only)
  const uint8_t* certificate = nullptr;  // DER, or null
  size_t certificateLength = 0;
  // Out: the PIN the user typed, when the login succeeded, it is shorter
  // than 64 bytes and the caller passed this buffer zeroed. The caller
  // wipes the record when it is done with it.
  char pin[kPinDialogPinSize] = {};
};

inline constexpr uint32_t kPinPurposeSign = 1;
inline constexpr uint32_t kPinPurposeAuthenticate = 2;
