/*
 * Keeps certificates as pairs of files, one for the DER and one for a line-based text record of
 * its properties, in a folder per store. Open checks the name and prepares the folder, and only it
 * hands out a store object. From there Put, Find and Delete take the folder's lock and pass to
 * Write, Read and Remove, which take none and rely on the caller holding it. The certificate file
 * decides whether an entry exists; the property file is optional. The thumbprint becomes part of a
 * path, so the steps that take one check its form before touching a file.
 */
#include "platform/cert_store_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fd.h"
#include "platform/folders.h"

namespace platform {
namespace {

// Both suffixes are part of the format on disk: with either one changed, files already stored
// would no longer be found.
constexpr std::string_view kCertificateSuffix = ".cer";
constexpr std::string_view kPropertySuffix = ".props";

// The folder name: upper case, so that names differing in case meet.
std::string FolderName(const std::string& name) {
  std::string folder = name;
  // The cast matters because toupper is undefined for a negative char other than EOF.
  for (char& c : folder) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return folder;
}

// A FIFO or device planted under a certificate's name is refused without
// blocking the reader.
bool ReadBounded(const std::string& path, size_t limit, std::vector<uint8_t>* out) {
  CFd fd(OpenRegularFile(path, O_RDONLY | O_NOFOLLOW, 0, false));
  if (!fd.Valid()) return false;
  struct stat info {};
  // The size is checked before the buffer is allocated, so an oversized file costs no memory. A
  // file of exactly the limit is taken: a certificate of 65536 bytes is read, one of 65537 is not.
  if (fstat(fd.get(), &info) != 0 || static_cast<size_t>(info.st_size) > limit) return false;
  out->resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = read(fd.get(), out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the file became shorter after fstat. It counts as failure, and out then
    // holds partial content that the caller must not use.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The property record has no escaping, so a break inside a value would start a new line: a
// friendly name of "a\nContainer=b" would be parsed back as two properties.
bool OneLine(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

// Text that does not start with a number gives 0, not the field's default of 1; trailing text is
// ignored, so "24x" gives 24.
uint32_t Number(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

bool IsThumbprintFile(const char* name, std::string* thumbprint) {
  const std::string_view view(name);
  // The exact length, 40 + 4 = 44 characters, passes over the lock file, the property files and
  // the "." and ".." entries. The thumbprint is set only when the whole name fits.
  if (view.size() != kCertStoreThumbprintLength + kCertificateSuffix.size() ||
      !view.ends_with(kCertificateSuffix)) {
    return false;
  }
  if (!CertStoreThumbprintValid(view.substr(0, kCertStoreThumbprintLength))) return false;
  *thumbprint = view.substr(0, kCertStoreThumbprintLength);
  return true;
}

}  // namespace

bool CertStorePropertiesFormat(const CertStoreProperties& properties, std::string* text) {
  const CertStoreKeyProvider& key = properties.keyProvider;
  // Every text is checked before the output is cleared, so a refusal leaves the caller's string as
  // it was. The provider, container and usage texts are checked even when their flags are off.
  if (!OneLine(properties.friendlyName) || !OneLine(properties.description) || !OneLine(key.provider) ||
      !OneLine(key.container) || !OneLine(properties.enhancedKeyUsage)) {
    return false;
  }
  text->clear();
  if (!properties.friendlyName.empty()) *text += "FriendlyName=" + properties.friendlyName + "\n";
  if (!properties.description.empty()) *text += "Description=" + properties.description + "\n";
  if (properties.hasKeyProvider) {
    *text += "KeyProvider=" + key.provider + "\nContainer=" + key.container + "\n";
    *text +=
        "ProvType=" + std::to_string(key.providerType) + "\nKeySpec=" + std::to_string(key.keySpec) + "\n";
  }
  // The flag decides, not the text: a bare "EnhancedKeyUsage=" line means offered for no purpose,
  // while a missing line means no restriction was recorded.
  if (properties.hasEnhancedKeyUsage) *text += "EnhancedKeyUsage=" + properties.enhancedKeyUsage + "\n";
  return true;
}

CertStoreProperties CertStorePropertiesParse(std::string_view text) {
  CertStoreProperties properties;
  bool provider = false, container = false;
  size_t position = 0;
  while (position < text.size()) {
    size_t end = text.find('\n', position);
    // A last line without its line break still counts; position then passes the end of the text
    // and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(position, end - position);
    position = end + 1;
    // Only the first '=' separates, so "FriendlyName=a=b" gives the value "a=b". When a key occurs
    // twice, the later line wins.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::string value(line.substr(equals + 1));
    if (key == "FriendlyName") {
      properties.friendlyName = value;
    } else if (key == "Description") {
      properties.description = value;
    } else if (key == "KeyProvider") {
      properties.keyProvider.provider = value;
      provider = true;
    } else if (key == "Container") {
      properties.keyProvider.container = value;
      container = true;
    } else if (key == "ProvType") {
      properties.keyProvider.providerType = Number(value);
    } else if (key == "KeySpec") {
      properties.keyProvider.keySpec = Number(value);
    } else if (key == "EnhancedKeyUsage") {
      properties.hasEnhancedKeyUsage = true;
      properties.enhancedKeyUsage = value;
    }
  }
  // With just one of the two lines present, its text stays in keyProvider but the flag is false,
  // so callers must test the flag first.
  properties.hasKeyProvider = provider && container;
  return properties;
}

std::string CertStoreRootFolder(std::string_view prefix) {
  std::string base;
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored in favour of the default, since it would make the store
  // depend on the working directory.
  if (data != nullptr && data[0] == '/') {
    base = WithSeparator(data);
  } else {
    base = WithSeparator(UserHomeFolder()) + ".local/share/";
  }
  return base + std::string(prefix) + "/certstores/";
}

// Neither '/' nor '.' passes, so a valid name is always a single path component below the root
// folder.
bool CertStoreNameValid(const char* name) {
  if (name == nullptr) return false;
  const size_t length = std::strlen(name);
  if (length == 0 || length > kCertStoreMaxNameLength) return false;
  return std::all_of(name, name + length, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

// The name must not be null; Open calls this after CertStoreNameValid. "addressbook" becomes
// "AddressBook" here and the folder ADDRESSBOOK in FolderName, while "Work" and "work" keep their
// spelling yet share the folder WORK.
std::string CertStoreCanonicalName(const char* name) {
  static constexpr const char* kKnown[] = {"MY", "CA", "ROOT", "AddressBook"};
  for (const char* known : kKnown) {
    if (strcasecmp(name, known) == 0) return known;
  }
  return name;
}

// Lower-case digits are refused so that one certificate has just one file name on a file system
// that distinguishes case.
bool CertStoreThumbprintValid(std::string_view thumbprint) {
  return thumbprint.size() == kCertStoreThumbprintLength &&
         std::all_of(thumbprint.begin(), thumbprint.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

CertStoreResult CCertStoreFiles::Open(std::string_view prefix, const char* name,
                                      std::optional<CCertStoreFiles>* store, std::string* folderOut) {
  // Emptied first, so that after any failure the caller holds no store. A bad name also leaves
  // folderOut untouched, as no folder has been worked out yet.
  store->reset();
  if (!CertStoreNameValid(name)) return CertStoreResult::kInvalidParameter;
  std::string canonical = CertStoreCanonicalName(name);
  std::string folder = CertStoreRootFolder(prefix) + FolderName(canonical) + "/";
  if (folderOut != nullptr) *folderOut = folder;
  if (!CreateFolders(folder, 0700)) return CertStoreResult::kCreateFailed;
  // Without its separator, so that lstat sees a link planted there.
  const std::string path = folder.substr(0, folder.size() - 1);
  struct stat info {};
  // The owner is compared with the effective user, the identity under which the process creates
  // its files.
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    return CertStoreResult::kRefused;
  }
  // The constructor is private, so the object is built here and moved in; emplace could not call
  // it with the two strings.
  store->emplace(CCertStoreFiles(std::move(canonical), std::move(folder)));
  return CertStoreResult::kOk;
}

std::vector<std::string> CCertStoreFiles::Thumbprints() const {
  std::vector<std::string> thumbprints;
  DIR* dir = opendir(folder_.c_str());
  if (dir == nullptr) return thumbprints;
  while (const dirent* entry = readdir(dir)) {
    std::string thumbprint;
    // The limit applies in the order the directory yields its entries, and sorting follows, so in
    // a larger store the result is not simply the lowest 10000 thumbprints.
    if (IsThumbprintFile(entry->d_name, &thumbprint) && thumbprints.size() < kCertStoreMaxCertificates) {
      thumbprints.push_back(std::move(thumbprint));
    }
  }
  closedir(dir);
  std::sort(thumbprints.begin(), thumbprints.end());
  return thumbprints;
}

// Either output may be null. The certificate is read even when der is null, because that read is
// what proves the entry exists; when it fails, neither output is changed.
bool CCertStoreFiles::Read(std::string_view thumbprint, std::vector<uint8_t>* der,
                           CertStoreProperties* properties) const {
  if (!CertStoreThumbprintValid(thumbprint)) return false;
  const std::string stem = folder_ + std::string(thumbprint);
  std::vector<uint8_t> bytes;
  if (!ReadBounded(stem + std::string(kCertificateSuffix), kCertStoreMaxCertificateSize, &bytes))
    return false;
  if (properties != nullptr) {
    std::vector<uint8_t> text;
    *properties = ReadBounded(stem + std::string(kPropertySuffix), kCertStoreMaxPropertySize, &text)
                      ? CertStorePropertiesParse(
                            std::string_view(reinterpret_cast<const char*>(text.data()), text.size()))
                      : CertStoreProperties{};
  }
  if (der != nullptr) *der = std::move(bytes);
  return true;
}

bool CCertStoreFiles::WriteFile(const std::string& fileName, std::string_view content) const {
  // A new file (mode 0600) renamed over the old one; the caller's lock
  // makes any temporary file found beside it a dead writer's.
  return ReplaceFile(folder_ + fileName, content, FileState{});
}

CertStoreResult CCertStoreFiles::Write(std::string_view thumbprint, std::span<const uint8_t> der,
                                       const CertStoreProperties& properties) {
  std::string text;
  // A certificate larger than a reader takes would be stored unreadable.
  if (!CertStoreThumbprintValid(thumbprint) || der.empty() || der.size() > kCertStoreMaxCertificateSize ||
      !CertStorePropertiesFormat(properties, &text)) {
    return CertStoreResult::kInvalidParameter;
  }
  const std::string stem(thumbprint);
  // The || keeps the order: the certificate is written only after the property file succeeded. For
  // a new thumbprint, a failure in between leaves a lone property file, which Thumbprints does not
  // list and Read does not accept as an entry.
  if (!WriteFile(stem + std::string(kPropertySuffix), text) ||
      !WriteFile(stem + std::string(kCertificateSuffix),
                 std::string_view(reinterpret_cast<const char*>(der.data()), der.size()))) {
    return CertStoreResult::kAccessDenied;
  }
  return CertStoreResult::kOk;
}

// The certificate file is neither touched nor looked for, so a caller that needs it to exist
// checks that under the same lock.
CertStoreResult CCertStoreFiles::WriteProperties(std::string_view thumbprint,
                                                 const CertStoreProperties& properties) {
  std::string text;
  if (!CertStoreThumbprintValid(thumbprint) || !CertStorePropertiesFormat(properties, &text)) {
    return CertStoreResult::kInvalidParameter;
  }
  return WriteFile(std::string(thumbprint) + std::string(kPropertySuffix), text)
             ? CertStoreResult::kOk
             : CertStoreResult::kAccessDenied;
}

CertStoreResult CCertStoreFiles::Remove(std::string_view thumbprint) {
  if (!CertStoreThumbprintValid(thumbprint)) return CertStoreResult::kInvalidParameter;
  const std::string stem = folder_ + std::string(thumbprint);
  // The certificate goes first, as its removal is what ends the entry and decides the result.
  if (unlink((stem + std::string(kCertificateSuffix)).c_str()) != 0) return CertStoreResult::kNotFound;
  // The result is not examined because a certificate may have no property file.
  unlink((stem + std::string(kPropertySuffix)).c_str());
  return CertStoreResult::kOk;
}

// The lock lives until Write has returned, so readers holding the shared lock see both files from
// before or both from after. Code that already holds a CCertStoreLock calls Write itself.
CertStoreResult CCertStoreFiles::Put(std::string_view thumbprint, std::span<const uint8_t> der,
                                     const CertStoreProperties& properties) {
  CCertStoreLock lock(*this, CCertStoreLock::kExclusive);
  if (!lock.Held()) return CertStoreResult::kAccessDenied;
  return Write(thumbprint, der, properties);
}

CertStoreResult CCertStoreFiles::Find(std::string_view thumbprint, std::vector<uint8_t>* der,
                                      CertStoreProperties* properties) const {
  // Checked here as well as in Read, whose plain false would turn a malformed thumbprint into
  // kNotFound.
  if (!CertStoreThumbprintValid(thumbprint)) return CertStoreResult::kInvalidParameter;
  CCertStoreLock lock(*this, CCertStoreLock::kShared);
  if (!lock.Held()) return CertStoreResult::kAccessDenied;
  return Read(thumbprint, der, properties) ? CertStoreResult::kOk : CertStoreResult::kNotFound;
}

// Exclusive, so that no reader under the shared lock meets the entry with one of its two files
// gone.
CertStoreResult CCertStoreFiles::Delete(std::string_view thumbprint) {
  CCertStoreLock lock(*this, CCertStoreLock::kExclusive);
  if (!lock.Held()) return CertStoreResult::kAccessDenied;
  return Remove(thumbprint);
}

// Failure to lock is only recorded in held_, so every user must test Held() before touching the
// files.
CCertStoreLock::CCertStoreLock(const CCertStoreFiles& store, Mode mode) {
  // The lock file is the folder's own ".lock".
  held_ = mode == kExclusive ? lock_.Acquire(store.Folder()) : lock_.AcquireShared(store.Folder());
}

}  // namespace platform
