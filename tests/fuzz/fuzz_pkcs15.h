// The PKCS #15 decoders on outside bytes: a file of the given kind is
// walked entry by entry as the profile reads it; what decodes is encoded
// again where the codec writes that structure, and the rules and
// conditions an entry carries are decoded too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "p11/card/der_pkcs15.h"

namespace fuzzpkcs15 {

inline void Rules(const DerValue& rules) {
  auto record = std::make_unique<Pkcs15AccessControlRules>();
  if (DerPkcs15DecodeAccessControlRules(record.get(), rules.data, rules.length) != kDerOk) return;
  uint8_t out[4096];
  size_t length = sizeof(out);
  DerPkcs15EncodeAccessControlRules(*record, out, &length);
}

// Each TLV of a directory file through one entry decoder (and its encoder).
template <typename Record, typename Decode, typename Encode>
void Directory(const uint8_t* data, size_t size, Decode decode, Encode encode) {
  const uint8_t* position = data;
  size_t left = size;
  while (left > 0) {
    DerValue element;
    if (DerNextElement(&position, &left, &element) != kDerOk) return;
    auto record = std::make_unique<Record>();
    if (decode(record.get(), element.data, element.length) != kDerOk) continue;
    Rules(record->common.accessControlRules);
    uint8_t out[8192];
    size_t length = sizeof(out);
    encode(*record, out, &length);
  }
}

}  // namespace fuzzpkcs15
