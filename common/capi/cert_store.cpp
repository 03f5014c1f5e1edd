#include "common/capi/cert_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/base/brand.h"
#include "common/base/trace.h"
#include "common/capi/capi_error.h"
#include "common/crypto/random.h"
#include "platform/fd.h"
#include "platform/folders.h"

namespace capi {
namespace {

constexpr size_t kMaxNameLength = 64;
constexpr size_t kMaxCertificateSize = 64 * 1024;
constexpr size_t kMaxPropertySize = 16 * 1024;
constexpr size_t kMaxCertificates = 10000;

std::atomic<RootAddConfirmation> rootHook{nullptr};

std::string Canonical(const char* name) {
  static constexpr const char* kKnown[] = {"MY", "CA", "ROOT", "AddressBook"};
  for (const char* known : kKnown) {
    if (strcasecmp(name, known) == 0) return known;
  }
  return name;
}

// The folder name: upper case, so that names differing in case meet.
std::string FolderName(const std::string& name) {
  std::string folder = name;
  for (char& c : folder) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return folder;
}

bool ValidName(const char* name) {
  if (name == nullptr) return false;
  const size_t length = std::strlen(name);
  if (length == 0 || length > kMaxNameLength) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = name[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

class CStoreLock {
 public:
  CStoreLock(const std::string& folder, bool exclusive)
      : fd_(open((folder + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_.Valid()) {
      while (flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
    }
  }
  ~CStoreLock() {
    if (fd_.Valid()) flock(fd_.get(), LOCK_UN);
  }
  CStoreLock(const CStoreLock&) = delete;
  CStoreLock& operator=(const CStoreLock&) = delete;
  bool Held() const { return fd_.Valid(); }

 private:
  platform::CFd fd_;
};

bool ReadBounded(const std::string& path, size_t limit, std::vector<uint8_t>* out) {
  platform::CFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) return false;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > limit) {
    return false;
  }
  out->resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = read(fd.get(), out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ParseProperties(const std::vector<uint8_t>& text, CertProperties* properties) {
  std::string all(text.begin(), text.end());
  size_t position = 0;
  bool provider = false, container = false;
  while (position < all.size()) {
    size_t end = all.find('\n', position);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(position, end - position);
    position = end + 1;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "FriendlyName") {
      properties->friendlyName = value;
    } else if (key == "Description") {
      properties->description = value;
    } else if (key == "KeyProvider") {
      properties->keyProvInfo.provider = value;
      provider = true;
    } else if (key == "Container") {
      properties->keyProvInfo.container = value;
      container = true;
    } else if (key == "ProvType") {
      properties->keyProvInfo.providerType = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "KeySpec") {
      properties->keyProvInfo.keySpec = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    }
  }
  properties->hasKeyProvInfo = provider && container;
}

bool OneLine(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

bool FormatProperties(const CertProperties& properties, std::string* text) {
  const KeyProvInfo& info = properties.keyProvInfo;
  if (!OneLine(properties.friendlyName) || !OneLine(properties.description) || !OneLine(info.provider) ||
      !OneLine(info.container)) {
    return false;
  }
  text->clear();
  if (!properties.friendlyName.empty()) *text += "FriendlyName=" + properties.friendlyName + "\n";
  if (!properties.description.empty()) *text += "Description=" + properties.description + "\n";
  if (properties.hasKeyProvInfo) {
    *text += "KeyProvider=" + info.provider + "\nContainer=" + info.container + "\n";
    *text += "ProvType=" + std::to_string(info.providerType) + "\nKeySpec=" + std::to_string(info.keySpec) + "\n";
  }
  return true;
}

bool IsThumbprintStem(const std::string& name, std::string* stem) {
  if (name.size() != 44 || name.compare(40, 4, ".cer") != 0) return false;
  for (size_t i = 0; i < 40; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  *stem = name.substr(0, 40);
  return true;
}

bool ConfirmRoot(const CCertContext& context) {
  RootAddConfirmation hook = rootHook.load();
  if (hook != nullptr && hook(context)) return true;
  Trace("Capi - Root certificate refused");
  SetLastError(kErrorCancelled);
  return false;
}

}  // namespace

void SetRootAddConfirmation(RootAddConfirmation hook) { rootHook.store(hook); }

std::string StoreRootFolder() {
  std::string base;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') {
    base = platform::WithSeparator(data);
  } else {
    base = platform::WithSeparator(platform::UserHomeFolder()) + ".local/share/";
  }
  return base + Brand().prefix + "/certstores/";
}

std::unique_ptr<CCertStore> CCertStore::Open(const char* name) {
  if (!ValidName(name)) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  std::string canonical = Canonical(name);
  std::string folder = StoreRootFolder() + FolderName(canonical) + "/";
  if (!platform::CreateFolders(folder, 0700)) {
    Trace("Capi - Failed to create store folder %s", folder.c_str());
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    Trace("Capi - Store folder refused: %s", folder.c_str());
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  return std::unique_ptr<CCertStore>(new CCertStore(std::move(canonical), std::move(folder)));
}

CertContextPtr CCertStore::Load(const std::string& stem) const {
  std::vector<uint8_t> der;
  if (!ReadBounded(folder_ + stem + ".cer", kMaxCertificateSize, &der)) return nullptr;
  CertProperties properties;
  std::vector<uint8_t> text;
  if (ReadBounded(folder_ + stem + ".props", kMaxPropertySize, &text)) ParseProperties(text, &properties);
  CertContextPtr context = CCertContext::Create(der.data(), der.size(), properties);
  // A file under a wrong name is not this store's certificate.
  if (context && context->Thumbprint() != stem) return nullptr;
  return context;
}

std::vector<CertContextPtr> CCertStore::Enumerate() const {
  std::vector<CertContextPtr> result;
  CStoreLock lock(folder_, false);
  DIR* dir = opendir(folder_.c_str());
  if (dir == nullptr) return result;
  std::vector<std::string> stems;
  while (dirent* entry = readdir(dir)) {
    std::string stem;
    if (IsThumbprintStem(entry->d_name, &stem) && stems.size() < kMaxCertificates) stems.push_back(stem);
  }
  closedir(dir);
  std::sort(stems.begin(), stems.end());
  for (const std::string& stem : stems) {
    if (CertContextPtr context = Load(stem)) result.push_back(std::move(context));
  }
  return result;
}

bool CCertStore::WriteFile(const std::string& fileName, const std::string& content) const {
  uint8_t random[8] = {};
  RandomGetBytes(random, sizeof random);
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".tmp%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                random[3], random[4], random[5], random[6], random[7]);
  const std::string temporary = folder_ + "." + fileName + suffix;
  platform::CFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      unlink(temporary.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (!fd.Close() || rename(temporary.c_str(), (folder_ + fileName).c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool CCertStore::Add(const uint8_t* der, size_t length, AddDisposition disposition,
                     const CertProperties* properties, CertContextPtr* added) {
  if (added != nullptr) added->reset();
  CertContextPtr context = CCertContext::Create(der, length, properties != nullptr ? *properties : CertProperties{});
  if (!context) {
    SetLastError(kCryptEBadEncode);
    return false;
  }
  std::string text;
  if (!FormatProperties(context->Properties(), &text)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const std::string stem = context->Thumbprint();
  // The confirmation may show a dialog: it is asked before the store is
  // locked, unless the certificate is there and stays as it is.
  bool confirmed = false;
  if (name_ == "ROOT" && (disposition == AddDisposition::kReplaceExisting || !Load(stem))) {
    if (!ConfirmRoot(*context)) return false;
    confirmed = true;
  }
  CStoreLock lock(folder_, true);
  if (!lock.Held()) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  if (CertContextPtr existing = Load(stem)) {
    if (disposition == AddDisposition::kNew) {
      SetLastError(kCryptEExists);
      return false;
    }
    if (disposition == AddDisposition::kUseExisting) {
      if (added != nullptr) *added = existing;
      return true;
    }
  }
  if (name_ == "ROOT" && !confirmed && !ConfirmRoot(*context)) return false;
  // The property file first, so a reader never sees the certificate with
  // another's properties.
  if (!WriteFile(stem + ".props", text) ||
      !WriteFile(stem + ".cer", std::string(context->Der().begin(), context->Der().end()))) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  if (added != nullptr) *added = context;
  return true;
}

bool CCertStore::Delete(const CCertContext& certificate) {
  const std::string stem = certificate.Thumbprint();
  CStoreLock lock(folder_, true);
  if (unlink((folder_ + stem + ".cer").c_str()) != 0) {
    SetLastError(kCryptENotFound);
    return false;
  }
  unlink((folder_ + stem + ".props").c_str());
  return true;
}

bool CCertStore::SetProperties(const CCertContext& certificate, const CertProperties& properties) {
  std::string text;
  if (!FormatProperties(properties, &text)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const std::string stem = certificate.Thumbprint();
  CStoreLock lock(folder_, true);
  if (!Load(stem)) {
    SetLastError(kCryptENotFound);
    return false;
  }
  if (!WriteFile(stem + ".props", text)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  return true;
}

namespace {

template <typename Match>
CertContextPtr FindFirst(const std::vector<CertContextPtr>& all, Match match) {
  for (const CertContextPtr& context : all) {
    if (match(*context)) return context;
  }
  SetLastError(kCryptENotFound);
  return nullptr;
}

}  // namespace

CertContextPtr CCertStore::FindExisting(const uint8_t* der, size_t length) const {
  return FindFirst(Enumerate(), [&](const CCertContext& c) {
    return c.Der().size() == length && std::memcmp(c.Der().data(), der, length) == 0;
  });
}

CertContextPtr CCertStore::FindEqual(const CCertContext& certificate) const {
  return FindFirst(Enumerate(), [&](const CCertContext& c) { return CompareCertificate(c, certificate); });
}

CertContextPtr CCertStore::FindIssuerOf(const CCertContext& certificate) const {
  std::vector<CertContextPtr> all = Enumerate();
  CertContextPtr byName;
  for (const CertContextPtr& candidate : all) {
    if (!SameBytes(candidate->Subject(), certificate.Issuer())) continue;
    const auto& aki = certificate.AuthorityKeyId();
    if (!aki.empty() && !candidate->SubjectKeyId().empty() && aki != candidate->SubjectKeyId()) continue;
    if (certificate.SignedBy(*candidate)) return candidate;
    if (!byName) byName = candidate;
  }
  if (!byName) SetLastError(kCryptENotFound);
  return byName;
}

CertContextPtr CCertStore::FindBySubjectKeyId(const uint8_t* id, size_t length) const {
  return FindFirst(Enumerate(), [&](const CCertContext& c) {
    return length > 0 && c.SubjectKeyId().size() == length && std::memcmp(c.SubjectKeyId().data(), id, length) == 0;
  });
}

CertContextPtr CCertStore::FindByIssuerSerial(const uint8_t* issuer, size_t issuerLength, const uint8_t* serial,
                                              size_t serialLength) const {
  return FindFirst(Enumerate(), [&](const CCertContext& c) {
    return SameBytes(c.Issuer(), issuer, issuerLength) && SameBytes(c.SerialNumber(), serial, serialLength);
  });
}

}  // namespace capi
