// DODF entries from the card.
#include "tests/fuzz/fuzz_pkcs15.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzpkcs15::Directory<Pkcs15DataObject>(data, size, DerPkcs15DecodeDataObject, DerPkcs15EncodeDataObject);
  return 0;
}
