// File-backed certificate stores of the user the process runs as: MY, CA,
// ROOT, AddressBook and any other plain name, compared without regard to
// case. A store is a folder (mode 0700) holding one DER file and one
// property file (mode 0600) per certificate, named by the thumbprint;
// writers hold an exclusive flock on the folder's lock file, readers a
// shared one, so the certificate mover and the administration program may
// write at the same time. Failures leave their number in the last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/capi/cert_context.h"

namespace capi {

enum class AddDisposition {
  kNew,              // CRYPT_E_EXISTS when an equal DER is there
  kReplaceExisting,  // the certificate and its properties are replaced
  kUseExisting,      // the stored one is kept and returned
};

// Asked before a certificate goes into ROOT; true allows it. Without a
// hook every ROOT addition is refused (the user is never bypassed).
using RootAddConfirmation = bool (*)(const CCertContext& certificate);
void SetRootAddConfirmation(RootAddConfirmation hook);

// The folder that holds the stores: $XDG_DATA_HOME/<prefix>/certstores/,
// default ~/.local/share/<prefix>/certstores/.
std::string StoreRootFolder();

class CCertStore {
 public:
  // Null (kErrorInvalidParameter) for a name that is empty, longer than 64
  // characters or holds anything but letters, digits, '-' and '_'; the
  // folder is made when missing.
  static std::unique_ptr<CCertStore> Open(const char* name);
  CCertStore(const CCertStore&) = delete;
  CCertStore& operator=(const CCertStore&) = delete;

  // The canonical name (MY, CA, ROOT, AddressBook, else as given).
  const std::string& Name() const { return name_; }
  // Every certificate in thumbprint order; unreadable files are skipped.
  std::vector<CertContextPtr> Enumerate() const;
  bool Add(const uint8_t* der, size_t length, AddDisposition disposition, const CertProperties* properties,
           CertContextPtr* added = nullptr);
  // The certificate with the context's DER.
  bool Delete(const CCertContext& certificate);
  bool SetProperties(const CCertContext& certificate, const CertProperties& properties);

  // Searches; null with kCryptENotFound when nothing matches.
  CertContextPtr FindExisting(const uint8_t* der, size_t length) const;
  // A certificate whose subject is the given one's issuer; one whose key
  // identifier matches the authority key identifier and whose key verifies
  // the signature comes first.
  CertContextPtr FindIssuerOf(const CCertContext& certificate) const;
  CertContextPtr FindBySubjectKeyId(const uint8_t* id, size_t length) const;
  // Whole Name and INTEGER TLVs.
  CertContextPtr FindByIssuerSerial(const uint8_t* issuer, size_t issuerLength, const uint8_t* serial,
                                    size_t serialLength) const;
  // CryptoAPI's CERT_FIND_EXISTING: equal issuer and serial number.
  CertContextPtr FindEqual(const CCertContext& certificate) const;

 private:
  CCertStore(std::string name, std::string folder) : name_(std::move(name)), folder_(std::move(folder)) {}
  CertContextPtr Load(const std::string& stem) const;
  bool WriteFile(const std::string& fileName, const std::string& content) const;

  std::string name_;
  std::string folder_;
};

}  // namespace capi
