#include "p11/token_vsc_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/base/brand.h"
#include "common/base/trace.h"
#include "common/crypto/rc4.h"
#include "common/crypto/sha1.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace {

uint32_t ReadBig32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void WriteBig32(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

constexpr size_t kObjectHeader = 2;
constexpr size_t kAttributeHeader = 12;

// One pass over the attributes of the record at `at`; visit(type, flags,
// value offset, length) returns false to stop. The end of the record in
// *end. CKR_DEVICE_ERROR when the record runs past the end.
template <typename Visit>
CK_RV WalkRecord(const unsigned char* data, size_t size, size_t at, size_t* end, Visit visit) {
  if (at > size || size - at < kObjectHeader) return CKR_DEVICE_ERROR;
  const size_t attributes = data[at];
  at += kObjectHeader;
  for (size_t i = 0; i < attributes; ++i) {
    if (size - at < kAttributeHeader) return CKR_DEVICE_ERROR;
    const uint32_t length = ReadBig32(data + at + 8);
    if (length > size - at - kAttributeHeader) return CKR_DEVICE_ERROR;
    if (!visit(ReadBig32(data + at), ReadBig32(data + at + 4), at, length)) break;
    at += kAttributeHeader + length;
  }
  *end = at;
  return CKR_OK;
}

// One pass over the records; visit(position, record start, isPrivate, type,
// flags, value offset, length) returns false to stop, and is called once
// more at each record's end with CK_UNAVAILABLE_INFORMATION as the type.
// CKR_DEVICE_ERROR when a record runs past the end.
template <typename Visit>
CK_RV Walk(const CBuffer& bytes, Visit visit) {
  const unsigned char* data = bytes.GetData();
  const size_t size = bytes.GetLength();
  if (size < kVscHeaderLength) return CKR_DEVICE_ERROR;
  size_t at = kVscHeaderLength;
  const size_t count = data[kVscCountOffset];
  for (size_t position = 0; position < count; ++position) {
    const size_t start = at;
    const bool isPrivate = size - at >= kObjectHeader && data[at + 1] == 1;
    bool stopped = false;
    CK_RV rv =
        WalkRecord(data, size, start, &at, [&](CK_ULONG type, CK_ULONG flags, size_t value, size_t length) {
          stopped = !visit(position, start, isPrivate, type, flags, value, length);
          return !stopped;
        });
    if (rv != CKR_OK) return rv;
    if (stopped || !visit(position, start, isPrivate, CK_UNAVAILABLE_INFORMATION, 0, at, 0)) return CKR_OK;
  }
  return CKR_OK;
}

}  // namespace

// ---- image -----------------------------------------------------------------------

void CVscImage::Index() {
  walked_ = Walk(bytes_, [this](size_t p, size_t start, bool, CK_ULONG type, CK_ULONG, size_t at, size_t) {
    if (type == CK_UNAVAILABLE_INFORMATION) {
      records_[p] = start;
      records_[p + 1] = at;
    }
    return true;
  });
  if (walked_ == CKR_OK && Count() == 0) records_[0] = kVscHeaderLength;
}

CK_RV CVscImage::SetNew() {
  unsigned char header[kVscHeaderLength] = {kVscMajorVersion, kVscMinorVersion};
  header[kVscIterationsOffset] = kVscNewIterations >> 8;
  header[kVscIterationsOffset + 1] = kVscNewIterations & 0xFF;
  CK_RV rv = bytes_.Set(header, sizeof(header));
  Index();
  return rv;
}

CK_RV CVscImage::Assign(const unsigned char* data, size_t length) {
  CK_RV rv = bytes_.Set(data, length);
  Index();
  return rv;
}

CK_RV CVscImage::AssignFrom(const CVscImage& other) {
  CK_RV rv = bytes_.SetFrom(other.bytes_);
  if (rv == CKR_OK) {
    records_ = other.records_;
    walked_ = other.walked_;
  } else {
    Index();
  }
  return rv;
}

bool CVscImage::HasSalt() const {
  if (bytes_.GetLength() < kVscHeaderLength) return false;
  for (size_t i = 0; i < kVscSaltLength; ++i) {
    if (Salt()[i] != 0) return true;
  }
  return false;
}

void CVscImage::SetSalt(const unsigned char* salt) {
  std::memcpy(bytes_.GetData() + kVscSaltOffset, salt, kVscSaltLength);
}

void CVscImage::SetCheckValue(const unsigned char* value) {
  std::memcpy(bytes_.GetData() + kVscCheckOffset, value, kVscCheckLength);
}

uint32_t CVscImage::Iterations() const {
  const uint32_t count = (static_cast<uint32_t>(bytes_.GetByte(kVscIterationsOffset)) << 8) |
                         bytes_.GetByte(kVscIterationsOffset + 1);
  return count <= 2000 ? 2000 : count;
}

CK_RV CVscImage::Locate(size_t position, size_t* offset, size_t* length) const {
  if (walked_ != CKR_OK) return walked_;
  if (position >= Count()) return CKR_DEVICE_ERROR;
  *offset = records_[position];
  *length = records_[position + 1] - records_[position];
  return CKR_OK;
}

