#include "p11/names.h"

#include <cstdio>

P11Name P11CkrName(CK_RV rv) {
  P11Name name{};
  std::snprintf(name.text, sizeof(name.text), "0x%.8lx", rv);
  return name;
}

P11Name P11CkaName(CK_ATTRIBUTE_TYPE type) {
  P11Name name{};
  std::snprintf(name.text, sizeof(name.text), "0x%.8lx", type);
  return name;
}
