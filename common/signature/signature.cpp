/*
 * Checks signatures that are embedded in the signed file itself. Reading looks for a marker, a run
 * of 'S' closed by ':', takes the bytes behind it as the signature and computes SHA-1 over the
 * rest of the file. Verifying applies an RSA public key to those bytes and compares the resulting
 * padded block with the digest. The functions that take a path open and close the file around the
 * descriptor-based ones, which leave the descriptor open. Writing a slot uses an offset such as
 * reading reports and checks nothing about the signature.
 */
#include "common/signature/signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "common/base/trace.h"
#include "common/crypto/rsa.h"
#include "platform/files.h"
#include "platform/library.h"

namespace {

// The built-in verification keys, generated from the build's key files.
#include "signature_keys.inc"

// SignatureVerifyDescriptor tries the keys in this order, and SignatureKeyAt hands out pointers
// into the table.
constexpr SignatureKey kKeys[] = {VRN_SIGNATURE_KEYS};

// The length of the run of 'S' through position i, inside the block.
size_t RunAt(const uint8_t* block, size_t length, size_t i, size_t* start) {
  // A half-open range. The caller has already seen 'S' at i, so the run is at least 1 long.
  size_t from = i, to = i;
  while (from > 0 && block[from - 1] == 'S') --from;
  while (to < length && block[to] == 'S') ++to;
  *start = from;
  return to - from;
}

// The marker in one block, found at the positions divisible by 8.
bool FindMarker(const uint8_t* block, size_t length, size_t* marker) {
  // Steps of one run length are enough, because eight consecutive bytes include a multiple of 8. A
  // run from 13 to 20 is met at 16, and RunAt walks back to its start at 13.
  for (size_t i = 0; i < length; i += kSignatureMarkerRun) {
    if (block[i] != 'S') continue;
    size_t start = 0;
    size_t run = RunAt(block, length, i, &start);
    if (run == kSignatureMarkerRun && start + run < length && block[start + run] == ':') {
      *marker = start;
      return true;
    }
    // For a run from 13 to 30, start + run is 31, so i becomes 24 and the loop step takes it to
    // 32. Position 24, in the same run, is not examined again.
    i = start + run - (start + run) % kSignatureMarkerRun;  // past this run
  }
  return false;
}

// Repeats short reads, so a count below length means the end of the file. pread leaves the
// descriptor's own position alone, which lets the same descriptor be read again from offset 0 for
// another key.
ssize_t ReadAt(int fd, uint8_t* buffer, size_t length, uint64_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Accepts exactly 00 01, FF bytes, 00 and the bare digest, with the FF bytes filling the whole
// length. For 128 bytes the padding covers 2 to 106, the zero is at 107 and the digest at 108 to
// 127.
CK_RV CheckBlock(const uint8_t* block, size_t length, const uint8_t digest[kSha1DigestLength]) {
  constexpr size_t kTail = kSha1DigestLength + 1;
  // The smallest length is 24: two header bytes, one FF, the zero and the 20 digest bytes. Testing
  // it first also keeps the subtractions below from wrapping.
  if (length < kTail + 3 || block[0] != 0x00 || block[1] != 0x01) return kSignatureInvalid;
  for (size_t i = 2; i < length - kTail; ++i)
    if (block[i] != 0xFF) return kSignatureInvalid;
  if (block[length - kTail] != 0x00) return kSignatureInvalid;
  return std::memcmp(block + length - kSha1DigestLength, digest, kSha1DigestLength) == 0 ? CKR_OK
                                                                                         : kSignatureInvalid;
}

// The steps shared by the verify functions. The modulus limit is tested first because it bounds
// the stack buffer that receives the signature.
CK_RV VerifyOpen(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent, size_t exponentLength,
                 int fd, const char* name) {
  if (name == nullptr || modulus == nullptr || modulusLength > kSignatureModulusLimit) {
    Trace("Signature - No library specified");
    return CKR_GENERAL_ERROR;
  }
  uint8_t digest[kSha1DigestLength];
  uint8_t block[kSignatureModulusLimit];
  // The signature is as long as the modulus, so the key's size decides which bytes are left out of
  // the hash.
  CK_RV rv = SignatureReadDescriptor(fd, name, digest, block, modulusLength, nullptr);
  if (rv != CKR_OK) {
    Trace("Signature - Failed to get digest and signature '%s'", name);
    return rv;
  }
  // Works in place: block holds the signature before this call and the padded digest after it.
  rv = RsaCryptWithKey(modulus, modulusLength, exponent, exponentLength, block, modulusLength);
  if (rv != CKR_OK) {
    Trace("Signature - Failed to rsa crypt");
    return rv;
  }
  rv = CheckBlock(block, modulusLength, digest);
  if (rv != CKR_OK) Trace("Signature - Signature not valid for '%s'", name);
  return rv;
}

// Runs the operation on the file open for reading; 48 when it cannot be
// opened.
template <typename Operation>
CK_RV WithFile(const char* path, Operation operation) {
  if (path == nullptr) return operation(-1);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Trace("Signature - Failed to open '%s'", path);
    return kSignatureInvalid;
  }
  CK_RV rv = operation(fd);
  close(fd);
  return rv;
}

}  // namespace