bool CVscImage::IsPrivate(size_t position) const {
  size_t offset = 0;
  size_t length = 0;
  return Locate(position, &offset, &length) == CKR_OK && bytes_.GetByte(offset + 1) == 1;
}

CK_RV CVscImage::ApplyCipher(const unsigned char* key, size_t keyLength) {
  if (Validate() != CKR_OK) {
    Trace("Token VSC - Token object invalid");
    return CKR_DEVICE_ERROR;
  }
  Rc4State state;
  if (Rc4Init(&state, key, keyLength) != 0) return CKR_DEVICE_ERROR;
  unsigned char* data = bytes_.GetData();
  CK_RV rv = Walk(
      bytes_, [&](size_t, size_t, bool isPrivate, CK_ULONG type, CK_ULONG flags, size_t at, size_t length) {
        if (isPrivate && type != CK_UNAVAILABLE_INFORMATION && (flags & 0x1) != 0) {
          unsigned char* value = data + at + kAttributeHeader;
          Rc4Crypt(&state, value, value, length);
        }
        return true;
      });
  WipeBytes(&state, sizeof(state));
  if (rv != CKR_OK) Trace("Token VSC - Token object invalid");
  return rv;
}

// Appended after the last record; a record that does not parse leaves the
// image as it was.
CK_RV CVscImage::Append(const CBuffer& record) {
  if (walked_ != CKR_OK) return walked_;
  if (Count() >= kVscMaxObjects) return CKR_DEVICE_MEMORY;
  size_t end = 0;
  if (WalkRecord(record.GetData(), record.GetLength(), 0, &end,
                 [](CK_ULONG, CK_ULONG, size_t, size_t) { return true; }) != CKR_OK ||
      end != record.GetLength()) {
    return CKR_DEVICE_ERROR;
  }
  const size_t count = Count();
  const size_t at = records_[count];
  if (at != bytes_.GetLength()) {
    // Bytes after the last record: the new one goes in before them.
    CBuffer rebuilt;
    CK_RV rv = rebuilt.Reserve(bytes_.GetLength() + record.GetLength());
    if (rv == CKR_OK) rv = rebuilt.Append(bytes_.GetData(), at);
    if (rv == CKR_OK) rv = rebuilt.AppendBuffer(record);
    if (rv == CKR_OK) rv = rebuilt.Append(bytes_.GetData() + at, bytes_.GetLength() - at);
    if (rv == CKR_OK) rv = bytes_.SetFrom(rebuilt);
    if (rv != CKR_OK) return rv;
  } else {
    CK_RV rv = bytes_.AppendBuffer(record);
    if (rv != CKR_OK) return rv;
  }
  bytes_.GetData()[kVscCountOffset] = static_cast<unsigned char>(count + 1);
  records_[count + 1] = at + record.GetLength();
  return CKR_OK;
}

CK_RV CVscImage::Remove(size_t position) {
  size_t offset = 0;
  size_t length = 0;
  CK_RV rv = Locate(position, &offset, &length);
  if (rv != CKR_OK) return rv;
  unsigned char* data = bytes_.GetData();
  std::memmove(data + offset, data + offset + length, bytes_.GetLength() - offset - length);
  WipeBytes(data + bytes_.GetLength() - length, length);
  const size_t count = Count();
  data[kVscCountOffset] = static_cast<unsigned char>(count - 1);
  for (size_t p = position; p < count; ++p) records_[p] = records_[p + 1] - length;
  return bytes_.SetLength(bytes_.GetLength() - length);
}

CK_RV CVscImage::ReplaceValue(size_t position, CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
  if (position >= Count()) {
    Trace("Token VSC - Failed to find object on VSC (bad position)");
    return CKR_DEVICE_ERROR;
  }
  if (length > 0xFFFFFFFFu) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (walked_ != CKR_OK) {
    Trace("Token VSC - Bad encoding");
    return CKR_DEVICE_ERROR;
  }
  size_t recordAt = 0;
  size_t oldLength = 0;
  bool found = false;
  size_t end = 0;
  (void)WalkRecord(bytes_.GetData(), bytes_.GetLength(), records_[position], &end,
                   [&](CK_ULONG t, CK_ULONG, size_t at, size_t l) {
                     if (t != type) return true;
                     recordAt = at;
                     oldLength = l;
                     found = true;
                     return false;
                   });
  if (!found) {
    Trace("Token VSC - Failed to find object on VSC");
    return CKR_DEVICE_ERROR;
  }
  const size_t valueAt = recordAt + kAttributeHeader;
  const size_t tail = bytes_.GetLength() - valueAt - oldLength;
  CBuffer rebuilt;
  CK_RV rv = rebuilt.Reserve(bytes_.GetLength() - oldLength + length);
  if (rv == CKR_OK) rv = rebuilt.Append(bytes_.GetData(), valueAt);
  if (rv == CKR_OK && length > 0) rv = rebuilt.Append(value, length);
  if (rv == CKR_OK && tail > 0) rv = rebuilt.Append(bytes_.GetData() + valueAt + oldLength, tail);
  if (rv != CKR_OK) return rv;
  WriteBig32(rebuilt.GetData() + recordAt + 8, static_cast<uint32_t>(length));
  rv = bytes_.SetFrom(rebuilt);
  if (rv != CKR_OK) return rv;
  for (size_t p = position + 1; p <= Count(); ++p) records_[p] = records_[p] - oldLength + length;
  return CKR_OK;
}

