#include "p11/card/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/config_store.h"
#include "common/base/trace.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace {

constexpr size_t kNameSize = 260;
// Longest value stored; the INI engine reads lines of at most 164095
// characters, so key, '=' and value must fit that too.
constexpr size_t kValueLimit = 164096;
constexpr size_t kLineLimit = 164095;
constexpr size_t kTimeDigits = 10;
constexpr size_t kHexStart = kTimeDigits + 1;  // after "%.10d:"

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsAlphanumeric(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Header and content length of the definite-length TLV the five bytes
// start (its content is not here yet); 0 when they do not start one.
uint64_t TlvSize(const uint8_t* five) {
  uint8_t first = five[1];
  if (first < 0x80) return 2u + first;
  size_t count = first & 0x7F;
  if (count == 0 || count > 3) return 0;
  uint64_t length = 0;
  for (size_t i = 0; i < count; ++i) length = (length << 8) | five[2 + i];
  return 2u + count + length;
}

// Ten digits of seconds since 1970 (a 64-bit time, valid to 2286).
std::string TimeText() {
  char text[32];
  std::snprintf(text, sizeof text, "%.10" PRId64, static_cast<int64_t>(std::time(nullptr)));
  return std::string(text, kTimeDigits);
}

std::string KeyOf(const CardPath& path) {
  std::string key(path.path.count * 2u, '\0');
  if (path.path.count > 0) CacheBytesToHex(path.path.data, path.path.count, key.data());
  return key;
}

// A stored value: ten time digits, ':' and hex text.
bool WellFormed(const std::string& value) {
  if (value.size() < kHexStart || value[kTimeDigits] != ':') return false;
  for (size_t i = 0; i < kTimeDigits; ++i)
    if (value[i] < '0' || value[i] > '9') return false;
  return true;
}

// Every line the engine writes ends with a line end, and none holds a NUL:
// a file cut off within a line, or with blocks of zeros a crash left
// behind, is torn.
bool Torn(const std::string& bytes) {
  return bytes.find('\0') != std::string::npos || (!bytes.empty() && bytes.back() != '\n');
}

// The text of the cache file; empty for none yet and for a torn one. False
// when the file may not be used: only a regular file of ours reached
// without a link is (one of another mode is narrowed to 0600).
bool LoadText(const std::string& name, std::string* text) {
  text->clear();
  int fd = platform::OpenRegularFile(name, O_RDONLY | O_NOFOLLOW, 0, true);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    Trace("Cache - File refused");
    return false;
  }
  std::string bytes;
  platform::FileState state;
  bool ok =
      configstore::ReadDescriptor(fd, &bytes, &state) && ((state.mode & 077) == 0 || fchmod(fd, 0600) == 0);
  close(fd);
  if (!ok) return false;
  if (Torn(bytes)) {
    Trace("Cache - File torn");
    return true;
  }
  *text = configstore::DecodeText(bytes);
  return true;
}

}  // namespace

