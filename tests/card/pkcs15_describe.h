// Our PKCS #15 records as the "key=value" words of tests/card/pkcs15_oracle.py,
// so that our decoder and the asn1crypto one can be compared field by field.
#pragma once

#include <string>
#include <vector>

#include "p11/card/der_pkcs15.h"

namespace pkcs15test {

std::vector<uint8_t> Bytes(const std::string& hex);
std::string Hex(const DerValue& value);

// The fields of one structure of the kind (prkdf, pukdf, cdf, dodf, aodf,
// tokeninfo, odf, dir, unused), or "decode failed (n)".
std::string Describe(const std::string& kind, const std::vector<uint8_t>& der);

// Decodes with our codec and encodes the record again; empty when the kind
// has no encoder or a step fails.
std::vector<uint8_t> Reencode(const std::string& kind, const std::vector<uint8_t>& der);

}  // namespace pkcs15test
