// The plug-in object's signer: the data to be signed, the certificate
// filters, the flags and the post settings; "Sign", "Verify", "Encrypt" and
// "Decrypt", and the "Certificate" enumeration. Results are encoded for the
// page (S/MIME, Base64, URL encoding) and a signature can be posted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/capi/cert_item.h"
#include "main/plg/plg_part.h"
#include "main/secret_text.h"

// The flag properties.
inline constexpr uint32_t kSignerBase64 = 0x2;
inline constexpr uint32_t kSignerUrlEncode = 0x4;
inline constexpr uint32_t kSignerIncludeRootCaCert = 0x8;
inline constexpr uint32_t kSignerIncludeCaCert = 0x10;
inline constexpr uint32_t kSignerAuthentication = 0x200;
inline constexpr uint32_t kSignerDetached = 0x800;
inline constexpr uint32_t kSignerOther = 0x1000;
inline constexpr uint32_t kSignerAllowExternalCert = 0x2000;
inline constexpr uint32_t kSignerMime = 0x8000;

// The certificates one "Certificate" enumeration lists.
inline constexpr size_t kSignerCertificateList = 1024;

class CPlgSigner : public CPlgPart {
 public:
  explicit CPlgSigner(CPlgPartHost& host);
  ~CPlgSigner() override;

  void SetProperty(const char* name, const char* value) override;
  const char* GetProperty(const char* name) override;
  // "Sign", "Verify", "Encrypt", "Decrypt".
  int32_t Invoke(const char* command) override;
  void Clear() override { Reset(1); }

  // Mode 0 at construction, 1 to forget every property and the parent
  // window but keep the last signature, 2 at the end (the signature too).
  void Reset(int mode);
  // The n-th certificate record of the certificate enumeration; index 0
  // collects the list again.
  const char* EnumCertificate(int index);

  // 0, or 4 (newer library expected), 5 (no data, or the post settings
  // missing), 2 (no certificate), 3 (encoding), 1 (post) or the signing
  // routine's code.
  int32_t Sign();
  // 0, 6 (no data, or a detached signature), 2 (encoding) or the
  // verification's code.
  int32_t Verify();
  int32_t Encrypt();
  int32_t Decrypt();

  uint32_t Flags() const { return flags_; }
  uint8_t KeyUsageFilter() const { return keyUsageFilter_; }
  const std::vector<uint8_t>& Data() const { return data_; }

  // The DER of the certificate the host gave ("Certificate"); false for none.
  bool HeldCertificate(const uint8_t** der, size_t* length) const {
    return CertItemGetEncoding(certificate_.get(), der, length);
  }
  // Holds the certificate of the DER (none when it does not decode).
  void HoldCertificate(const std::vector<uint8_t>& der) {
    certificate_.reset(CertItemCreate(der.data(), der.size()));
  }
  void FreeCertificate() { certificate_.reset(); }

 private:
  enum class ResultKind { kSignature, kEnveloped, kContent };

  struct CertItemDeleter {
    void operator()(CertItem* item) const { CertItemFree(item); }
  };
  using CertItemPtr = std::unique_ptr<CertItem, CertItemDeleter>;

  // Frees the bytes (malloc) it is given; 0, or 3 when nothing came out.
  int32_t EncodeResult(ResultKind kind, uint8_t* bytes, size_t length, std::string* out);
  // The data fetched again from the data address: the callback's result,
  // 1 without an address.
  int32_t FetchDataUrl();
  int32_t PostResult();
  void SetData(const char* value);
  void SetCertificate(const char* value);
  // The PIN or password of the page, when it may be used for a login.
  const char* Password();
  void FreeList();
  const char* GetResult(std::string text);

  uint32_t flags_ = kSignerUrlEncode;
  std::string libraryVersion_;
  std::string expectedVersion_;
  std::string issuers_;
  std::string subjects_;
  std::string versionReturnName_;
  std::string signReturnName_;
  std::string dataReturnName_;
  std::string dataUrl_;
  std::string postUrl_;
  std::string windowName_;
  std::string signature_;
  CSecretText password_;
  std::string algorithm_;
  std::string fileName_;
  uint8_t keyUsageFilter_ = 0xFF;
  std::vector<uint8_t> data_;
  std::string dataResult_;
  std::string getResult_;
  CertItemPtr certificate_;
  std::vector<CertItem*> list_;
};
