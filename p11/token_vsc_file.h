// The soft token's file: the image of its bytes (header and object records),
// the walk that checks and enciphers them, and the locked, atomic file I/O.
#pragma once
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"

// SoftTokenFile: 22-byte header, then the object records.
inline constexpr size_t kVscHeaderLength = 22;
inline constexpr size_t kVscSaltOffset = 2;
inline constexpr size_t kVscSaltLength = 8;
inline constexpr size_t kVscCheckOffset = 10;
inline constexpr size_t kVscCheckLength = 8;
inline constexpr size_t kVscIterationsOffset = 18;
inline constexpr size_t kVscCountOffset = 21;
inline constexpr size_t kVscMaxObjects = 255;
inline constexpr size_t kVscMaxAttributes = 255;
inline constexpr size_t kVscKeyLength = 128;
inline constexpr uint8_t kVscMajorVersion = 4;
inline constexpr uint8_t kVscMinorVersion = 4;
inline constexpr uint16_t kVscNewIterations = 8192;
// The size of a file the token reads at all.
inline constexpr size_t kVscMaxFileSize = 64u * 1024 * 1024;

class CVscImage {
 public:
  // The header of a new file: no PIN, 8192 iterations, no objects.
  CK_RV SetNew();
  CK_RV Assign(const unsigned char* data, size_t length);
  CK_RV AssignFrom(const CVscImage& other);
  const CBuffer& Bytes() const { return bytes_; }

  uint8_t Major() const { return bytes_.GetByte(0); }
  uint8_t Minor() const { return bytes_.GetByte(1); }
  const unsigned char* Salt() const { return bytes_.GetData() + kVscSaltOffset; }
  bool HasSalt() const;
  void SetSalt(const unsigned char* salt);
  const unsigned char* CheckValue() const { return bytes_.GetData() + kVscCheckOffset; }
  void SetCheckValue(const unsigned char* value);
  // Counts up to 2000 derive with 2000.
  uint32_t Iterations() const;
  size_t Count() const { return bytes_.GetByte(kVscCountOffset); }

  // CKR_OK when every object header and attribute record lies within the
  // image.
  CK_RV Validate() const { return walked_; }
  // The record of the object at a position: its offset and length, from the
  // index.
  CK_RV Locate(size_t position, size_t* offset, size_t* length) const;
  bool IsPrivate(size_t position) const;
  // RC4 keyed with the key over the values of the sensitive attributes of
  // the private objects, one keystream in file order.
  CK_RV ApplyCipher(const unsigned char* key, size_t keyLength);
  CK_RV Append(const CBuffer& record);
  CK_RV Remove(size_t position);
  // The record of that type in the object at the position gets the value.
  CK_RV ReplaceValue(size_t position, CK_ATTRIBUTE_TYPE type, const void* value, size_t length);

 private:
  // One walk over the bytes: the offsets of the records and the result.
  void Index();

  CBuffer bytes_;
  // Where each record starts, and after the last one where it ends: made
  // whenever the bytes are set, kept on every change, so a look-up needs no
  // walk. Valid while walked_ is CKR_OK.
  std::array<size_t, kVscMaxObjects + 1> records_{};
  CK_RV walked_ = CKR_DEVICE_ERROR;
};

// Identifies what was read, so a change by another process shows.
struct VscFileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified = 0;  // nanoseconds
  bool operator==(const VscFileStamp&) const = default;
};

// The file at a path. Readers and writers take the side lock first.
class CVscFile {
 public:
  explicit CVscFile(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // The side lock's file: "<path>.lock" beside the file, unless others may
  // write its folder or that name holds something not the user's own; then
  // a file of the user's private folder named after the token's path, so a
  // file another user left in a shared folder cannot deny the token.
  std::string LockPath() const;

  VscFileStamp Stamp() const;
  // A missing file gives missing true and no bytes; a file of another user,
  // one others may write or not a regular file is refused.
  CK_RV Read(CBuffer& out, bool* missing, VscFileStamp* stamp) const;
  // Replaces the file whole: a new file beside it, flushed and renamed over
  // it, mode 0600; a missing folder is made with mode 0700. On failure the
  // old file stays: CKR_DEVICE_MEMORY when the file system is full (or the
  // quota used up), else CKR_DEVICE_ERROR. Under the side lock only.
  CK_RV Write(const CBuffer& bytes, VscFileStamp* stamp) const;

 private:
  void RemoveStaleTemporaries() const;

  std::string path_;
};
