// RSA keys in DER: reads a SubjectPublicKeyInfo or a PKCS #8 PrivateKeyInfo
// into its integers (indexed as the RSA key record's values), and writes
// keys as rsaEncryption with a BIT STRING holding the RSA integers (a
// private key as all eight, without a version).
#pragma once

#include "common/crypto/rsa.h"
#include "common/der/der.h"

class CDerKeyPair : public CDer {
 public:
  ~CDerKeyPair() override = default;
  DerResult Decode(const uint8_t* data, size_t length) override;
  DerResult Encode(uint8_t* out, size_t* length) override;

  virtual bool IsPublic() const;
  virtual DerResult DecodeAlgorithm(const uint8_t* tlv, size_t length);
  virtual DerResult EncodeAlgorithm(uint8_t* out, size_t* length);
  virtual DerResult DecodeKey(const uint8_t* tlv, size_t length);
  virtual DerResult EncodeKey(uint8_t* out, size_t* length);
  virtual DerResult DecodeRsaKey(const uint8_t* tlv, size_t length);
  virtual DerResult EncodeRsaKey(uint8_t* out, size_t* length);

  // Decoded parts point into the kept copy; to encode, a caller sets the
  // values it has (modulus and public exponent at least).
  DerAlgorithmInfo algorithm;
  DerValue rsaKey;
  DerValue tlvs[kRsaValueCount];
  DerValue values[kRsaValueCount];

 private:
  void ForgetKey();
};
