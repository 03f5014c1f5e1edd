#include "common/crypto/rsa.h"

#include <new>

#include "common/base/trace.h"
#include "common/crypto/bignum_mont.h"

namespace {

constexpr CK_ATTRIBUTE_TYPE kRsaTypes[kRsaValueCount] = {
    CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};

CK_RV IllegalLength() {
  Trace("Rsa - Illegal length of data");
  return CKR_DEVICE_ERROR;
}

constexpr size_t kMaxBytes = kBigNumMaxDigits * sizeof(BigNumDigit);

// A value present and within the working numbers.
bool Usable(const RsaKeyValue& value) {
  return value.data != nullptr && value.length > 0 && value.length <= kMaxBytes;
}

// The values the contexts are made of, in the contexts' order.
constexpr RsaKeyValueIndex kContextValues[] = {kRsaModulus, kRsaPrime1, kRsaPrime2};

// The value's number into m and its significant digits: 0 when the value is
// absent or beyond the working numbers.
unsigned DecodeNumber(BigNumDigit* m, const RsaKeyValue& value) {
  if (!Usable(value)) return 0;
  BigNumDecode(m, kBigNumMaxDigits, value.data, value.length);
  return BigNumDigits(m, kBigNumMaxDigits);
}

// Whether a Montgomery context can be made of the value's number: odd and
// above 1.
bool ValueHasContext(const RsaKeyValue& value) {
  if (!Usable(value)) return false;
  const unsigned char low = value.data[value.length - 1];
  unsigned char high = 0;
  for (size_t i = 0; i + 1 < value.length; i++) high |= value.data[i];
  return (low & 1) != 0 && (high != 0 || low > 1);
}

// Whether the value's number is that of the context, read straight from its
// bytes. The primes are secret: every byte and digit is read either way.
bool HoldsValue(const BigNumMont& mont, const RsaKeyValue& value) {
  if (!Usable(value)) return false;
  const size_t length = value.length;
  const size_t digits = (length + sizeof(BigNumDigit) - 1) / sizeof(BigNumDigit);
  BigNumDigit differ = 0;
  for (size_t j = 0; j < digits || j < mont.k; j++) {
    // Digit j is made of the bytes before `end`, big-endian.
    const size_t end = j < digits ? length - j * sizeof(BigNumDigit) : 0;
    BigNumDigit digit = 0;
    for (size_t at = end > sizeof(BigNumDigit) ? end - sizeof(BigNumDigit) : 0; at < end; at++)
      digit = (digit << 8) | value.data[at];
    differ |= digit ^ (j < mont.k ? mont.m[j] : 0);
  }
  return differ == 0;
}

// Whether the context is that of m. The primes are secret: the comparison
// reads every digit either way.
bool Holds(const BigNumMont& mont, const BigNumDigit* m, unsigned k) {
  if (mont.k != k) return false;
  BigNumDigit differ = 0;
  for (unsigned j = 0; j < k; j++) differ |= mont.m[j] ^ m[j];
  return differ == 0;
}

}  // namespace

void RsaKeyInit(RsaKeyAttributes* key) {
  for (unsigned i = 0; i < kRsaValueCount; i++) {
    key->type[i] = kRsaTypes[i];
    key->value[i] = {nullptr, 0};
  }
  key->modulusBits = 0;
  key->privateKey = 0;
}

void RsaKeyFree(RsaKeyAttributes* key) {
  for (RsaKeyValue& value : key->value) {
    if (value.data) {
      BigNumWipe(value.data, value.length);
      delete[] value.data;
    }
    value = {nullptr, 0};
  }
}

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

CRsaKeyContexts::CRsaKeyContexts(const RsaKeyAttributes* key) {
  for (unsigned i = 0; i < kCount; i++) {
    BigNumWork<> m;
    const unsigned k = DecodeNumber(m, key->value[kContextValues[i]]);
    ready_[i] = k > 0 && BigNumMontInit(&mont_[i], m, k);
  }
}

bool CRsaKeyContexts::Match(const RsaKeyAttributes* key) const {
  bool match = true;
  for (unsigned i = 0; i < kCount; i++) {
    const RsaKeyValue& value = key->value[kContextValues[i]];
    match = match && (ready_[i] ? HoldsValue(mont_[i], value) : !ValueHasContext(value));
  }
  return match;
}

const BigNumMont* CRsaKeyCache::Get(unsigned index, const BigNumDigit* m, unsigned k) {
  if (made_ != nullptr && made_->ready_[index] && Holds(made_->mont_[index], m, k)) return &made_->mont_[index];
  std::unique_ptr<BigNumMont>& own = own_[index];
  if (ready_[index] && Holds(*own, m, k)) return own.get();
  if (!own) own.reset(new (std::nothrow) BigNumMont);
  // Out of memory: the callers take their way without a context.
  if (!own) return nullptr;
  ready_[index] = BigNumMontInit(own.get(), m, k);
  return ready_[index] ? own.get() : nullptr;
}

CK_RV RsaCrypt(const RsaKeyAttributes* key, unsigned char* data, size_t length) {
  CRsaKeyCache cache;
  return RsaCrypt(key, data, length, &cache);
}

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
  key.modulusBits = 8 * modulusLength;
  // Borrowed, never freed here.
  key.value[kRsaModulus] = {const_cast<unsigned char*>(modulus), modulusLength};
  key.value[kRsaPublicExponent] = {const_cast<unsigned char*>(exponent), exponentLength};
  return RsaCrypt(&key, data, length);
}
