/*
 * Moves RSA key values between an attribute list and the key record in both directions, using the
 * record's own type table so that each value index stays paired with its attribute type. A public
 * key is read like a private one, but the copy stops before the private exponent, which relies on
 * the modulus and public exponent having the lowest indexes.
 */
#include "p11/rsa_attributes.h"

#include "common/base/trace.h"
#include "p11/names.h"

namespace {

// Copies the first `count` values of the record's order.
CK_RV CopyValues(const CAttributes& attributes, RsaKeyAttributes* key, unsigned count) {
  RsaKeyInit(key);
  bool missing = false;
  for (unsigned i = 0; i < count; i++) {
    const void* value = nullptr;
    CK_ULONG length = 0;
    if (attributes.GetValueRef(key->type[i], &value, &length) != CKR_OK || value == nullptr || length == 0) {
      Trace("RSA - Parameter %s missing", P11CkaName(key->type[i]).text);
      missing = true;
      continue;
    }
    // After the first gap nothing more is copied, but the loop goes on so that the trace names
    // each missing value.
    if (!missing && !RsaKeySetValue(key, static_cast<RsaKeyValueIndex>(i),
                                    static_cast<const unsigned char*>(value), length)) {
      RsaKeyFree(key);
      return CKR_HOST_MEMORY;
    }
  }
  if (missing) {
    RsaKeyFree(key);
    return CKR_DEVICE_ERROR;
  }
  // Counts whole bytes, leading zero bits included: a modulus of 256 bytes gives 2048.
  key->modulusBits = 8 * key->value[kRsaModulus].length;
  return CKR_OK;
}

}  // namespace

CK_RV RsaPrivateKeyFromAttributes(const CAttributes& attributes, RsaKeyAttributes* key) {
  CK_RV rv = CopyValues(attributes, key, kRsaValueCount);
  if (rv == CKR_OK) key->privateKey = 1;
  return rv;
}

CK_RV RsaPublicKeyFromAttributes(const CAttributes& attributes, RsaKeyAttributes* key) {
  return CopyValues(attributes, key, kRsaPrivateExponent);
}

CK_RV RsaKeyToAttributes(const RsaKeyAttributes* key, CAttributes& attributes) {
  // In this order: a list keeps its values in the order they were set.
  static constexpr RsaKeyValueIndex kPublicOrder[] = {kRsaPublicExponent, kRsaModulus};
  for (RsaKeyValueIndex i : kPublicOrder) {
    CK_RV rv = attributes.SetValue(key->type[i], key->value[i].data, key->value[i].length);
    if (rv != CKR_OK) return rv;
  }
  if (key->privateKey != 1) return CKR_OK;
  for (unsigned i = kRsaPrivateExponent; i < kRsaValueCount; i++) {
    CK_RV rv = attributes.SetValue(key->type[i], key->value[i].data, key->value[i].length);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}
