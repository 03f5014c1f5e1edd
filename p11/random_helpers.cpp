/*
 * Fills buffers with random bytes by rejection: eight are drawn at a time and those outside the
 * wanted class are dropped, so the kept ones stay evenly spread over the class. RandomFill sizes
 * the buffer and hands over to RandomText, which lets LuhnCheckDigit overwrite the last character
 * when the kind asks for it.
 */
#include "p11/random_helpers.h"

#include "common/crypto/random.h"

namespace {

bool Keeps(unsigned char kind, unsigned char c) {
  if (kind == kRandomAnyByte) return true;
  if (kind == kRandomNonZero) return c != 0;
  return ((kind & kRandomDigits) != 0 && c >= '0' && c <= '9') ||
         ((kind & kRandomUpper) != 0 && c >= 'A' && c <= 'Z') ||
         ((kind & kRandomLower) != 0 && c >= 'a' && c <= 'z');
}

}  // namespace

CK_RV RandomSeedBuffer(const CBuffer& seed) {
  return RandomSeed(seed.GetData(), seed.GetLength()) == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV RandomFill(unsigned char kind, CBuffer& buffer) {
  CK_RV rv = buffer.SetLength(buffer.GetCapacity());
  if (rv != CKR_OK) return rv;
  return RandomText(kind, buffer.GetData(), buffer.GetLength());
}

CK_RV RandomText(unsigned char kind, unsigned char* out, size_t n) {
  const bool text = kind < kRandomNonZero;
  if (text && (kind & (kRandomDigits | kRandomUpper | kRandomLower)) == 0) return CKR_ARGUMENTS_BAD;
  size_t kept = 0;
  unsigned char drawn[8];
  while (kept < n) {
    if (RandomGetBytes(drawn, sizeof(drawn)) != 0) {
      WipeBytes(out, kept);
      return CKR_FUNCTION_FAILED;
    }
    for (size_t i = 0; i < sizeof(drawn) && kept < n; ++i) {
      if (Keeps(kind, drawn[i])) out[kept++] = drawn[i];
    }
  }
  WipeBytes(drawn, sizeof(drawn));
  if (text && (kind & (kRandomDigits | kRandomLuhn)) != 0 && n > 0) LuhnCheckDigit(out, n);
  return CKR_OK;
}

void LuhnCheckDigit(unsigned char* text, size_t n) {
  if (n == 0) return;
  unsigned sum = 0;
  bool twice = true;
  // Doubling starts next to the check digit and alternates leftwards. For "79" plus a check digit,
  // 9 doubles to 18 and counts 1 + 8, then 7 makes the sum 16, so the digit is 4.
  for (size_t i = n - 1; i-- > 0;) {
    unsigned value = static_cast<unsigned char>(text[i] - '0') % 10;
    if (twice) value *= 2;
    sum += value / 10 + value % 10;
    twice = !twice;
  }
  // The outer remainder turns 10 into 0 when the sum is a multiple of ten.
  text[n - 1] = static_cast<unsigned char>('0' + (10 - sum % 10) % 10);
}
