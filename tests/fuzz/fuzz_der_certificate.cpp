// The certificate and request decoders on outside bytes, and everything
// read from a certificate that decoded.
#include <cstddef>
#include <cstdint>

#include "common/der/der_certificate.h"
#include "common/der/der_pkcs10.h"

// Decodes the input as a certificate and, on success, runs the getters, the name matcher, the
// encoder and a copy and compare on it. The same bytes then go to the request decoder whether or
// not the certificate decoded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CDerCertificate certificate;
  if (certificate.Decode(data, size) == kDerOk) {
    char text[256];
    certificate.GetName(kDerIssuer, text, sizeof(text));
    // Passes 16 although text holds 256 bytes, so a longer subject meets the size limit.
    certificate.GetName(kDerSubject, text, 16);
    certificate.MatchNameList(kDerSubject, "cn=J?hn;o=Example+ou=Unit, c=SE;");
    certificate.GetNameAttribute(kDerSubject, "2.5.4.3", text, sizeof(text));
    certificate.IsSmartCardLogon();
    uint32_t serial = 0;
    certificate.GetSerialNumber(&serial);
    const uint8_t* value = nullptr;
    size_t length = 0;
    certificate.GetExtension("2.5.29.15", &value, &length);
    static uint8_t out[65536];
    length = sizeof(out);
    certificate.Encode(out, &length);
    CDerCertificate copy;
    copy.Assign(certificate);
    copy.Compare(certificate);
  }
  CDerPkcs10 request;
  request.Decode(data, size);
  return 0;
}
