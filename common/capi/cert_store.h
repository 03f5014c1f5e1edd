// File-backed certificate stores of the user the process runs as: MY, CA,
// ROOT, AddressBook and any other plain name, compared without regard to
// case. The files (a folder per store, a DER file and a property file per
// certificate named by the thumbprint, the folder's lock) are
// platform/cert_store_files.h, so the certificate mover, the administration
// program and the card tool may write at the same time; this layer keeps
// the certificates as contexts and checks each file against its name.
// Failures leave their number in the last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/capi/cert_context.h"
#include "platform/cert_store_files.h"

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
  const std::string& Name() const { return files_.Name(); }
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
  explicit CCertStore(platform::CCertStoreFiles files) : files_(std::move(files)) {}
  CertContextPtr Load(const std::string& stem) const;

  platform::CCertStoreFiles files_;
};

}  // namespace capi
