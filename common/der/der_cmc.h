// CMC full requests: one or more PKCS #10 requests and a one-time password
// wrapped into the unsigned SignedData that the certificate authority's
// enrollment service expects.
#pragma once

#include <vector>

#include "common/der/der.h"

class CDerCMC : public CDer {
 public:
  ~CDerCMC() override;
  DerResult Encode(uint8_t* out, size_t* length) override;

  // Appends a copy of a DER request; requests go out in the order added.
  virtual DerResult AddRequest(const uint8_t* der, size_t length);
  virtual DerResult SetOneTimePassword(const uint8_t* bytes, size_t length);
  virtual DerResult EncodeSignedData(uint8_t* out, size_t* length);
  virtual DerResult EncodeContent(uint8_t* out, size_t* length);
  virtual DerResult EncodePkiData(uint8_t* out, size_t* length);
  virtual DerResult EncodeEmptySequence(uint8_t* out, size_t* length);
  virtual DerResult EncodeRequests(uint8_t* out, size_t* length);
  virtual DerResult EncodeOtherMessages(uint8_t* out, size_t* length);
  // Nothing is written for an index beyond the list.
  virtual DerResult EncodeTaggedRequest(size_t index, uint8_t* out, size_t* length);
  virtual DerResult EncodeBodyPartId(uint32_t value, uint8_t* out, size_t* length);

  uint32_t Version() const { return version_; }
  bool HasVersion() const { return versionPresent_; }
  size_t RequestCount() const { return requests_.size(); }

 private:
  void WipePassword();

  uint32_t version_ = 0;
  bool versionPresent_ = false;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<uint8_t> password_;
};
