// The RSA key record and the raw RSA operations on one block, on the
// suite's own big numbers. Results are PKCS #11 return values.
#pragma once

#include <cstddef>
#include <memory>

#include "common/crypto/bignum.h"
#include "common/crypto/bignum_mont.h"
#include "common/pkcs11/pkcs11_api.h"

// The positions of the eight values in a key record, in their fixed order.
enum RsaKeyValueIndex {
  kRsaModulus,
  kRsaPublicExponent,
  kRsaPrivateExponent,
  kRsaPrime1,
  kRsaPrime2,
  kRsaExponent1,
  kRsaExponent2,
  kRsaCoefficient,
  kRsaValueCount
};

struct RsaKeyValue {
  unsigned char* data;  // big-endian bytes
  size_t length;
};

// Eight PKCS #11 attribute types with their values, the modulus length in
// bits and whether the private values are held (1) or only the modulus and
// public exponent (0). The values belong to the record: RsaKeyFree wipes
// and frees them.
struct RsaKeyAttributes {
  CK_ATTRIBUTE_TYPE type[kRsaValueCount];
  CK_ULONG modulusBits;
  RsaKeyValue value[kRsaValueCount];
  int privateKey;
};

// Sets the eight types with no values.
void RsaKeyInit(RsaKeyAttributes* key);
// Wipes and frees the eight values; the record is then as after RsaKeyInit.
void RsaKeyFree(RsaKeyAttributes* key);
// Replaces the value at index by a copy of the bytes; false when out of
// memory or given no bytes for a non-zero length.
bool RsaKeySetValue(RsaKeyAttributes* key, RsaKeyValueIndex index, const unsigned char* data, size_t length);

// The Montgomery contexts of one key made up front: the modulus, and the
// primes when the key holds them. Read-only once made, so one may serve
// several threads at once; wiped when it goes.
class CRsaKeyContexts {
 public:
  explicit CRsaKeyContexts(const RsaKeyAttributes* key);
  CRsaKeyContexts(const CRsaKeyContexts&) = delete;
  CRsaKeyContexts& operator=(const CRsaKeyContexts&) = delete;
  // Whether these are the contexts of the key's modulus and primes as they
  // are now; the primes are compared without a branch on their digits.
  bool Match(const RsaKeyAttributes* key) const;

 private:
  friend class CRsaKeyCache;
  static constexpr unsigned kCount = 3;  // the modulus, the first and the second prime
  BigNumMont mont_[kCount];
  bool ready_[kCount] = {};
};

// The Montgomery contexts of one operation or a row of them. A cache given
// contexts made up front serves those first and makes its own only for a
// number they do not hold; its own are made on first use and checked
// against the key's number at every use, so one cache may follow a key that
// changes. Wiped with its owner; callers that keep a key pass one to spare
// the set-up per operation.
class CRsaKeyCache {
 public:
  CRsaKeyCache() = default;
  explicit CRsaKeyCache(const CRsaKeyContexts* made) : made_(made) {}
  CRsaKeyCache(const CRsaKeyCache&) = delete;
  CRsaKeyCache& operator=(const CRsaKeyCache&) = delete;
  // The context for m (k significant digits), or null when m has none (even).
  const BigNumMont* Modulus(const BigNumDigit* m, unsigned k) { return Get(0, m, k); }
  const BigNumMont* Prime1(const BigNumDigit* m, unsigned k) { return Get(1, m, k); }
  const BigNumMont* Prime2(const BigNumDigit* m, unsigned k) { return Get(2, m, k); }

 private:
  const BigNumMont* Get(unsigned index, const BigNumDigit* m, unsigned k);
  const CRsaKeyContexts* made_ = nullptr;
  // Made only when needed: a cache that the made contexts serve stays small.
  std::unique_ptr<BigNumMont> own_[CRsaKeyContexts::kCount];
  bool ready_[CRsaKeyContexts::kCount] = {};
};

// data = data^e mod n in place; length must be the modulus length in bytes
// and the data below the modulus, else CKR_DEVICE_ERROR.
CK_RV RsaCrypt(const RsaKeyAttributes* key, unsigned char* data, size_t length);
CK_RV RsaCrypt(const RsaKeyAttributes* key, unsigned char* data, size_t length, CRsaKeyCache* cache);
// RsaCrypt with a record borrowing the modulus and exponent.
CK_RV RsaCryptWithKey(const unsigned char* modulus, size_t modulusLength, const unsigned char* exponent,
                      size_t exponentLength, unsigned char* data, size_t length);

// data = data^d mod n in place through the Chinese remainder theorem; the
// result fills the length given, zero-filled in front. The CRT result is
// raised to the public exponent and must give the data back, so that a fault
// in one half never leaves as a result (CKR_DEVICE_ERROR, data untouched);
// keys without a public exponent take d directly.
CK_RV RsaPrivateCrypt(const RsaKeyAttributes* key, unsigned char* data, size_t length);
CK_RV RsaPrivateCrypt(const RsaKeyAttributes* key, unsigned char* data, size_t length, CRsaKeyCache* cache);
// gcd(a, b) = 1.
bool RsaRelativelyPrime(const BigNumDigit* a, unsigned aDigits, const BigNumDigit* b, unsigned bDigits);
// gcd(a - 1, b) = 1.
bool RsaFilter(const BigNumDigit* a, unsigned aDigits, const BigNumDigit* b, unsigned bDigits);
// A new key pair of modulus `bits` (16 to 4,096) and the given public
// exponent (odd, at least 3) into a record that holds no values.
CK_RV RsaGenerateKeyPair(unsigned bits, const unsigned char* exponent, size_t exponentLength,
                         RsaKeyAttributes* key);
