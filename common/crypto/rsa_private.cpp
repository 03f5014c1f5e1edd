// The RSA private operation.
#include "common/base/trace.h"
#include "common/crypto/bignum_mont.h"
#include "common/crypto/rsa.h"

namespace {

constexpr size_t kMaxBytes = kBigNumMaxDigits * sizeof(BigNumDigit);

CK_RV IllegalData() {
  Trace("Rsa - Illegal data");
  return CKR_DEVICE_ERROR;
}

bool Present(const RsaKeyValue& value) { return value.data && value.length > 0 && value.length <= kMaxBytes; }

void Decode(BigNumDigit* a, const RsaKeyValue& value) {
  BigNumDecode(a, kBigNumMaxDigits, value.data, value.length);
}

// The Montgomery form of c mod p for c of at most 2k digits whose upper
// half lies below R: c = cH R + cL gives cH R^2 + cL R, three products
// without a branch on the values.
void ReduceToMont(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* c) {
  unsigned k = mont.k;
  BigNumWork<> low, high;
  BigNumMontTo(mont, low, c);
  BigNumMontTo(mont, high, c + k);
  BigNumMontMult(mont, high, high, mont.rr);
  BigNumWork<> sum;
  BigNumDigit carry = BigNumAdd(sum, low, high, k);
  BigNumWork<> reduced;
  BigNumDigit borrow = BigNumSub(reduced, sum, mont.m, k);
  BigNumDigit keep = 0 - ((carry ^ 1) & borrow);
  for (unsigned j = 0; j < k; j++) out[j] = (sum[j] & keep) | (reduced[j] & ~keep);
}

// out = a - b mod m for a, b below m, without a branch on the values.
void SubMod(const BigNumMont& mont, BigNumDigit* out, const BigNumDigit* a, const BigNumDigit* b) {
  unsigned k = mont.k;
  BigNumWork<> diff, fixed;
  BigNumDigit borrow = BigNumSub(diff, a, b, k);
  BigNumAdd(fixed, diff, mont.m, k);
  BigNumDigit mask = 0 - borrow;
  for (unsigned j = 0; j < k; j++) out[j] = (fixed[j] & mask) | (diff[j] & ~mask);
}

// The CRT values of a usual key: p and q odd with the same digit count, the
// exponents and coefficient no longer than the primes.
struct CrtKey {
  BigNumWork<> p, q, dP, dQ, qInv;
  unsigned k = 0;
  bool Load(const RsaKeyAttributes* key, unsigned nDigits) {
    for (unsigned i = kRsaPrime1; i <= kRsaCoefficient; i++) {
      if (!Present(key->value[i])) return false;
    }
    Decode(p, key->value[kRsaPrime1]);
    Decode(q, key->value[kRsaPrime2]);
    Decode(dP, key->value[kRsaExponent1]);
    Decode(dQ, key->value[kRsaExponent2]);
    Decode(qInv, key->value[kRsaCoefficient]);
    k = BigNumDigits(p, kBigNumMaxDigits);
    return k > 0 && BigNumDigits(q, kBigNumMaxDigits) == k && nDigits <= 2 * k &&
           BigNumDigits(dP, kBigNumMaxDigits) <= k && BigNumDigits(dQ, kBigNumMaxDigits) <= k &&
           BigNumDigits(qInv, kBigNumMaxDigits) <= k;
  }
};

// m = c^d mod n by CRT (Garner): mP = c^dP mod p, mQ = c^dQ mod q,
// h = (mP - mQ) qInv mod p, m = mQ + h q.
bool CrtPrivate(const CrtKey& key, CRsaKeyCache* cache, BigNumDigit* m, const BigNumDigit* c) {
  const unsigned k = key.k;
  const BigNumMont* p = cache->Prime1(key.p, k);
  const BigNumMont* q = p ? cache->Prime2(key.q, k) : nullptr;
  if (!q) return false;
  const BigNumMont& montP = *p;
  const BigNumMont& montQ = *q;
  BigNumWork<> xP, xQ, mQ, h;
  ReduceToMont(montP, xP, c);
  ReduceToMont(montQ, xQ, c);
  BigNumMontExp2(montP, xP, xP, key.dP, montQ, xQ, xQ, key.dQ, k);
  BigNumMontFrom(montQ, mQ, xQ);
  // (mP - mQ) R mod p, then one product with qInv leaves the plain h.
  BigNumMontTo(montP, h, mQ);
  SubMod(montP, h, xP, h);
  BigNumMontMult(montP, h, h, key.qInv);
  // The product over all k digits of each: its time must not follow h.
  BigNumWork<kBigNumProductDigits> product;
  for (unsigned i = 0; i < k; i++)
    product[i + k] = BigNumAddDigitMult(&product[i], &product[i], h[i], key.q, k);
  BigNumWork<kBigNumProductDigits> sum;
  BigNumAssign(sum, mQ, k);
  BigNumAdd(m, product, sum, 2 * k);
  return true;
}

// m^e mod n equals c: the CRT result is sound. The comparison reads every
// digit.
bool CrtResultChecks(CRsaKeyCache* cache, const BigNumDigit* m, const BigNumDigit* c, const BigNumDigit* n,
                     unsigned nDigits, const BigNumDigit* e) {
  const BigNumMont* mont = cache->Modulus(n, nDigits);
  if (!mont) return false;
  BigNumWork<> x;
  BigNumMontExpPublicPlain(*mont, x, m, e, BigNumDigits(e, kBigNumMaxDigits));
  BigNumDigit differ = 0;
  for (unsigned j = 0; j < nDigits; j++) differ |= x[j] ^ c[j];
  return differ == 0;
}

}  // namespace

