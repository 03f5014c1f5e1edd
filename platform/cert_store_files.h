// The files of the certificate stores of the user the process runs as,
// shared by every program that reads or writes them (the CryptoAPI layer,
// the card tool): $XDG_DATA_HOME/<prefix>/certstores/<NAME>/ (default
// ~/.local/share/...), one folder of mode 0700 per store, holding per
// certificate <THUMBPRINT>.cer (its DER) and <THUMBPRINT>.props (its
// property record), mode 0600, each written through a new file and a
// rename. Writers hold an exclusive flock on the folder's .lock, readers a
// shared one. A thumbprint is the SHA-1 of the DER in 40 upper-case
// hexadecimal digits; callers compute it, this layer holds no crypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace platform {

inline constexpr size_t kCertStoreMaxNameLength = 64;
inline constexpr size_t kCertStoreMaxCertificateSize = 64 * 1024;
inline constexpr size_t kCertStoreMaxPropertySize = 16 * 1024;
inline constexpr size_t kCertStoreMaxCertificates = 10000;
inline constexpr size_t kCertStoreThumbprintLength = 40;

// The provider and container that hold a certificate's private key, with
// the numbers of PROV_RSA_FULL and AT_KEYEXCHANGE as defaults.
struct CertStoreKeyProvider {
  std::string provider;
  std::string container;
  uint32_t providerType = 1;
  uint32_t keySpec = 1;
};

struct CertStoreProperties {
  std::string friendlyName;
  std::string description;
  bool hasKeyProvider = false;
  CertStoreKeyProvider keyProvider;
  // The purposes the certificate is offered for (object identifiers parted
  // by ','); set and empty, it is offered for none.
  bool hasEnhancedKeyUsage = false;
  std::string enhancedKeyUsage;
};

// The property record: "FriendlyName=", "Description=" (each when not
// empty), then, with a key provider, "KeyProvider=", "Container=",
// "ProvType=" and "KeySpec=" (decimal), and "EnhancedKeyUsage=" when it is
// set (also when empty), one line each ending in '\n'.
// False (nothing written) when a text holds a line break.
bool CertStorePropertiesFormat(const CertStoreProperties& properties, std::string* text);
// Unknown keys and lines without '=' are skipped; a key provider needs
// both its provider and its container line.
CertStoreProperties CertStorePropertiesParse(std::string_view text);

// The folder that holds the stores, with its separator.
std::string CertStoreRootFolder(std::string_view prefix);
// 1 to 64 letters, digits, '-' and '_'.
bool CertStoreNameValid(const char* name);
// MY, CA, ROOT and AddressBook in their own spelling whatever the case
// given; any other name as it is.
std::string CertStoreCanonicalName(const char* name);
// 40 upper-case hexadecimal digits.
bool CertStoreThumbprintValid(std::string_view thumbprint);

enum class CertStoreResult {
  kOk,
  kInvalidParameter,  // a bad store name, thumbprint, certificate size or property text
  kNotFound,          // no certificate of that thumbprint
  kCreateFailed,      // the store's folder could not be made
  kRefused,           // the store's folder is a link, no folder, or another user's
  kAccessDenied,      // the lock could not be taken or a file not written
};

class CCertStoreFiles {
 public:
  // Makes the store's folder when missing. folder, when given, receives
  // the folder tried, also on failure, for the caller's message.
  static CertStoreResult Open(std::string_view prefix, const char* name,
                              std::optional<CCertStoreFiles>* store, std::string* folder = nullptr);

  // The canonical name and the folder, with its separator.
  const std::string& Name() const { return name_; }
  const std::string& Folder() const { return folder_; }

  // Whole operations, each under the store's lock, for programs that keep
  // no certificate objects of their own. Put adds the certificate or
  // replaces one of the same thumbprint with its properties; Find gives
  // the DER and properties (either may be null); Delete removes both
  // files.
  CertStoreResult Put(std::string_view thumbprint, std::span<const uint8_t> der,
                      const CertStoreProperties& properties);
  CertStoreResult Find(std::string_view thumbprint, std::vector<uint8_t>* der,
                       CertStoreProperties* properties) const;
  CertStoreResult Delete(std::string_view thumbprint);

  // The steps, for callers that hold a CCertStoreLock over several of them.
  // The thumbprints of the store's certificate files in order, at most
  // kCertStoreMaxCertificates; the DER under a name is not checked here.
  std::vector<std::string> Thumbprints() const;
  // False when the certificate file is missing, not a regular file or too
  // large; a missing or unreadable property file gives no properties.
  bool Read(std::string_view thumbprint, std::vector<uint8_t>* der, CertStoreProperties* properties) const;
  // The property file first, so that a reader never sees the certificate
  // with another's properties.
  CertStoreResult Write(std::string_view thumbprint, std::span<const uint8_t> der,
                        const CertStoreProperties& properties);
  CertStoreResult WriteProperties(std::string_view thumbprint, const CertStoreProperties& properties);
  // kNotFound when there was no certificate file.
  CertStoreResult Remove(std::string_view thumbprint);

 private:
  CCertStoreFiles(std::string name, std::string folder)
      : name_(std::move(name)), folder_(std::move(folder)) {}
  bool WriteFile(const std::string& fileName, std::string_view content) const;

  std::string name_;
  std::string folder_;
};

// The store's lock, held while the object lives.
class CCertStoreLock {
 public:
  enum Mode { kShared, kExclusive };
  CCertStoreLock(const CCertStoreFiles& store, Mode mode);
  CCertStoreLock(const CCertStoreLock&) = delete;
  CCertStoreLock& operator=(const CCertStoreLock&) = delete;
  bool Held() const { return held_; }

 private:
  CFileLock lock_;
  bool held_ = false;
};

}  // namespace platform