CK_RV SignatureReadDescriptor(int fd, const char* name, uint8_t digest[kSha1DigestLength], uint8_t* signature,
                              size_t signatureLength, uint64_t* offset) {
  // A null signature is accepted with length 0; nothing is cut out then and the whole file is
  // hashed.
  if (fd < 0 || digest == nullptr || (signature == nullptr && signatureLength > 0)) {
    Trace("Signature - Failed to open '%s'", name != nullptr ? name : "");
    return kSignatureInvalid;
  }
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kSignatureBlock]);
  if (!block) {
    Trace("Signature - Out of memory");
    return kSignatureInvalid;
  }
  Sha1Context sha;
  Sha1Init(&sha);
  bool found = false;
  uint64_t signatureStart = 0, position = 0;
  for (;;) {
    ssize_t n = ReadAt(fd, block.get(), kSignatureBlock, position);
    if (n < 0) {
      Trace("Signature - Failed to open '%s'", name != nullptr ? name : "");
      return kSignatureInvalid;
    }
    if (n == 0) break;
    size_t length = static_cast<size_t>(n);
    size_t marker = 0;
    // The first marker wins; later ones are hashed as ordinary content.
    if (!found && FindMarker(block.get(), length, &marker)) {
      found = true;
      signatureStart = position + marker + kSignatureMarkerLength;
    }
    // Hash the block around the part of it that holds signature bytes.
    uint64_t blockEnd = position + length;
    // Without a marker both bounds equal blockEnd and the range is empty. It is also empty for
    // blocks after the signature, and when the signature starts beyond this block. The marker
    // itself lies before signatureStart and is therefore hashed.
    uint64_t cutFrom = found ? std::max(signatureStart, position) : blockEnd;
    uint64_t cutTo = found ? std::min(signatureStart + signatureLength, blockEnd) : blockEnd;
    if (cutFrom >= cutTo) {
      Sha1Update(&sha, block.get(), length);
    } else {
      Sha1Update(&sha, block.get(), static_cast<size_t>(cutFrom - position));
      // The signature may span blocks. With blocks of 1000 bytes and 128 signature bytes from 950,
      // the first block fills signature[0] to [49]; the second fills [50] to [127] and is hashed
      // from its byte 78 on.
      std::memcpy(signature + (cutFrom - signatureStart), block.get() + (cutFrom - position),
                  static_cast<size_t>(cutTo - cutFrom));
      Sha1Update(&sha, block.get() + (cutTo - position), static_cast<size_t>(blockEnd - cutTo));
    }
    position = blockEnd;
    // A short block is the last one. A file that is an exact multiple of the block size ends
    // through the zero-length read above instead.
    if (length < kSignatureBlock) break;
  }
  uint8_t result[kSha1DigestLength];
  bool hashed = Sha1Final(&sha, result) == 0;
  // A file that ends inside its signature bytes has no whole slot.
  if (!found || signatureStart + signatureLength > position || !hashed) return kSignatureInvalid;
  // The digest and offset are set only on success, whereas the signature buffer may be partly
  // filled after a failure.
  std::memcpy(digest, result, kSha1DigestLength);
  if (offset != nullptr) *offset = signatureStart;
  return CKR_OK;
}