void CacheBytesToHex(const uint8_t* bytes, size_t count, char* text) {
  for (size_t i = 0; i < count; ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
}

bool CacheHexToBytes(const char* text, size_t length, uint8_t* bytes, size_t* count, uint32_t tlvCount) {
  size_t capacity = *count;
  size_t decoded = 0;
  while (decoded < capacity && 2 * decoded + 1 < length) {
    int high = HexValue(text[2 * decoded]);
    int low = HexValue(text[2 * decoded + 1]);
    if (high < 0 || low < 0) return false;
    bytes[decoded++] = static_cast<uint8_t>(high * 16 + low);
    if (tlvCount == 1 && decoded == 5) {
      uint64_t total = TlvSize(bytes);
      if (total > 0 && total < capacity) capacity = static_cast<size_t>(total);
    }
  }
  *count = decoded;
  return true;
}

std::string CacheIdentityText(const CBuffer& card) {
  std::string text;
  for (size_t i = 0; i < card.GetLength(); ++i) {
    uint8_t c = card.GetData()[i];
    if (IsAlphanumeric(c)) {
      text.push_back(static_cast<char>(c));
    } else {
      text.push_back('%');
      text.push_back(kHexDigits[c >> 4]);
      text.push_back(kHexDigits[c & 0x0F]);
    }
  }
  return text;
}

// The card's cache file in memory for one batch.
struct CCache::CardFile {
  std::string identity;  // the card's bytes
  std::string name;
  std::string section;
  bool usable = false;  // else every read misses and nothing is written
  bool emptied = false;
  CConfig config;  // over the file's text

  bool Get(const std::string& key, std::string* value) {
    std::vector<char> buffer(kValueLimit + 1);
    if (config.GetString(section.c_str(), key.c_str(), buffer.data(), buffer.size()) != kConfigOk)
      return false;
    value->assign(buffer.data());
    return true;
  }
  void Set(const std::string& key, const std::string& value) {
    (void)config.SetString(section.c_str(), key.c_str(), value.c_str());
  }
  void Delete(const std::string& key) { (void)config.DeleteKey(section.c_str(), key.c_str()); }
  void Empty() {
    (void)config.OpenText(std::string());
    emptied = true;
  }
  bool Changed() const { return emptied || config.changed(); }

  // Renamed into place, not flushed.
  void WriteBack() {
    if (!usable || !Changed()) return;
    platform::CFileLock lock;
    platform::FileState state;
    state.mode = 0600;
    if (!lock.Acquire(name) ||
        !platform::ReplaceFile(name, config.text(), state, nullptr, platform::ReplaceSync::kUnsynced))
      Trace("Cache - File not written");
  }
};

CCache::CCache(uint32_t validity) : validity_(validity) {}

CCache::~CCache() = default;

void CCache::BeginBatch() { ++depth_; }

void CCache::EndBatch() {
  if (depth_ == 0 || --depth_ > 0) return;
  for (const std::unique_ptr<CardFile>& file : files_) file->WriteBack();
  files_.clear();
}

CCache::CardFile& CCache::Use(const CBuffer& card) {
  const std::string identity(reinterpret_cast<const char*>(card.GetData()), card.GetLength());
  for (const std::unique_ptr<CardFile>& file : files_)
    if (file->identity == identity) return *file;
  auto file = std::make_unique<CardFile>();
  file->identity = identity;
  file->section = CacheIdentityText(card);
  std::string text;
  char name[kNameSize];
  if (GetFileName(card, name, sizeof name) == CKR_OK) {
    file->name = name;
    file->usable = LoadText(file->name, &text);
  }
  (void)file->config.OpenText(std::move(text));
  files_.push_back(std::move(file));
  return *files_.back();
}

CK_RV CCache::GetFileName(const CBuffer& card, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return CKR_ARGUMENTS_BAD;
  BrandInfo brand = Brand();
  // A folder only this user can reach: the name is predictable.
  std::string folder = platform::PrivateTempFolder(brand.prefix);
  if (folder.empty()) return CKR_DEVICE_ERROR;
  std::string name = folder + brand.tempPrefix + CacheIdentityText(card);
  if (name.size() > size - 1) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return CKR_OK;
}

void CCache::Clear(const CBuffer& card) {
  if (card.GetLength() == 0) return;
  CBatch batch(*this);
  CardFile& file = Use(card);
  if (file.usable) file.Empty();
}

bool CCache::CheckUpdateCount(const CBuffer& card, uint8_t count) {
  if (card.GetLength() == 0) return false;
  CBatch batch(*this);
  CardFile& file = Use(card);
  if (!file.usable) return false;
  // No file yet holds the counter 0.
  int32_t stored = 0;
  if (file.config.GetInt(file.section.c_str(), "UpdateCount", &stored) != kConfigOk) stored = 0;
  if (stored == static_cast<int32_t>(count)) return false;
  Trace("Cache - Card updated");
  file.Empty();
  (void)file.config.SetInt(file.section.c_str(), "UpdateCount", count);
  return true;
}

CK_RV CCache::Read(const CBuffer& card, const CardPath& path, DataBlob& data, uint32_t tlvCount) {
  if (validity_ == 0 || card.GetLength() == 0 || path.path.count == 0) return CKR_DEVICE_ERROR;
  CBatch batch(*this);
  CardFile& file = Use(card);
  std::string key = KeyOf(path);
  std::string value;
  if (!file.usable || !file.Get(key, &value) || !WellFormed(value)) return CKR_DEVICE_ERROR;
  int64_t stored = std::strtoll(value.substr(0, kTimeDigits).c_str(), nullptr, 10);
  int64_t age = (static_cast<int64_t>(std::time(nullptr)) - stored) / 60;
  if (age > static_cast<int64_t>(validity_)) {
    file.Delete(key);
    return CKR_DEVICE_ERROR;
  }
  size_t hexLength = value.size() - kHexStart;
  size_t storedBytes = hexLength / 2;
  if (path.index >= storedBytes || data.data == nullptr) return CKR_DEVICE_ERROR;
  size_t start = kHexStart + 2u * path.index;
  size_t count = data.count;
  if (!CacheHexToBytes(value.data() + start, value.size() - start, data.data, &count, tlvCount))
    return CKR_DEVICE_ERROR;
  data.count = static_cast<uint32_t>(count);
  return CKR_OK;
}

CK_RV CCache::Write(const CBuffer& card, const CardPath& path, const DataBlob& data) {
  if (validity_ == 0 || card.GetLength() == 0 || path.path.count == 0) return CKR_DEVICE_ERROR;
  if (data.count > 0 && data.data == nullptr) return CKR_ARGUMENTS_BAD;
  CBatch batch(*this);
  CardFile& file = Use(card);
  if (!file.usable) return CKR_OK;
  std::string key = KeyOf(path);
  std::string value;
  if (!file.Get(key, &value) || !WellFormed(value)) value = std::string(kTimeDigits, '0') + ":";
  value.replace(0, kTimeDigits, TimeText());
  size_t start = kHexStart + 2u * static_cast<size_t>(path.index);
  size_t end = start + 2u * static_cast<size_t>(data.count);
  if (end > kValueLimit || key.size() + 1 + std::max(end, value.size()) > kLineLimit) return CKR_OK;
  if (value.size() < start) value.resize(start, '?');
  if (value.size() < end) value.resize(end, '?');
  if (data.count > 0) CacheBytesToHex(data.data, data.count, value.data() + start);
  file.Set(key, value);
  return CKR_OK;
}

CK_RV CCache::Remove(const CBuffer& card, const CardPath& path) {
  if (validity_ == 0 || card.GetLength() == 0 || path.path.count == 0) return CKR_DEVICE_ERROR;
  CBatch batch(*this);
  CardFile& file = Use(card);
  if (file.usable) file.Delete(KeyOf(path));
  return CKR_OK;
}
