/*
 * Keeps certificate contexts on top of the platform layer's store files, where the thumbprint is
 * the key of each entry. Single entries are read through Load, which checks the content against
 * its name; Enumerate uses it under a shared lock, and the searches walk the list Enumerate
 * returns. Add, Delete and SetProperties change the files under the exclusive lock. An addition to
 * ROOT also needs the consent of a process-wide hook, which has to be set beforehand with
 * SetRootAddConfirmation.
 */
#include "common/capi/cert_store.h"

#include <atomic>
#include <cstring>

#include "common/base/brand.h"
#include "common/base/trace.h"
#include "common/capi/capi_error.h"

namespace capi {
namespace {

// Shared by all stores of the process, and atomic so that one thread may set it while another
// adds.
std::atomic<RootAddConfirmation> rootHook{nullptr};

// The values are matched to the fields by position, so they must follow the order in which the
// platform's record declares them; two swapped fields of one type would still compile.
platform::CertStoreProperties ToFiles(const CertProperties& properties) {
  const KeyProvInfo& info = properties.keyProvInfo;
  return {properties.friendlyName,        properties.description,
          properties.hasKeyProvInfo,      {info.provider, info.container, info.providerType, info.keySpec},
          properties.hasEnhancedKeyUsage, properties.enhancedKeyUsage};
}

// The mirror of ToFiles. A field added to one must be added to the other, or it is lost between
// writing and loading.
CertProperties FromFiles(const platform::CertStoreProperties& properties) {
  const platform::CertStoreKeyProvider& key = properties.keyProvider;
  return {properties.friendlyName,        properties.description,
          properties.hasKeyProvider,      {key.provider, key.container, key.providerType, key.keySpec},
          properties.hasEnhancedKeyUsage, properties.enhancedKeyUsage};
}

bool ConfirmRoot(const CCertContext& context) {
  // The hook is read once into a local, so a change by another thread cannot come between the null
  // test and the call. A missing hook and a refusal both end in kErrorCancelled.
  RootAddConfirmation hook = rootHook.load();
  if (hook != nullptr && hook(context)) return true;
  Trace("Capi - Root certificate refused");
  SetLastError(kErrorCancelled);
  return false;
}

}  // namespace

void SetRootAddConfirmation(RootAddConfirmation hook) { rootHook.store(hook); }

std::string StoreRootFolder() { return platform::CertStoreRootFolder(Brand().prefix); }

std::unique_ptr<CCertStore> CCertStore::Open(const char* name) {
  std::optional<platform::CCertStoreFiles> files;
  std::string folder;
  switch (platform::CCertStoreFiles::Open(Brand().prefix, name, &files, &folder)) {
    case platform::CertStoreResult::kOk:
      // The constructor is private, so std::make_unique could not call it.
      return std::unique_ptr<CCertStore>(new CCertStore(std::move(*files)));
    case platform::CertStoreResult::kCreateFailed:
      Trace("Capi - Failed to create store folder %s", folder.c_str());
      SetLastError(kErrorAccessDenied);
      return nullptr;
    case platform::CertStoreResult::kRefused:
      Trace("Capi - Store folder refused: %s", folder.c_str());
      SetLastError(kErrorAccessDenied);
      return nullptr;
    default:
      SetLastError(kErrorInvalidParameter);
      return nullptr;
  }
}

// Takes no lock itself: Enumerate, SetProperties and the second look in Add call it with theirs
// taken. Null means absent, unreadable or wrongly named, and no last error is set here.
CertContextPtr CCertStore::Load(const std::string& stem) const {
  std::vector<uint8_t> der;
  platform::CertStoreProperties properties;
  if (!files_.Read(stem, &der, &properties)) return nullptr;
  CertContextPtr context = CCertContext::Create(der.data(), der.size(), FromFiles(properties));
  // A file under a wrong name is not this store's certificate.
  if (context && context->Thumbprint() != stem) return nullptr;
  return context;
}

std::vector<CertContextPtr> CCertStore::Enumerate() const {
  std::vector<CertContextPtr> result;
  // Held until the list is complete, so that a certificate and its properties are not read halfway
  // through a change. Shared locks let several readers work at once.
  platform::CCertStoreLock lock(files_, platform::CCertStoreLock::kShared);
  for (const std::string& stem : files_.Thumbprints()) {
    if (CertContextPtr context = Load(stem)) result.push_back(std::move(context));
  }
  return result;
}

bool CCertStore::Add(const uint8_t* der, size_t length, AddDisposition disposition,
                     const CertProperties* properties, CertContextPtr* added) {
  // Cleared first, so that after a failure the caller does not find an older certificate in it.
  if (added != nullptr) added->reset();
  CertContextPtr context =
      CCertContext::Create(der, length, properties != nullptr ? *properties : CertProperties{});
  if (!context) {
    SetLastError(kCryptEBadEncode);
    return false;
  }
  const platform::CertStoreProperties record = ToFiles(context->Properties());
  // The text itself is not used. Formatting is a trial that turns away properties which cannot be
  // stored before the user is asked or the store is locked.
  std::string text;
  if (!platform::CertStorePropertiesFormat(record, &text)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const std::string stem = context->Thumbprint();
  // The confirmation may show a dialog: it is asked before the store is
  // locked, unless the certificate is there and stays as it is.
  bool confirmed = false;
  if (Name() == "ROOT" && (disposition == AddDisposition::kReplaceExisting || !Load(stem))) {
    if (!ConfirmRoot(*context)) return false;
    confirmed = true;
  }
  platform::CCertStoreLock lock(files_, platform::CCertStoreLock::kExclusive);
  if (!lock.Held()) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  // Looked up again under the lock, because another process may have added or removed the
  // certificate since the first look.
  if (CertContextPtr existing = Load(stem)) {
    if (disposition == AddDisposition::kNew) {
      SetLastError(kCryptEExists);
      return false;
    }
    // The stored certificate comes back with its stored properties; those passed in are ignored.
    // kReplaceExisting matches neither test and goes on to the write.
    if (disposition == AddDisposition::kUseExisting) {
      if (added != nullptr) *added = existing;
      return true;
    }
  }
  // Reached unconfirmed when the first look found the certificate, so nobody was asked, and it was
  // deleted before the lock was taken. Without this question it would enter ROOT without consent.
  if (Name() == "ROOT" && !confirmed && !ConfirmRoot(*context)) return false;
  const platform::CertStoreResult written = files_.Write(stem, context->Der(), record);
  if (written != platform::CertStoreResult::kOk) {
    SetLastError(written == platform::CertStoreResult::kInvalidParameter ? kErrorInvalidParameter
                                                                         : kErrorAccessDenied);
    return false;
  }
  if (added != nullptr) *added = context;
  return true;
}

// Only the thumbprint counts, so the context may come from another store or from plain DER.
bool CCertStore::Delete(const CCertContext& certificate) {
  platform::CCertStoreLock lock(files_, platform::CCertStoreLock::kExclusive);
  if (files_.Remove(certificate.Thumbprint()) != platform::CertStoreResult::kOk) {
    SetLastError(kCryptENotFound);
    return false;
  }
  return true;
}

// Writes the whole record, not a change to it: to alter one property, start from the certificate's
// present ones, or the others are overwritten with what the argument holds.
bool CCertStore::SetProperties(const CCertContext& certificate, const CertProperties& properties) {
  const platform::CertStoreProperties record = ToFiles(properties);
  std::string text;
  if (!platform::CertStorePropertiesFormat(record, &text)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  const std::string stem = certificate.Thumbprint();
  platform::CCertStoreLock lock(files_, platform::CCertStoreLock::kExclusive);
  // Checked under the lock, so that no properties are written for a certificate that is not there.
  if (!Load(stem)) {
    SetLastError(kCryptENotFound);
    return false;
  }
  if (files_.WriteProperties(stem, record) != platform::CertStoreResult::kOk) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  return true;
}

namespace {

// Returns the first context the test accepts. The pointer is copied out, so it stays valid after
// the list is gone, and callers may pass a temporary list.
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
    // The sizes are compared first, which keeps memcmp inside both buffers.
    return c.Der().size() == length && std::memcmp(c.Der().data(), der, length) == 0;
  });
}

CertContextPtr CCertStore::FindEqual(const CCertContext& certificate) const {
  return FindFirst(Enumerate(), [&](const CCertContext& c) { return CompareCertificate(c, certificate); });
}

// Several certificates can share a subject, for example a CA's old and renewed one, so the name
// only selects candidates and a verified signature decides. If none verifies, the first candidate
// is returned, so a result alone does not show that the signature holds.
CertContextPtr CCertStore::FindIssuerOf(const CCertContext& certificate) const {
  std::vector<CertContextPtr> all = Enumerate();
  CertContextPtr byName;
  for (const CertContextPtr& candidate : all) {
    if (!SameBytes(candidate->Subject(), certificate.Issuer())) continue;
    const auto& aki = certificate.AuthorityKeyId();
    // The key identifiers rule a candidate out only when both are present and differ; a
    // certificate without them stays in the search.
    if (!aki.empty() && !candidate->SubjectKeyId().empty() && aki != candidate->SubjectKeyId()) continue;
    if (certificate.SignedBy(*candidate)) return candidate;
    if (!byName) byName = candidate;
  }
  if (!byName) SetLastError(kCryptENotFound);
  return byName;
}

CertContextPtr CCertStore::FindBySubjectKeyId(const uint8_t* id, size_t length) const {
  return FindFirst(Enumerate(), [&](const CCertContext& c) {
    // The length test comes first: without it an empty identifier would match each certificate
    // that has none.
    return length > 0 && c.SubjectKeyId().size() == length &&
           std::memcmp(c.SubjectKeyId().data(), id, length) == 0;
  });
}

CertContextPtr CCertStore::FindByIssuerSerial(const uint8_t* issuer, size_t issuerLength,
                                              const uint8_t* serial, size_t serialLength) const {
  return FindFirst(Enumerate(), [&](const CCertContext& c) {
    return SameBytes(c.Issuer(), issuer, issuerLength) && SameBytes(c.SerialNumber(), serial, serialLength);
  });
}

}  // namespace capi
