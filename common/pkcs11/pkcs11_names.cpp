/*
 * Turns PKCS #11 return values into names and attribute names into types by linear search in two
 * constant tables. Both tables come from one list, included twice with the other kind of row
 * defined empty.
 */
#include "common/pkcs11/pkcs11_names.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr Pkcs11Name kCkrNames[] = {
#define VRN_CKR(name) {#name, name},
#define VRN_CKA(name)
#include "common/pkcs11/pkcs11_names.inc"
#undef VRN_CKR
#undef VRN_CKA
};

constexpr Pkcs11Name kCkaNames[] = {
#define VRN_CKR(name)
#define VRN_CKA(name) {#name, name},
#include "common/pkcs11/pkcs11_names.inc"
#undef VRN_CKR
#undef VRN_CKA
};

constexpr CK_ATTRIBUTE_TYPE kUnknownAttribute = 0xFFFFFFFFUL;

}  // namespace

const char* GetCkrName(CK_RV result) {
  for (const auto& row : kCkrNames) {
    if (row.value == result) return row.name;
  }
  // With a 64-bit CK_RV the text needs at most 19 bytes: "0x", 16 digits and the terminator, so it
  // is not cut.
  static thread_local char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%.8lx", result);
  return buffer;
}

CK_ATTRIBUTE_TYPE GetCkaType(const char* name) {
  if (name == nullptr) return kUnknownAttribute;
  for (const auto& row : kCkaNames) {
    if (std::strcmp(row.name, name) == 0) return row.value;
  }
  return kUnknownAttribute;
}

const Pkcs11Name* Pkcs11CkrNames(size_t* count) {
  *count = sizeof kCkrNames / sizeof kCkrNames[0];
  return kCkrNames;
}

const Pkcs11Name* Pkcs11CkaNames(size_t* count) {
  *count = sizeof kCkaNames / sizeof kCkaNames[0];
  return kCkaNames;
}
