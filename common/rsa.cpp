/*
 * Holds RSA key values and runs the public-key operation on a buffer in place. Values set through
 * the setter are heap copies that the key owns and that are wiped before release, while the
 * raw-key entry point only borrows its caller's bytes. The operation decodes data, modulus and
 * exponent into fixed-size numbers, checks the ranges, and exponentiates with a cached Montgomery
 * setup where one is available.
 */
#include "common/rsa.h"

#include <new>

#include "common/bignum_mont.h"
#include "common/trace.h"

namespace {

// Has to stay in the order of RsaKeyValueIndex, since RsaKeyInit pairs type[i] with value[i].
constexpr CK_ATTRIBUTE_TYPE kRsaTypes[kRsaValueCount] = {
    CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};

// Shared by the length check and the check that the data is below the modulus, so both give the
// same trace and code.
CK_RV IllegalLength() {
  Trace("Rsa - Illegal length of data");
  return CKR_DEVICE_ERROR;
}

}  // namespace

// Needed before the first RsaKeySetValue or RsaKeyFree, which treat a non-null data pointer as
// owned memory. It frees nothing, so running it on a filled key leaks the values.
void RsaKeyInit(RsaKeyAttributes* key) {
  for (unsigned i = 0; i < kRsaValueCount; i++) {
    key->type[i] = kRsaTypes[i];
    key->value[i] = {nullptr, 0};
  }
  key->modulusBits = 0;
  key->privateKey = 0;
}

// Each pointer must come from new[], as RsaKeySetValue makes them. The reset to null lets a second
// call do nothing.
void RsaKeyFree(RsaKeyAttributes* key) {
  for (RsaKeyValue& value : key->value) {
    if (value.data) {
      BigNumWipe(value.data, value.length);
      delete[] value.data;
    }
    value = {nullptr, 0};
  }
}

// Copies first and releases the old value afterwards, so a failure leaves the key unchanged and
// data may point into the value being replaced. Length 0 clears the value. The index is not
// checked, and modulusBits is left to the caller.
bool RsaKeySetValue(RsaKeyAttributes* key, RsaKeyValueIndex index, const unsigned char* data, size_t length) {
  unsigned char* copy = nullptr;
  if (length > 0 && data == nullptr) return false;
  if (length > 0) {
    copy = new (std::nothrow) unsigned char[length];
    if (!copy) return false;
    for (size_t i = 0; i < length; i++) copy[i] = data[i];
  }
  RsaKeyValue& value = key->value[index];
  if (value.data) {
    BigNumWipe(value.data, value.length);
    delete[] value.data;
  }
  value = {copy, length};
  return true;
}

const BigNumMont* CRsaKeyCache::Get(BigNumMont& mont, bool& ready, const BigNumDigit* m, unsigned k) {
  // The primes are secret: the comparison reads every digit either way.
  if (ready && mont.k == k) {
    BigNumDigit differ = 0;
    for (unsigned j = 0; j < k; j++) differ |= mont.m[j] ^ m[j];
    if (differ == 0) return &mont;
  }
  // Overwrites the previous setup. If this fails, ready turns false, so the next call cannot match
  // a half-built entry.
  ready = BigNumMontInit(&mont, m, k);
  return ready ? &mont : nullptr;
}

// The cache lasts for this one call; callers repeating a key can keep their own and use the
// overload below.
CK_RV RsaCrypt(const RsaKeyAttributes* key, unsigned char* data, size_t length) {
  CRsaKeyCache cache;
  return RsaCrypt(key, data, length, &cache);
}

// The data is written only at the end, so it is unchanged when an error is returned.
CK_RV RsaCrypt(const RsaKeyAttributes* key, unsigned char* data, size_t length, CRsaKeyCache* cache) {
  // Moduli beyond the working numbers are refused like a wrong length.
  if (length != key->modulusBits / 8 || length > kBigNumMaxDigits * sizeof(BigNumDigit))
    return IllegalLength();
  BigNumWork<> m, n, e;
  BigNumDecode(m, kBigNumMaxDigits, data, length);
  const RsaKeyValue& modulus = key->value[kRsaModulus];
  const RsaKeyValue& exponent = key->value[kRsaPublicExponent];
  BigNumDecode(n, kBigNumMaxDigits, modulus.data, modulus.length);
  BigNumDecode(e, kBigNumMaxDigits, exponent.data, exponent.length);
  // Over all digits: a modulus with leading zero bytes must not let larger
  // data through.
  if (BigNumCompare(m, n, kBigNumMaxDigits) >= 0) return IllegalLength();
  unsigned k = BigNumDigits(n, kBigNumMaxDigits);
  unsigned eDigits = BigNumDigits(e, kBigNumMaxDigits);
  // With a zero exponent, or when the cache returns no setup, the general exponentiation below
  // does the work.
  const BigNumMont* mont = eDigits > 0 && k > 0 ? cache->Modulus(n, k) : nullptr;
  if (mont) {
    BigNumMontExpPublicPlain(*mont, m, m, e, eDigits);
  } else {
    BigNumModExp(m, m, e, kBigNumMaxDigits, n, k);
  }
  BigNumEncode(data, length, m, k);
  return CKR_OK;
}

CK_RV RsaCryptWithKey(const unsigned char* modulus, size_t modulusLength, const unsigned char* exponent,
                      size_t exponentLength, unsigned char* data, size_t length) {
  RsaKeyAttributes key;
  RsaKeyInit(&key);
  // Derived from the byte count, leading zeros included: 128 bytes give 1024 bits, so RsaCrypt
  // expects exactly 128 bytes of data.
  key.modulusBits = 8 * modulusLength;
  // Borrowed, never freed here.
  key.value[kRsaModulus] = {const_cast<unsigned char*>(modulus), modulusLength};
  key.value[kRsaPublicExponent] = {const_cast<unsigned char*>(exponent), exponentLength};
  return RsaCrypt(&key, data, length);
}
