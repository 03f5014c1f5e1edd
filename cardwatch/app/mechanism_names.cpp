/*
 * Turns a PKCS #11 mechanism number into a short text for display, by a linear search through a
 * fixed table, with one fallback text for numbers not listed.
 */
#include "cardwatch/app/mechanism_names.h"

namespace cardwatch {

// The result is never null and points to a string literal, so it stays valid for the whole run and
// must not be freed.
const char* GetMechanismName(CK_MECHANISM_TYPE type) {
  static constexpr struct {
    CK_MECHANISM_TYPE type;
    const char* name;
  } kNames[] = {
      {CKM_RSA_PKCS_KEY_PAIR_GEN, "RSA_PKCS_KEY_PAIR_GEN"},
      {CKM_RSA_PKCS, "RSA_PKCS"},
      {CKM_MD2_RSA_PKCS, "MD2_RSA_PKCS"},
      {CKM_MD5_RSA_PKCS, "MD5_RSA_PKCS"},
      {CKM_SHA1_RSA_PKCS, "SHA1_RSA_PKCS"},
      {CKM_DSA_KEY_PAIR_GEN, "DSA_KEY_PAIR_GEN"},
      {CKM_DSA_SHA1, "DSA_SHA1"},
      {CKM_DH_PKCS_KEY_PAIR_GEN, "DH_PKCS_KEY_PAIR_GEN"},
      {CKM_DES_KEY_GEN, "DES_KEY_GEN"},
      {CKM_DES_ECB, "DES_ECB"},
      {CKM_DES_CBC, "DES_CBC"},
      {CKM_DES_MAC, "DES_MAC"},
      {CKM_DES2_KEY_GEN, "DES2_KEY_GEN"},
      {CKM_DES3_KEY_GEN, "DES3_KEY_GEN"},
      {CKM_DES3_ECB, "DES3_ECB"},
      {CKM_DES3_CBC, "DES3_CBC"},
      {CKM_DES3_MAC, "DES3_MAC"},
      {CKM_MD5, "MD5"},
      {CKM_SHA_1, "SHA_1"},
      {CKM_SHA256, "SHA_256"},
      {CKM_SHA512, "SHA_512"},
  };
  for (const auto& entry : kNames) {
    if (entry.type == type) return entry.name;
  }
  // An unlisted type, vendor-defined ones included, ends here, so callers can show the result
  // without a check.
  return "yok";
}

}  // namespace cardwatch
