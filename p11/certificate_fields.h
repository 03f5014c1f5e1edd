// The parts of an X.509 certificate that certificate objects carry as
// attributes of their own.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

struct CertificateFields {
  std::vector<unsigned char> subject;  // DER Name
  std::vector<unsigned char> issuer;   // DER Name
  std::vector<unsigned char> serial;   // DER INTEGER, tag and length included
  std::string commonName;              // the subject's first commonName, UTF-8, at most 127 bytes
  bool smartCardLogon = false;         // extended key usage 1.3.6.1.4.1.311.20.2.2
};

// False when the bytes are not a certificate.
bool CertificateFieldsDecode(const unsigned char* der, size_t length, CertificateFields* fields);
