// The PKCS #7 decoder on outside bytes, and everything read from a message
// that decoded.
#include <cstddef>
#include <cstdint>

#include "common/der/der_pkcs7.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CDerPkcs7 message;
  if (message.Decode(data, size) != kDerOk) return 0;
  volatile uint8_t sink = 0;
  const DerValue& content = message.Content();
  if (content.length > 0) sink = sink ^ content.data[0] ^ content.data[content.length - 1];
  for (size_t i = 0; i < message.RecipientCount(); ++i) {
    const Pkcs7RecipientInfo& r = message.Recipient(i);
    sink = sink ^ r.issuer.data[r.issuer.length - 1] ^ r.serialNumber.data[r.serialNumber.length - 1];
    if (r.encryptedKey.length > 0) sink = sink ^ r.encryptedKey.data[r.encryptedKey.length - 1];
  }
  for (size_t i = 0; i < message.CertificateCount(); ++i) {
    char text[128];
    message.Certificate(i).GetName(kDerSubject, text, sizeof(text));
  }
  const DerValue& encrypted = message.EncryptedContentInfo();
  if (encrypted.length > 0) sink = sink ^ encrypted.data[encrypted.length - 1];
  (void)sink;
  // Decoding again into the same object drops the earlier views.
  message.Decode(data, size / 2);
  return 0;
}
