// PKCS #7 messages: the SignedData the suite signs with a token key
// (attached or detached, one signer, the chain in its certificates), and the
// reading of Data, SignedData (its content and certificates) and
// EnvelopedData (its recipients, to find the key that can decrypt it).
// Decoded parts are views into the object's own copy, valid until the next
// Decode or destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/der/der.h"
#include "common/der/der_certificate.h"

constexpr const char* kPkcs7Data = "1.2.840.113549.1.7.1";
constexpr const char* kPkcs7SignedData = "1.2.840.113549.1.7.2";
constexpr const char* kPkcs7EnvelopedData = "1.2.840.113549.1.7.3";
constexpr const char* kPkcs7Sha1 = "1.3.14.3.2.26";
constexpr const char* kPkcs7RsaEncryption = "1.2.840.113549.1.1.1";
constexpr size_t kPkcs7SigningTimeSize = 14;

// One KeyTransRecipientInfo of a decoded EnvelopedData; the TLVs are whole.
struct Pkcs7RecipientInfo {
  DerInteger version;
  DerValue issuer;
  DerValue serialNumber;
  DerAlgorithmInfo keyEncryptionAlgorithm;
  DerValue encryptedKey;
};

// A buffer the message owns; wiped before it is freed (signed content may
// be confidential).
struct Pkcs7Buffer {
  std::unique_ptr<uint8_t[]> data;
  size_t length = 0;
};

class CDerPkcs7 : public CDer {
 public:
  CDerPkcs7();
  ~CDerPkcs7() override;
  DerResult Decode(const uint8_t* data, size_t length) override;
  DerResult Encode(uint8_t* out, size_t* length) override;

  virtual DerResult SetContent(const uint8_t* data, size_t length);
  virtual DerResult SetDigest(const char* algorithm, const uint8_t* digest, size_t length);
  // Seconds since 1970 in UTC; 0 is now.
  virtual DerResult SetSigningTime(int64_t seconds);
  // The array stays the caller's and must outlive the encoding; the first
  // element is the signer, the others its chain.
  virtual DerResult SetCertificates(CDerCertificate* certificates, size_t count);
  virtual DerResult SetSignature(const char* algorithm, const uint8_t* signature, size_t length);
  // The authenticated attributes as the signer signs them (a SET).
  virtual DerResult GetToBeSigned(uint8_t* out, size_t* length);
  virtual DerResult EncodeContentInfo(const char* contentType, uint8_t* out, size_t* length);
  virtual DerResult DecodeContentInfo(const uint8_t* tlv, size_t length);
  virtual DerResult EncodeData(const Pkcs7Buffer& buffer, uint8_t* out, size_t* length);
  virtual DerResult DecodeData(DerValue* buffer, const uint8_t* tlv, size_t length);
  virtual DerResult EncodeSignedData(uint8_t* out, size_t* length);
  virtual DerResult DecodeSignedData(const uint8_t* tlv, size_t length);
  virtual DerResult EncodeEnvelopedData(uint8_t* out, size_t* length);
  virtual DerResult DecodeEnvelopedData(const uint8_t* tlv, size_t length);
  virtual DerResult EncodeVersion(uint8_t* out, size_t* length);
  virtual DerResult DecodeVersion(const uint8_t* tlv, size_t length);
  virtual DerResult EncodeDigestAlgorithms(uint8_t* out, size_t* length);
  virtual DerResult EncodeCertificates(uint8_t* out, size_t* length);
  virtual DerResult DecodeCertificates(const uint8_t* tlv, size_t length);
  virtual DerResult EncodeSignerInfos(uint8_t* out, size_t* length);
  virtual DerResult DecodeSignerInfos(const uint8_t* tlv, size_t length);
  virtual DerResult EncodeIssuerAndSerialNumber(uint8_t* out, size_t* length);
  virtual DerResult EncodeAuthenticatedAttributes(uint8_t* out, size_t* length);
  virtual DerResult EncodeAttribute(const char* oid, const uint8_t* value, size_t valueLength, uint8_t* out,
                                    size_t* length);
  virtual DerResult EncodeContentTypeAttribute(const char* contentType, uint8_t* out, size_t* length);
  virtual DerResult EncodeSigningTimeAttribute(uint8_t* out, size_t* length);
  virtual DerResult EncodeMessageDigestAttribute(uint8_t* out, size_t* length);
  virtual DerResult EncodeRecipientInfos(uint8_t* out, size_t* length);
  virtual DerResult DecodeRecipientInfos(const uint8_t* tlv, size_t length);
  virtual DerResult EncodeRecipientInfo(uint8_t* out, size_t* length);
  virtual DerResult DecodeRecipientInfo(const uint8_t* tlv, size_t length, Pkcs7RecipientInfo* record);
  virtual DerResult DecodeIssuerAndSerialNumber(const uint8_t* tlv, size_t length,
                                                Pkcs7RecipientInfo* record);
  virtual DerResult SetBuffer(const uint8_t* data, size_t length, Pkcs7Buffer* buffer);

  // What a decoded message holds.
  const DerOidInfo& ContentType() const { return contentType_; }
  // The Data content (of a Data or of a SignedData that carries it).
  const DerValue& Content() const { return decodedContent_; }
  const DerValue& EncryptedContentInfo() const { return encryptedContentInfo_; }
  size_t RecipientCount() const { return recipientCount_; }
  const Pkcs7RecipientInfo& Recipient(size_t index) const { return recipients_[index]; }
  size_t CertificateCount() const { return decodedCertificateCount_; }
  const CDerCertificate& Certificate(size_t index) const { return decodedCertificates_[index]; }
  uint32_t Version() const { return version_; }
  bool HasVersion() const { return versionPresent_; }
  const char* SigningTime() const { return signingTime_; }

 private:
  void Clear();

  uint32_t version_ = 0;
  bool versionPresent_ = false;
  DerAlgorithmInfo writeContentType_;
  Pkcs7Buffer content_;
  Pkcs7Buffer digest_;
  Pkcs7Buffer signature_;
  DerAlgorithmInfo signatureAlgorithm_;
  DerValue encryptedContentInfo_;
  DerOidInfo contentType_;
  DerAlgorithmInfo digestAlgorithm_;
  char signingTime_[kPkcs7SigningTimeSize] = {};
  CDerCertificate* certificates_ = nullptr;
  size_t certificateCount_ = 0;
  std::unique_ptr<Pkcs7RecipientInfo[]> recipients_;
  size_t recipientCount_ = 0;

  DerValue decodedContent_;
  std::unique_ptr<CDerCertificate[]> decodedCertificates_;
  size_t decodedCertificateCount_ = 0;
};
