#include "tests/lang/p11kit_values.h"

#include <p11-kit/pkcs11.h>

namespace {

// A name p11-kit does not define fails the build of this test.
const P11KitValue kValues[] = {
#define VRN_CKR(name) {#name, static_cast<unsigned long>(name)},
#define VRN_CKA(name) {#name, static_cast<unsigned long>(name)},
#include "common/pkcs11/pkcs11_names.inc"
#undef VRN_CKR
#undef VRN_CKA
};

}  // namespace

const P11KitValue* P11KitValues(size_t* count) {
  *count = sizeof kValues / sizeof kValues[0];
  return kValues;
}
