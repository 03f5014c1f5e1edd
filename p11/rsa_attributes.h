// Conversions between a key object's attribute list and the RSA key record.
#pragma once

#include "common/crypto/rsa.h"
#include "p11/attributes.h"

// Copies all eight RSA values; the record's private flag is then 1. A missing
// or empty value is traced and, once all were examined, fails with
// CKR_DEVICE_ERROR; the record then holds no values.
CK_RV RsaPrivateKeyFromAttributes(const CAttributes& attributes, RsaKeyAttributes* key);
// Copies CKA_MODULUS and CKA_PUBLIC_EXPONENT; the private flag is 0.
CK_RV RsaPublicKeyFromAttributes(const CAttributes& attributes, RsaKeyAttributes* key);
// Sets CKA_PUBLIC_EXPONENT and CKA_MODULUS, and the six private values when
// the record holds them.
CK_RV RsaKeyToAttributes(const RsaKeyAttributes* key, CAttributes& attributes);
