// X.509 certificates: decoded into views over the object's own copy, with
// the names as text, the flags the suite asks for and the name filters; and
// the build side that writes a certificate-shaped structure from parts.
//
// DerNameText, the text form of a distinguished name: the RDNs in encoding
// order joined by ", ", the attributes of one RDN joined by " + ", each as
// dotted OID, '=' and the value as UTF-8 ("2.5.4.6=SE, 2.5.4.10=Ex + 2.5.4.11=U").
// As a filter, attr=value elements separated by ',' or '+' with names
// resolved by GetObjectIdentifier ("cn", "OID.2.5.4.3"); a filter list is a
// ';'-separated list of filters. As SetName input, elements separated by ','
// (RDNs) and '+' (attributes), names resolved by DerTextToOid ("SN" is the
// serialNumber there), nothing trimmed.
#pragma once

#include <string>

#include "common/der/der.h"

constexpr int kDerIssuer = 0;
constexpr int kDerSubject = 1;
constexpr int kDerMaxExtensions = 32;
constexpr size_t kDerWorkAreaSize = 1024;

struct DerExtensionEntry {
  const uint8_t* oid = nullptr;
  size_t oidLength = 0;
  char text[kDerOidTextSize] = {};
  bool critical = false;
  // The extension's OCTET STRING TLV.
  const uint8_t* value = nullptr;
  size_t valueLength = 0;
};

class CDerCertificate : public CDer {
 public:
  CDerCertificate() = default;
  ~CDerCertificate() override;
  DerResult Decode(const uint8_t* data, size_t length) override;
  DerResult Encode(uint8_t* out, size_t* length) override;

  virtual DerResult Assign(const CDer& other);
  virtual void Clear();
  virtual DerResult Compare(const CDer& other) const;
  virtual DerResult GetInfo(uint8_t* out, size_t* length);
  virtual DerResult SetSignature(const char* algorithm, const uint8_t* signature, size_t length);
  virtual DerResult SetPublicKey(const uint8_t* modulus, size_t modulusLength, const uint8_t* exponent,
                                 size_t exponentLength);
  virtual DerResult GetSerialNumber(uint32_t* value) const;
  virtual DerResult SetSerialNumber(uint32_t value);
  virtual DerResult GetName(int which, char* text, size_t capacity) const;
  virtual DerResult SetName(int which, const char* text);
  // 1 when a filter matches (an absent list or filter matches), else 0.
  virtual int MatchNameList(int which, const char* filters) const;
  virtual int MatchName(int which, const char* filter) const;
  virtual DerResult GetNameAttribute(int which, const char* search, char* out, size_t capacity) const;
  virtual DerResult GetExtension(const char* oid, const uint8_t** value, size_t* length) const;
  virtual bool IsCA() const;
  virtual bool IsExpired() const;
  virtual bool IsSmartCardLogon() const;

  // What other modules read of a decoded certificate.
  const DerValue& SerialNumber() const { return serialNumber_; }
  const DerValue& Issuer() const { return issuer_; }
  const DerValue& Subject() const { return subject_; }
  const DerValue& PublicKey() const { return publicKey_; }
  const DerValue& NotBefore() const { return notBefore_; }
  const DerValue& NotAfter() const { return notAfter_; }
  const DerValue& Signature() const { return signature_; }
  const DerAlgorithmInfo& SignatureAlgorithm() const { return signatureAlgorithm_; }
  // The bit bytes of keyUsage, behind its unused-bits byte.
  const DerValue& KeyUsage() const { return keyUsage_; }
  int ExtensionCount() const { return extensionCount_; }
  const DerExtensionEntry& Extension(int index) const { return extensions_[index]; }
  uint32_t Version() const { return version_; }
  bool HasVersion() const { return versionPresent_; }
  bool HasBasicConstraints() const { return hasBasicConstraints_; }
  bool IsSelfSigned() const { return selfSigned_; }
  bool IsDecoded() const { return decoded_; }
  const std::string& IssuerText() const { return issuerText_; }
  const std::string& SubjectText() const { return subjectText_; }

