// A certificate as the CryptoAPI layer hands it out: the DER, its decoded
// fields and the properties its store keeps for it. Contexts are shared
// and never change; duplicating one is copying the pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/der/der.h"
#include "common/der/der_certificate.h"

namespace capi {

inline constexpr uint32_t kAtKeyExchange = 1;
inline constexpr uint32_t kAtSignature = 2;
inline constexpr uint32_t kProvRsaFull = 1;

// Which provider and container hold the certificate's private key.
struct KeyProvInfo {
  std::string provider;
  std::string container;
  uint32_t providerType = kProvRsaFull;
  uint32_t keySpec = kAtKeyExchange;
};

struct CertProperties {
  std::string friendlyName;
  std::string description;
  bool hasKeyProvInfo = false;
  KeyProvInfo keyProvInfo;
  // The enhanced-key-usage property: object identifiers parted by ','; set
  // and empty, the certificate is offered for no purpose.
  bool hasEnhancedKeyUsage = false;
  std::string enhancedKeyUsage;
};

class CCertContext;
using CertContextPtr = std::shared_ptr<const CCertContext>;

class CCertContext {
 public:
  // Null when the bytes are not one whole certificate.
  static CertContextPtr Create(const uint8_t* der, size_t length, const CertProperties& properties = {});
  CCertContext(const CCertContext&) = delete;
  CCertContext& operator=(const CCertContext&) = delete;

  const std::vector<uint8_t>& Der() const { return der_; }
  const CDerCertificate& Decoded() const { return *decoded_; }
  // Whole TLVs inside the context's DER.
  DerValue Issuer() const { return decoded_->Issuer(); }
  DerValue Subject() const { return decoded_->Subject(); }
  DerValue SerialNumber() const { return decoded_->SerialNumber(); }
  // The key identifier bytes of subjectKeyIdentifier and of the
  // authorityKeyIdentifier's keyIdentifier; empty when absent.
  const std::vector<uint8_t>& SubjectKeyId() const { return subjectKeyId_; }
  const std::vector<uint8_t>& AuthorityKeyId() const { return authorityKeyId_; }
  // SHA-1 of the DER: 20 bytes, and as 40 upper-case hexadecimal digits.
  const uint8_t* Sha1() const { return sha1_; }
  std::string Thumbprint() const;
  const CertProperties& Properties() const { return properties_; }
  bool IsSelfIssued() const;
  // The modulus and exponent of an RSA key (big-endian, no sign byte).
  bool RsaPublicKey(std::vector<uint8_t>* modulus, std::vector<uint8_t>* exponent) const;
  // True when the issuer's RSA key verifies this certificate's signature
  // (SHA-1 and MD5 signatures; others give false).
  bool SignedBy(const CCertContext& issuer) const;

 private:
  CCertContext() = default;

  std::vector<uint8_t> der_;
  std::unique_ptr<CDerCertificate> decoded_;
  std::vector<uint8_t> subjectKeyId_;
  std::vector<uint8_t> authorityKeyId_;
  uint8_t sha1_[20] = {};
  CertProperties properties_;
};

// Equal issuer and serial number (what CryptoAPI means by equal
// certificates), not equal DER.
bool CompareCertificate(const CCertContext& a, const CCertContext& b);
bool SameBytes(const DerValue& a, const DerValue& b);
bool SameBytes(const DerValue& a, const uint8_t* data, size_t length);

// PKCS #1 v1.5: the DigestInfo of a SHA-1 or MD5 digest, and the check of a
// signature block (type 1) opened with the public key against it.
bool Pkcs1DigestInfo(const char* hashOid, const uint8_t* digest, size_t length, std::vector<uint8_t>* out);
bool Pkcs1VerifyBlock(const uint8_t* block, size_t length, const std::vector<uint8_t>& digestInfo);
bool RsaVerify(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent, const char* hashOid,
               const uint8_t* digest, size_t digestLength, const uint8_t* signature, size_t signatureLength);

}  // namespace capi
