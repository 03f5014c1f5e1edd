// AODF entries from the card (read only: there is no encoder).
#include "tests/fuzz/fuzz_pkcs15.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzpkcs15::Directory<Pkcs15AuthObject>(data, size, DerPkcs15DecodeAuthObject,
                                          [](const Pkcs15AuthObject&, uint8_t*, size_t*) { return kDerOk; });
  return 0;
}
