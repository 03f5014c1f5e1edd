// Library signatures: a reserved slot in a library's initialised data holds
// an RSA signature over the SHA-1 of the file without the signature bytes.
// A deliverable refuses a library that does not verify with a built-in key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/sha1.h"
#include "common/pkcs11/pkcs11_api.h"

inline constexpr size_t kSignatureMarkerRun = 8;  // 'S' bytes, then ':'
inline constexpr size_t kSignatureMarkerLength = kSignatureMarkerRun + 1;
inline constexpr size_t kSignatureLength = 128;
inline constexpr size_t kSignedFileSlotSize = kSignatureMarkerLength + kSignatureLength;
inline constexpr size_t kSignatureBlock = 65536;
inline constexpr size_t kSignatureModulusLimit = 512;
inline constexpr CK_RV kSignatureInvalid = 48;

// The slot as a signed library carries it; aligned so that the marker can
// never straddle a 64 KiB block of the file.
struct alignas(16) SignedFileSlotBytes {
  unsigned char bytes[kSignedFileSlotSize];
};

// The unsigned slot: the marker, one 0x00 and 127 bytes 0xFF. Built from
// counts, so no marker text stands anywhere else in a binary.
constexpr SignedFileSlotBytes SignatureUnsignedSlot() {
  SignedFileSlotBytes slot{};
  for (size_t i = 0; i < kSignatureMarkerRun; ++i) slot.bytes[i] = 'S';
  slot.bytes[kSignatureMarkerRun] = ':';
  slot.bytes[kSignatureMarkerLength] = 0x00;
  for (size_t i = kSignatureMarkerLength + 1; i < kSignedFileSlotSize; ++i) slot.bytes[i] = 0xFF;
  return slot;
}

// Each signed library defines its slot once with this; nothing reads it,
// the signer and the verifier find it by scanning the file.
#define VRN_SIGNED_FILE_SLOT()                                                                              \
  extern "C" {                                                                                              \
  __attribute__((used, visibility("hidden"))) SignedFileSlotBytes SignedFileSlot = SignatureUnsignedSlot(); \
  }                                                                                                         \
  static_assert(true)

// 0 with the digest, the signature bytes and their file offset; 48 when the
// file cannot be read or holds no marker.
CK_RV SignatureReadFile(const char* path, uint8_t digest[kSha1DigestLength], uint8_t* signature,
                        size_t signatureLength, uint64_t* offset);
// The same from an open descriptor (read with pread; its position stays);
// the name is for the trace lines.
CK_RV SignatureReadDescriptor(int fd, const char* name, uint8_t digest[kSha1DigestLength], uint8_t* signature,
                              size_t signatureLength, uint64_t* offset);

CK_RV SignatureVerifyWithKey(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                             size_t exponentLength, const char* path);
CK_RV SignatureVerifyDescriptorWithKey(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                                       size_t exponentLength, int fd, const char* name);
// 0 when a built-in key verifies the file (tried in table order).
CK_RV SignatureVerifyFile(const char* path);
CK_RV SignatureVerifyDescriptor(int fd, const char* name);

// Opens a library to verify it and load it from the same descriptor
// (platform::LibraryOpenFile): -1, traced, for a file that is not root's
// or the user's or that group or others may write, as for one that cannot
// be opened.
int SignatureOpenLibrary(const char* path);

// The built-in keys, in table order.
struct SignatureKey {
  const uint8_t* modulus;
  size_t modulusLength;
  const uint8_t* exponent;
  size_t exponentLength;
};
size_t SignatureKeyCount();
const SignatureKey* SignatureKeyAt(size_t index);

// Writes the signature bytes at the offset (the file is not truncated and
// not reached through a link); 48 on failure.
CK_RV SignatureWriteSlot(const char* path, uint64_t offset, const uint8_t* signature, size_t length);

// The markers in the bytes (runs of exactly eight 'S' then ':', anywhere):
// the number found and the offset of the first.
size_t SignatureCountMarkers(const uint8_t* data, size_t length, size_t* first);

// Signing through a token (the wrapper's module). A null PIN is asked for
// through the host's PIN prompt once the token holding the key is found.
bool SignatureFindKeyForModulus(const uint8_t* modulus, size_t modulusLength, const char* pin,
                                CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key);
bool SignatureFindSigningKey(const char* pin, CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key,
                             size_t* modulusLength);
CK_RV SignatureSignLibrary(const char* path, const char* pin);
// "-signlibrary <path> <PIN>" (or the text after the command word); without
// a PIN it comes from the PIN prompt. The PIN is never traced.
CK_RV SignatureSignLibraryCommand(const char* command);
