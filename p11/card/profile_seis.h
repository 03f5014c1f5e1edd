// The SEIS profile: cards of the SEIS electronic-ID application with a
// fixed layout: two RSA keys, their two certificates and the card's serial
// number at fixed paths from the master file. Each key's ID is its
// certificate's path, so the handler pairs them. Read only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "p11/card/profile.h"

class CProfileSEIS : public CProfile {
 public:
  CProfileSEIS(CCard* card, CCache* cache, const uint8_t* applicationTemplate = nullptr,
               size_t templateLength = 0);

  // Loads the serial number; always CKR_OK.
  CK_RV Initialize() override;
  // Without a field only the loading. Once initialized, the card id.
  CK_RV GetSerialNumber(CK_UTF8CHAR* field, size_t size) override;
  CK_RV GetPinInfo(uint8_t pinBit, PinInfo* info) override;
  CK_RV ListPrivateKeys(ProfileObjectEntry& entry, PinRecord& pin) override;
  CK_RV ListCertificates(ProfileObjectEntry& entry) override;
  CK_RV ListDataObjects(ProfileObjectEntry& entry) override;

  // The serial text of the file's bytes: 5A, a length, then count and BCD
  // digits (or the count in the length byte when it is larger than the
  // bytes that follow); at most 31 digits, never past the bytes read.
  static CK_RV SerialFromFile(const uint8_t* bytes, size_t length, char* text, size_t* textLength);

 private:
  CK_RV LoadSerialNumber();
};
