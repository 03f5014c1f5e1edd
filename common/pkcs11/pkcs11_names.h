// Names of PKCS #11 values: return values for trace lines, attribute names
// for the plug-in's property names.
#pragma once

#include <cstddef>

#include "common/pkcs11/pkcs11_api.h"

// "CKR_OK", "CKR_CANCEL", ...; any other value as "0x%.8x" in a buffer of
// the calling thread that its next call overwrites.
const char* GetCkrName(CK_RV result);
// The type of an attribute name, compared exactly; 0xFFFFFFFF when unknown.
CK_ATTRIBUTE_TYPE GetCkaType(const char* name);

struct Pkcs11Name {
  const char* name;
  CK_ULONG value;
};
// The rows of the tables (for checks against other headers).
const Pkcs11Name* Pkcs11CkrNames(size_t* count);
const Pkcs11Name* Pkcs11CkaNames(size_t* count);