CK_RV SignatureReadFile(const char* path, uint8_t digest[kSha1DigestLength], uint8_t* signature,
                        size_t signatureLength, uint64_t* offset) {
  if (path == nullptr) return kSignatureInvalid;
  return WithFile(path, [&](int fd) {
    return SignatureReadDescriptor(fd, path, digest, signature, signatureLength, offset);
  });
}

CK_RV SignatureVerifyDescriptorWithKey(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                                       size_t exponentLength, int fd, const char* name) {
  return VerifyOpen(modulus, modulusLength, exponent, exponentLength, fd, name);
}

CK_RV SignatureVerifyWithKey(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                             size_t exponentLength, const char* path) {
  // Tested before opening, so an oversized modulus gives CKR_GENERAL_ERROR even when the file does
  // not exist.
  if (path == nullptr || modulusLength > kSignatureModulusLimit) {
    Trace("Signature - No library specified");
    return CKR_GENERAL_ERROR;
  }
  return WithFile(path, [&](int fd) {
    CK_RV rv = VerifyOpen(modulus, modulusLength, exponent, exponentLength, fd, path);
    return rv;
  });
}

// Stops at the first key that verifies; otherwise the result is that of the last key tried. Each
// attempt reads and hashes the file anew, since the signature length follows the key's modulus.
CK_RV SignatureVerifyDescriptor(int fd, const char* name) {
  CK_RV rv = 6;  // no key in the table
  for (const SignatureKey& key : kKeys) {
    rv = VerifyOpen(key.modulus, key.modulusLength, key.exponent, key.exponentLength, fd, name);
    if (rv == CKR_OK) break;
  }
  return rv;
}

// The caller owns the returned descriptor. It can go to SignatureVerifyDescriptor, which reads
// that open file rather than looking up the path again.
int SignatureOpenLibrary(const char* path) {
  if (path == nullptr) return -1;
  platform::LibraryRefusal refusal = platform::LibraryRefusal::kNone;
  const int fd = platform::LibraryOpenFile(path, &refusal);
  if (refusal == platform::LibraryRefusal::kWritableByOthers)
    Trace("Signature - Library '%s' refused: not root's or the user's, or writable by others", path);
  return fd;
}

CK_RV SignatureVerifyFile(const char* path) {
  if (path == nullptr) {
    Trace("Signature - No library specified");
    return CKR_GENERAL_ERROR;
  }
  return WithFile(path, [&](int fd) { return SignatureVerifyDescriptor(fd, path); });
}

size_t SignatureKeyCount() { return sizeof kKeys / sizeof kKeys[0]; }

// An index past the end gives null. The pointer refers to the static table and must not be freed.
const SignatureKey* SignatureKeyAt(size_t index) {
  return index < SignatureKeyCount() ? &kKeys[index] : nullptr;
}

CK_RV SignatureWriteSlot(const char* path, uint64_t offset, const uint8_t* signature, size_t length) {
  if (path == nullptr || signature == nullptr) return kSignatureInvalid;
  // The file must already exist, and its other bytes are kept, as there is neither O_CREAT nor
  // O_TRUNC. O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    Trace("Signature - Failed to open library '%s'", path);
    return kSignatureInvalid;
  }
  if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
    Trace("Signature - Failed to set write position (%d)", static_cast<int>(offset));
    close(fd);
    return kSignatureInvalid;
  }
  bool ok = platform::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(signature), length));
  // A write error may surface only at close, so a failing close counts as a failed write.
  if (close(fd) != 0) ok = false;
  return ok ? CKR_OK : kSignatureInvalid;
}

// Counts runs of exactly the marker length followed by ':', at any alignment, provided a whole
// marker fits in the data. first receives the lowest position and is left untouched when the count
// is 0.
size_t SignatureCountMarkers(const uint8_t* data, size_t length, size_t* first) {
  size_t count = 0;
  for (size_t i = 0; i + kSignatureMarkerLength <= length; ++i) {
    if (data[i] != 'S' || (i > 0 && data[i - 1] == 'S')) continue;
    size_t run = 0;
    while (i + run < length && data[i + run] == 'S') ++run;
    if (run == kSignatureMarkerRun && i + run < length && data[i + run] == ':') {
      if (count == 0 && first != nullptr) *first = i;
      ++count;
    }
    // Together with the loop's own step this lands just behind the run: for 8 bytes from 13, i
    // becomes 20 and then 21.
    i += run - 1;
  }
  return count;
}
