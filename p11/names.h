// Names of attribute types for trace lines.
#pragma once
#include "common/pkcs11/pkcs11_api.h"

struct P11Name {
  char text[48];
};

// The CKA_ name, or "0x%.8lx" for a type without one.
P11Name P11CkaName(CK_ATTRIBUTE_TYPE type);
