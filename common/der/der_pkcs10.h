// PKCS #10 certification requests: built for enrollment on the certificate
// codec's build side (SetName, SetPublicKey, key usage, GetInfo, signed by
// the caller, SetSignature, Encode), and read back.
#pragma once

#include "common/der/der_certificate.h"

class CDerPkcs10 : public CDerCertificate {
 public:
  ~CDerPkcs10() override = default;
  DerResult Decode(const uint8_t* data, size_t length) override;

  // The first byte of the requested keyUsage bits (0x80 digitalSignature
  // down to 0x01 encipherOnly); 0 asks for none.
  void SetKeyUsage(uint8_t keyUsage) { requestedKeyUsage_ = keyUsage; }
  uint8_t RequestedKeyUsage() const { return requestedKeyUsage_; }

 protected:
  DerResult DecodeInfo(const uint8_t* tlv, size_t length) override;
  DerResult EncodeInfo(uint8_t* out, size_t* length) override;
  DerResult DecodeVersion(const uint8_t* tlv, size_t length, bool* notMine) override;
  DerResult EncodeVersion(uint8_t* out, size_t* length) override;
  DerResult EncodeExtensions(uint8_t* out, size_t* length) override;

 private:
  uint8_t requestedKeyUsage_ = 0;
};
