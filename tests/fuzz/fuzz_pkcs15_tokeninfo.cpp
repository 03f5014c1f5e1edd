// EF(TokenInfo) and EF(UnusedSpace) records from the card.
#include "tests/fuzz/fuzz_pkcs15.h"

// Decodes the input as a token information record and then, independently, as an unused space
// record, and encodes whichever of them decoded into a fixed buffer of 8192 bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pkcs15TokenInfo info;
  if (DerPkcs15DecodeTokenInfo(&info, data, size) == kDerOk) {
    uint8_t out[8192];
    size_t length = sizeof(out);
    DerPkcs15EncodeTokenInfo(info, out, &length);
  }
  auto space = std::make_unique<Pkcs15UnusedSpace>();
  if (DerPkcs15DecodeUnusedSpace(space.get(), data, size) == kDerOk) {
    uint8_t out[8192];
    size_t length = sizeof(out);
    DerPkcs15EncodeUnusedSpace(*space, out, &length);
  }
  return 0;
}