CK_RV RsaPrivateCrypt(const RsaKeyAttributes* key, unsigned char* data, size_t length) {
  CRsaKeyCache cache;
  return RsaPrivateCrypt(key, data, length, &cache);
}

CK_RV RsaPrivateCrypt(const RsaKeyAttributes* key, unsigned char* data, size_t length, CRsaKeyCache* cache) {
  const RsaKeyValue& modulus = key->value[kRsaModulus];
  if (!Present(modulus) || length > kMaxBytes) return IllegalData();
  BigNumWork<> n;
  BigNumWork<kBigNumProductDigits> c, m;
  BigNumDecode(c, kBigNumMaxDigits, data, length);
  Decode(n, modulus);
  if (BigNumCompare(c, n, kBigNumMaxDigits) >= 0) return IllegalData();
  unsigned nDigits = BigNumDigits(n, kBigNumMaxDigits);
  // A result that would not fit the buffer is refused rather than cut.
  unsigned nBits = (nDigits - 1) * kBigNumDigitBits + BigNumDigitBits(n[nDigits - 1]);
  if (length < (nBits + 7) / 8) return IllegalData();

  // Without the public exponent a CRT result could not be checked.
  const RsaKeyValue& publicExponent = key->value[kRsaPublicExponent];
  BigNumWork<> e;
  if (Present(publicExponent)) Decode(e, publicExponent);
  CrtKey crt;
  if (!BigNumIsZero(e, kBigNumMaxDigits) && crt.Load(key, nDigits) && CrtPrivate(crt, cache, m, c)) {
    if (!CrtResultChecks(cache, m, c, n, nDigits, e)) {
      Trace("Rsa - CRT result does not verify");
      return CKR_DEVICE_ERROR;
    }
  } else {
    // Keys without usable CRT values take the private exponent directly.
    const RsaKeyValue& exponent = key->value[kRsaPrivateExponent];
    if (!Present(exponent)) return IllegalData();
    BigNumWork<> d;
    Decode(d, exponent);
    // Over the modulus's digit count: d is below n in any sound key.
    unsigned dDigits = BigNumDigits(d, kBigNumMaxDigits);
    BigNumModExp(m, c, d, dDigits > nDigits ? dDigits : nDigits, n, nDigits);
  }
  BigNumEncode(data, length, m, kBigNumMaxDigits);
  return CKR_OK;
}
