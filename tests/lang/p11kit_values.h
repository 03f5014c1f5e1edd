// The values p11-kit's PKCS #11 header gives the names of our name tables,
// compiled in a unit of their own (never together with our header).
#pragma once

#include <cstddef>

struct P11KitValue {
  const char* name;
  unsigned long value;
};

const P11KitValue* P11KitValues(size_t* count);