 protected:
  // One field of a TBS walk: its decoder sets notMine when the element
  // belongs to a later field.
  using FieldDecoder = DerResult (CDerCertificate::*)(const uint8_t*, size_t, bool*);
  struct Field {
    const char* name;
    FieldDecoder decode;
  };
  DerResult WalkInfo(const uint8_t* tlv, size_t length, const Field* fields, size_t count, size_t stopAfter,
                     const char* module);
  using FieldEncoder = DerResult (CDerCertificate::*)(uint8_t*, size_t*);
  struct EncodedField {
    const char* name;
    FieldEncoder encode;
  };
  // The fields one after another, wrapped in a SEQUENCE.
  DerResult EncodeFields(const EncodedField* fields, size_t count, const char* module, uint8_t* out,
                         size_t* length);
  DerResult DecodeTop(const uint8_t* data, size_t length, const char* module);
  // Appends a whole TLV the object keeps (a field encoder's common case).
  static DerResult CopyField(const DerValue& value, uint8_t* out, size_t* length);
  // Takes `length` bytes of the work area, or null when it is full.
  uint8_t* TakeWorkArea(size_t length);

  virtual DerResult DecodeInfo(const uint8_t* tlv, size_t length);
  virtual DerResult EncodeInfo(uint8_t* out, size_t* length);
  virtual DerResult DecodeSignatureAlgorithm(const uint8_t* tlv, size_t length);
  virtual DerResult EncodeSignatureAlgorithm(uint8_t* out, size_t* length);
  virtual DerResult DecodeSignature(const uint8_t* tlv, size_t length);
  virtual DerResult EncodeSignature(uint8_t* out, size_t* length);
  virtual DerResult DecodeVersion(const uint8_t* tlv, size_t length, bool* notMine);
  virtual DerResult EncodeVersion(uint8_t* out, size_t* length);
  virtual DerResult DecodeSerialNumber(const uint8_t* tlv, size_t length, bool* notMine);
  virtual DerResult EncodeSerialNumber(uint8_t* out, size_t* length);
  virtual DerResult DecodeAlgorithm(const uint8_t* tlv, size_t length, bool* notMine);
  virtual DerResult EncodeAlgorithm(uint8_t* out, size_t* length);
  virtual DerResult DecodeIssuer(const uint8_t* tlv, size_t length, bool* notMine);
  virtual DerResult EncodeIssuer(uint8_t* out, size_t* length);
  virtual DerResult DecodeValidity(const uint8_t* tlv, size_t length, bool* notMine);
  virtual DerResult EncodeValidity(uint8_t* out, size_t* length);
  virtual DerResult DecodeSubject(const uint8_t* tlv, size_t length, bool* notMine);
  virtual DerResult EncodeSubject(uint8_t* out, size_t* length);
  virtual DerResult DecodePublicKey(const uint8_t* tlv, size_t length, bool* notMine);
  virtual DerResult EncodePublicKey(uint8_t* out, size_t* length);
  virtual DerResult DecodeExtensions(const uint8_t* tlv, size_t length, bool* notMine);
  virtual DerResult EncodeExtensions(uint8_t* out, size_t* length);
  virtual DerResult DecodeExtension(const uint8_t* tlv, size_t length, DerExtensionEntry* row);
  virtual DerResult EncodeExtension(uint8_t* out, size_t* length);
  virtual DerResult DecodeText(const uint8_t* tlv, size_t length, char* out, size_t* outLength) const;
  virtual DerResult EncodeText(const char* text, size_t length, uint8_t* out, size_t* outLength) const;

  DerAlgorithmInfo signatureAlgorithm_;
  DerValue signature_;
  uint32_t version_ = 0;
  bool versionPresent_ = false;
  DerAlgorithmInfo algorithm_;
  DerValue notBefore_;
  DerValue notAfter_;
  DerValue publicKey_;
  DerExtensionEntry extensions_[kDerMaxExtensions];
  int extensionCount_ = 0;
  DerValue serialNumber_;
  DerValue issuer_;
  DerValue subject_;
  DerValue keyUsage_;
  DerValue extendedKeyUsage_;  // its OCTET STRING TLV
  bool isCA_ = false;
  bool hasBasicConstraints_ = false;
  bool selfSigned_ = false;
  bool decoded_ = false;
  bool expired_ = false;
  std::string issuerText_;
  std::string subjectText_;
  uint8_t workArea_[kDerWorkAreaSize] = {};
  size_t workAreaUsed_ = 0;

 private:
  DerResult AppendName(const DerValue& name, std::string* text, size_t capacity) const;
  DerResult BuildName(const char* text, uint8_t* out, size_t* length) const;
  bool NotAfterPassed() const;
};
