// Names of PKCS #11 values for trace lines.
#pragma once
#include "common/pkcs11.h"

struct P11Name {
  char text[48];
};

P11Name P11CkrName(CK_RV rv);
P11Name P11CkaName(CK_ATTRIBUTE_TYPE type);