// ---- file ------------------------------------------------------------------------

namespace {

// Longer names (of long token paths) are cut and end with a digest of the
// whole path, so two tokens never share a lock.
constexpr size_t kLockNameLimit = 200;

// A folder of the user's own that nobody else may write.
bool ClosedFolder(const std::string& folder) {
  struct stat info {};
  return stat(folder.empty() ? "." : folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == geteuid() && (info.st_mode & 022) == 0;
}

// Absent, or a regular file of the user's own.
bool UsableLockFile(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  return S_ISREG(info.st_mode) && info.st_uid == geteuid();
}

// The token's path as one file name: '%' and '/' written as %25 and %2F.
std::string LockName(const std::string& tokenPath) {
  std::string name = "token-";
  for (char c : tokenPath) {
    if (c == '%') {
      name += "%25";
    } else if (c == '/') {
      name += "%2F";
    } else {
      name += c;
    }
  }
  if (name.size() > kLockNameLimit) {
    uint8_t digest[kSha1DigestLength];
    Sha1Context context;
    Sha1Init(&context);
    Sha1Update(&context, tokenPath.data(), tokenPath.size());
    Sha1Final(&context, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    name.resize(kLockNameLimit - 2 * kSha1DigestLength - 1);
    name += '-';
    for (uint8_t b : digest) {
      name += kHex[b >> 4];
      name += kHex[b & 15];
    }
  }
  return name + ".lock";
}

}  // namespace

std::string CVscFile::LockPath() const {
  const std::string beside = path_ + ".lock";
  const std::string folder = platform::FolderOf(path_);
  if (ClosedFolder(folder) && UsableLockFile(beside)) return beside;
  const std::string own = platform::PrivateTempFolder(Brand().prefix);
  if (own.empty()) return beside;
  char* real = realpath(folder.empty() ? "." : folder.c_str(), nullptr);
  const std::string canonical =
      real != nullptr ? platform::WithSeparator(real) + std::string(platform::FileNameOf(path_)) : path_;
  std::free(real);
  return own + LockName(canonical);
}

VscFileStamp CVscFile::Stamp() const {
  VscFileStamp stamp;
  struct stat info {};
  if (lstat(path_.c_str(), &info) != 0) return stamp;
  stamp.exists = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return stamp;
}

CK_RV CVscFile::Read(CBuffer& out, bool* missing, VscFileStamp* stamp) const {
  *missing = false;
  out.Clear();
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      *stamp = VscFileStamp{};
      return CKR_OK;
    }
    Trace("Token VSC - Failed to open file for reading");
    return CKR_DEVICE_ERROR;
  }
  struct stat info {};
  CK_RV rv = CKR_OK;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    rv = CKR_DEVICE_ERROR;
  } else if (info.st_uid != geteuid() || (info.st_mode & 022) != 0) {
    Trace("Token VSC - Token file not owned by the user or writable by others");
    rv = CKR_DEVICE_ERROR;
  } else if (static_cast<uint64_t>(info.st_size) > kVscMaxFileSize) {
    rv = CKR_DEVICE_ERROR;
  }
  if (rv == CKR_OK) rv = out.Reserve(static_cast<size_t>(info.st_size) + 16384);
  while (rv == CKR_OK) {
    unsigned char chunk[16384];
    const ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) rv = CKR_DEVICE_ERROR;
    if (got <= 0) break;
    if (out.GetLength() + static_cast<size_t>(got) > kVscMaxFileSize) rv = CKR_DEVICE_ERROR;
    if (rv == CKR_OK) rv = out.Append(chunk, static_cast<size_t>(got));
    WipeBytes(chunk, sizeof(chunk));
  }
  close(fd);
  if (rv == CKR_OK) *stamp = Stamp();
  return rv;
}

// A writer killed between creating its new file and renaming it leaves that
// file behind; under the lock no other writer has one open.
void CVscFile::RemoveStaleTemporaries() const {
  const std::string folder = platform::FolderOf(path_);
  const std::string prefix = "." + std::string(platform::FileNameOf(path_)) + ".";
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat info {};
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == geteuid()) {
      (void)unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  closedir(dir);
}

CK_RV CVscFile::Write(const CBuffer& bytes, VscFileStamp* stamp) const {
  RemoveStaleTemporaries();
  const platform::FileState fresh;  // a new file's mode, 0600
  const std::string_view text(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetLength());
  int error = 0;
  if (!platform::ReplaceFile(path_, text, fresh, &error)) {
    // The old file stays whole; a full file system is the caller's to
    // clear.
    if (error == ENOSPC || error == EDQUOT) {
      Trace("Token VSC - No space left for the token file");
      return CKR_DEVICE_MEMORY;
    }
    return CKR_DEVICE_ERROR;
  }
  *stamp = Stamp();
  return CKR_OK;
}
