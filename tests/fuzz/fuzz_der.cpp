// The DER reader on outside bytes: lengths, values, a bounded walk of the
// TLV tree, integers, identifiers, algorithms and RSA keys.
#include <cstddef>
#include <cstdint>

#include "common/der/der.h"
#include "common/der/der_key_pair.h"

namespace {

// Treats the input as a run of TLV elements and hands each one to the OID, integer, algorithm and
// content decoders whatever its tag, ignoring their results. The entry point first tries the input
// as a bare length, then walks it, and last decodes it as a key pair and as an RSA key.
void Walk(const uint8_t* data, size_t size, int depth) {
  const uint8_t* position = data;
  size_t left = size;
  while (left > 0) {
    DerValue element;
    if (DerNextElement(&position, &left, &element) != kDerOk) return;
    char text[64];
    DerOidToText(element.data, element.length, text, sizeof(text));
    DerInteger integer;
    DerGetInteger(element.data, element.length, &integer, kDerInteger);
    DerAlgorithmInfo algorithm;
    DerDecodeAlgorithm(element.data, element.length, &algorithm);
    DerValue content;
    DerGetContent(element.data, element.length, &content, element.data[0]);
    // Bit 0x20 marks a constructed element: 0x30 (SEQUENCE) is entered, 0x02 (INTEGER) is not. The
    // depth limit keeps deeply nested input from exhausting the stack.
    if ((element.data[0] & 0x20) != 0 && depth < 64) {
      const uint8_t* inner = nullptr;
      size_t innerLength = 0;
      if (DerGetValue(element.data, element.length, &inner, &innerLength, nullptr) == kDerOk) {
        Walk(inner, innerLength, depth + 1);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t head = 0;
  DerGetLength(data, size, &head);
  Walk(data, size, 0);
  CDerKeyPair key;
  if (key.Decode(data, size) == kDerOk) {
    uint8_t out[8192];
    size_t length = sizeof(out);
    key.Encode(out, &length);
  }
  CDerKeyPair rsa;
  rsa.DecodeRsaKey(data, size);
  return 0;
}
