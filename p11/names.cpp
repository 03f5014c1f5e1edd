/*
 * Turns an attribute type into text by linear search of a name table, cutting names over 47
 * characters to fit.
 */
#include "p11/names.h"

#include <cstdio>
#include <cstring>

#include "common/pkcs11/pkcs11_names.h"

P11Name P11CkaName(CK_ATTRIBUTE_TYPE type) {
  P11Name name{};
  size_t count = 0;
  const Pkcs11Name* rows = Pkcs11CkaNames(&count);
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].value == type) {
      std::snprintf(name.text, sizeof(name.text), "%s", rows[i].name);
      return name;
    }
  }
  std::snprintf(name.text, sizeof(name.text), "0x%.8lx", type);
  return name;
}
