// PrKDF entries from the card.
#include "tests/fuzz/fuzz_pkcs15.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzpkcs15::Directory<Pkcs15PrivateKey>(data, size, DerPkcs15DecodePrivateKey, DerPkcs15EncodePrivateKey);
  return 0;
}
