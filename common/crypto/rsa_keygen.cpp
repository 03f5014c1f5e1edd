// RSA key-pair generation.
#include "common/base/trace.h"
#include "common/crypto/bignum_mont.h"
#include "common/crypto/rsa.h"

namespace {

// Searches a prime of `bits` bits, the top two set, in `digits` digits, with
// p - 1 prime to e.
bool GenerateRsaPrime(BigNumDigit* p, unsigned bits, unsigned digits, const BigNumDigit* e) {
  // The range is 3 x 2^(bits - 2) to 2^bits - 1: for 8 bits, 192 to 255. The high floor gives the
  // modulus its full length, as even 192 x 192 = 36,864 lies above 2^15 and so takes 16 bits.
  BigNumWork<> low, high, step, one;
  BigNumAssign2Exp(low, bits - 2, digits);
  BigNumAssign2Exp(one, bits - 1, digits);
  BigNumAdd(low, low, one, digits);  // 3 x 2^(bits - 2)
  BigNumAssign2Exp(high, bits, digits);
  BigNumAssign2Exp(one, 0, digits);
  BigNumSub(high, high, one, digits);
  step[0] = 2;
  do {
    // A prime whose p - 1 shares a factor with e would leave e without an inverse modulo phi, so
    // it is dropped and the search runs again.
    if (BigNumGeneratePrime(p, low, high, step, digits) != 0) return false;
  } while (!RsaFilter(p, digits, e, digits));
  return true;
}

bool SetValue(RsaKeyAttributes* key, RsaKeyValueIndex index, const BigNumDigit* a, unsigned digits,
              size_t length) {
  // The stack copy may hold a private value, so it is wiped whether or not the record took its own
  // copy.
  unsigned char bytes[kBigNumMaxDigits * sizeof(BigNumDigit)];
  BigNumEncode(bytes, length, a, digits);
  bool done = RsaKeySetValue(key, index, bytes, length);
  BigNumWipe(bytes, length);
  return done;
}

}  // namespace

bool RsaRelativelyPrime(const BigNumDigit* a, unsigned aDigits, const BigNumDigit* b, unsigned bDigits) {
  // Both numbers are compared at the wider digit count. The shorter one is copied with its own
  // digits only and relies on the work number being zero above them.
  unsigned n = aDigits > bDigits ? aDigits : bDigits;
  if (n > kBigNumMaxDigits) return false;
  BigNumWork<> x, y, g;
  BigNumAssign(x, a, aDigits);
  BigNumAssign(y, b, bDigits);
  BigNumGcd(g, x, y, n);
  BigNumDigit one[kBigNumMaxDigits] = {1};
  return BigNumCompare(g, one, n) == 0;
}

bool RsaFilter(const BigNumDigit* a, unsigned aDigits, const BigNumDigit* b, unsigned bDigits) {
  // Checked before the subtraction, which runs over aDigits; the length of b is checked in
  // RsaRelativelyPrime. a must be at least 1, or a - 1 wraps.
  if (aDigits > kBigNumMaxDigits) return false;
  BigNumWork<> aMinus1;
  BigNumDigit one[kBigNumMaxDigits] = {1};
  BigNumSub(aMinus1, a, one, aDigits);
  return RsaRelativelyPrime(aMinus1, aDigits, b, bDigits);
}

CK_RV RsaGenerateKeyPair(unsigned bits, const unsigned char* exponent, size_t exponentLength,
                         RsaKeyAttributes* key) {
  RsaKeyInit(key);
  // Both primes share one digit count, sized for the longer. For 1,025 bits: nDigits = 17, pDigits
  // = 9, pBits = 513 and qBits = 512.
  const unsigned nDigits = (bits + 63) / 64;
  const unsigned pDigits = (nDigits + 1) / 2;
  const unsigned pBits = (bits + 1) / 2, qBits = bits - pBits;
  BigNumWork<> e;
  // An exponent too long to decode leaves e at zero, which the evenness test below refuses.
  if (exponentLength <= kBigNumMaxDigits * sizeof(BigNumDigit)) {
    BigNumDecode(e, kBigNumMaxDigits, exponent, exponentLength);
  }
  // An even exponent (or 1) can never be prime to p - 1: the search would
  // not end.
  BigNumDigit one[kBigNumMaxDigits] = {1};
  if (bits < 16 || bits > 4096 || (e[0] & 1) == 0 || BigNumCompare(e, one, kBigNumMaxDigits) == 0 ||
      BigNumDigits(e, kBigNumMaxDigits) > nDigits) {
    Trace("Rsa - Failed to generate prime (p)");
    return CKR_DEVICE_ERROR;
  }

  BigNumWork<> p, q;
  if (!GenerateRsaPrime(p, pBits, pDigits, e)) {
    Trace("Rsa - Failed to generate prime (p)");
    return CKR_DEVICE_ERROR;
  }
  // Equal primes would leave q without an inverse modulo p; only q is drawn again.
  do {
    if (!GenerateRsaPrime(q, qBits, pDigits, e)) {
      Trace("Rsa - Failed to generate prime (q)");
      return CKR_DEVICE_ERROR;
    }
  } while (BigNumCompare(p, q, pDigits) == 0);
  // The record keeps p as the larger prime, so q is already reduced modulo p when qInv is made.
  // The swap comes before any value is derived from p or q.
  if (BigNumCompare(q, p, pDigits) > 0) {
    BigNumWork<> t;
    BigNumAssign(t, p, pDigits);
    BigNumAssign(p, q, pDigits);
    BigNumAssign(q, t, pDigits);
  }

  BigNumWork<kBigNumProductDigits> n, phi;
  BigNumWork<> p1, q1, d, dP, dQ, qInv;
  BigNumMult(n, p, q, pDigits);
  BigNumSub(p1, p, one, pDigits);
  BigNumSub(q1, q, one, pDigits);
  BigNumMult(phi, p1, q1, pDigits);
  // The inverse exists because both primes passed RsaFilter. In small numbers, p = 11, q = 5 and e
  // = 3 give phi = 40, d = 27, dP = 27 mod 10 = 7, dQ = 27 mod 4 = 3 and qInv = 9, as 5 x 9 = 45 =
  // 1 mod 11.
  BigNumModInv(d, e, phi, nDigits);
  BigNumMod(dP, d, nDigits, p1, pDigits);
  BigNumMod(dQ, d, nDigits, q1, pDigits);
  BigNumModInv(qInv, q, p, pDigits);

  const size_t modulusLength = (bits + 7) / 8, primeLength = (pBits + 7) / 8;
  key->privateKey = 1;
  // Rounded up to whole bytes, because RsaCrypt compares the data length with modulusBits / 8:
  // 1,020 bits are stored as 1,024, which matches the 128 modulus bytes.
  key->modulusBits = 8 * modulusLength;
  bool stored = SetValue(key, kRsaModulus, n, nDigits, modulusLength) &&
                RsaKeySetValue(key, kRsaPublicExponent, exponent, exponentLength) &&
                SetValue(key, kRsaPrivateExponent, d, nDigits, modulusLength) &&
                SetValue(key, kRsaPrime1, p, pDigits, primeLength) &&
                SetValue(key, kRsaPrime2, q, pDigits, primeLength) &&
                SetValue(key, kRsaExponent1, dP, pDigits, primeLength) &&
                SetValue(key, kRsaExponent2, dQ, pDigits, primeLength) &&
                SetValue(key, kRsaCoefficient, qInv, pDigits, primeLength);
  // The chain stops at the first copy that fails; freeing the record wipes the values stored
  // before it, so no partial key is left.
  if (!stored) {
    RsaKeyFree(key);
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}
