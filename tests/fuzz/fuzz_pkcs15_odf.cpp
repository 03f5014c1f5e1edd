// EF(ODF) and the EF(DIR) records with their DDO from the card.
#include "tests/fuzz/fuzz_pkcs15.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto odf = std::make_unique<Pkcs15Odf>();
  DerPkcs15DecodeOdf(odf.get(), data, size);
  const uint8_t* position = data;
  size_t left = size;
  while (left > 0) {
    DerValue element;
    if (DerNextElement(&position, &left, &element) != kDerOk) break;
    Pkcs15DirRecord record;
    DerPkcs15DecodeDirRecord(&record, element.data, element.length);
  }
  return 0;
}
