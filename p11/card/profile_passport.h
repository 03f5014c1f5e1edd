// The ePassport profile: the data groups of an ICAO travel document as
// private data objects of the security officer. The officer's PIN is the
// machine-readable-zone key data; the ePassport driver does basic access
// control with it, after which the files can be read. Read only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "p11/card/profile.h"

class CProfilePassport : public CProfile {
 public:
  CProfilePassport(CCard* card, CCache* cache, const uint8_t* applicationTemplate = nullptr,
                   size_t templateLength = 0);

  CK_RV Initialize() override;
  // Every passport shows the same serial number.
  CK_RV GetSerialNumber(CK_UTF8CHAR* field, size_t size) override;
  CK_RV GetPinInfo(uint8_t pinBit, PinInfo* info) override;
  CK_RV ListDataObjects(ProfileObjectEntry& entry) override;
};
