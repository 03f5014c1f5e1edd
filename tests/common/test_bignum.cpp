/*
 * Checks the BigNum and Montgomery routines against two references: Python integers, and the
 * library's own portable path. Seeded digits feed builders that make cases, each pairing a text
 * line for Python with a closure that computes our answer. RunAgainstPython sends all lines to one
 * Python process and runs the closures as it compares answers in order. Because the closures run
 * late, the same cases can be replayed while a CAllow object limits the Montgomery paths. The
 * remaining tests compare results directly with a carry chain, with the portable path or with
 * values written out by hand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto/bignum.h"
#include "common/crypto/bignum_mont.h"
#include "tests/common/crypto_oracle.h"
#include "tests/common/mont_paths.h"

namespace {

using Num = std::vector<BigNumDigit>;

// Deterministic digits that favour the patterns division gets wrong: zero,
// all ones, a lone top bit, one.
class Digits {
 public:
  // The shifts and xors in Next() map zero to zero, so a zero state would repeat for good; the
  // added 7 gives seed 0 a usable state.
  explicit Digits(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 7) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  unsigned Below(unsigned n) { return static_cast<unsigned>(Next() % n); }
  // Five of the twelve picks are edge values, so a number of a few digits usually mixes them with
  // random digits. A default pick draws from the generator twice.
  BigNumDigit Digit() {
    switch (Below(12)) {
      case 0:
        return 0;
      case 1:
        return ~BigNumDigit{0};
      case 2:
        return BigNumDigit{1} << 63;
      case 3:
        return 1;
      case 4:
        return ~BigNumDigit{0} - 1;
      default:
        return Next();
    }
  }
  // n digits, the top one non-zero.
  Num Number(unsigned n) {
    // Digit 0 is the least significant, so the last one is the top. A zero top digit would make
    // the number shorter than the asked size and miss the code for that digit count.
    Num a(n);
    for (auto& d : a) d = Digit();
    while (n > 0 && a[n - 1] == 0) a[n - 1] = Next();
    return a;
  }

 private:
  uint64_t state_;
};

// Has to match Python's format(x, 'x') character for character, as answers are compared as text.
// Leading zero digits are skipped, the top digit is printed unpadded and the lower ones with 16
// places: {5, 1} gives 1 followed by 0000000000000005.
std::string HexOf(const BigNumDigit* a, unsigned n) {
  std::string out;
  char buffer[17];
  unsigned digits = BigNumDigits(a, n);
  if (digits == 0) return "0";
  snprintf(buffer, sizeof(buffer), "%llx", static_cast<unsigned long long>(a[digits - 1]));
  out = buffer;
  // The test comes before the decrement, so the unsigned index stops after digit 0, and a
  // single-digit number skips the loop.
  for (unsigned i = digits - 1; i-- > 0;) {
    snprintf(buffer, sizeof(buffer), "%016llx", static_cast<unsigned long long>(a[i]));
    out += buffer;
  }
  return out;
}
std::string HexOf(const Num& a) { return HexOf(a.data(), static_cast<unsigned>(a.size())); }
std::string HexOf(BigNumDigit d) { return HexOf(&d, 1); }

// The BigNum calls take one digit count for several operands, so shorter ones need zero digits on
// top. n must not be below the size of a, or resize would cut off high digits.
Num Padded(const Num& a, unsigned n) {
  Num out(a);
  out.resize(n, 0);
  return out;
}

// Each case is a line for the Python oracle and our answer in the same form.
struct Case {
  // An operation name, then its arguments in hex, counts and shifts included, because the script
  // parses every argument in base 16.
  std::string line;
  // Holds copies of its operands and computes only when called, so the code path is the one
  // allowed at that moment, not when the case was built.
  std::function<std::string()> ours;
};

// Python's integers are the oracle; the exponent zero gives 1 and the modulus
// zero gives 0, as our interface says.
constexpr const char* kOracle = R"(
import sys
for line in sys.stdin:
    op, *args = line.split()
    v = [int(a, 16) for a in args]
    if op == 'mul': r = [v[0] * v[1]]
    elif op == 'div': r = list(divmod(v[0], v[1]))
    elif op == 'modmult': r = [v[0] * v[1] % v[2]]
    elif op == 'modexp':
        b, e, m = v
        r = [0 if m == 0 else 1 if e == 0 else pow(b, e, m)]
    elif op == 'modinv': r = [pow(v[0], -1, v[1])]
    elif op == 'gcd':
        import math
        r = [math.gcd(v[0], v[1])]
    elif op == 'add':
        a, b, n = v
        s = a + b
        r = [s % (1 << (64 * n)), s >> (64 * n)]
    elif op == 'sub':
        a, b, n = v
        r = [(a - b) % (1 << (64 * n)), 1 if a < b else 0]
    elif op == 'shl':
        a, s, n = v
        t = a << s
        r = [t % (1 << (64 * n)), t >> (64 * n)]
    elif op == 'shr':
        a, s = v
        r = [a >> s, (a & ((1 << s) - 1)) << (64 - s) if s else 0]
    print(' '.join(format(x, 'x') for x in r))
)";

// The answers pair with the cases by position alone, so the script must print exactly one line for
// each input line.
void RunAgainstPython(const std::vector<Case>& cases) {
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  std::string output = oracle::Run({"/usr/bin/python3", "-c", kOracle}, input);
  ASSERT_NE(output, "<failed>");
  std::istringstream lines(output);
  std::string expected;
  size_t failures = 0, index = 0;
  // Stops early if Python's output ends early, for example after an exception; the index check
  // after the loop then reports the cases left without an answer.
  for (; index < cases.size() && std::getline(lines, expected); index++) {
    std::string ours = cases[index].ours();
    // Every mismatch is counted, because the increment is part of the condition, but only the
    // first five are printed in full.
    if (ours != expected && ++failures <= 5) {
      ADD_FAILURE() << cases[index].line << "\n  expected " << expected << "\n  ours     " << ours;
    }
  }
  EXPECT_EQ(index, cases.size());
  EXPECT_EQ(failures, 0u);
}

Case MultCase(const Num& a, const Num& b) {
  unsigned n = static_cast<unsigned>(std::max(a.size(), b.size()));
  return {"mul " + HexOf(a) + " " + HexOf(b), [=] {
            // A product of two n-digit numbers needs up to 2n digits, so the output is twice the
            // padded length.
            Num x = Padded(a, n), y = Padded(b, n), out(2 * n);
            BigNumMult(out.data(), x.data(), y.data(), n);
            return HexOf(out);
          }};
}

Case DivCase(const Num& b, const Num& c) {
  return {"div " + HexOf(b) + " " + HexOf(c), [=] {
            unsigned bDigits = static_cast<unsigned>(b.size()), cDigits = static_cast<unsigned>(c.size());
            // The outputs start with junk, so a digit that the division leaves unwritten shows up
            // as a wrong answer. The remainder buffers have different fill values, so leaving both
            // untouched would not pass as agreement.
            Num q(bDigits, 0xAA), r(cDigits, 0x55), mod(cDigits, 0x33);
            BigNumDiv(q.data(), r.data(), b.data(), bDigits, c.data(), cDigits);
            BigNumMod(mod.data(), b.data(), bDigits, c.data(), cDigits);
            if (mod != r) return std::string("mod differs from div");
            return HexOf(q) + " " + HexOf(r);
          }};
}

Case ModExpCase(const Num& b, const Num& e, const Num& m) {
  return {"modexp " + HexOf(b) + " " + HexOf(e) + " " + HexOf(m), [=] {
            // The base is padded to the modulus length, while the exponent keeps its own length
            // and is passed with its own count.
            unsigned n = static_cast<unsigned>(m.size());
            Num x = Padded(b, n), out(n, 0x77);
            BigNumModExp(out.data(), x.data(), e.data(), static_cast<unsigned>(e.size()), m.data(), n);
            return HexOf(out);
          }};
}

// Cases where the quotient estimate is furthest off or a branch is rare.
std::vector<Case> AdversarialDivisions(Digits& rng) {
  std::vector<Case> cases;
  const BigNumDigit ones = ~BigNumDigit{0};
  // Takes the sizes 1, 2, 3 and 4, then steps of seven: 11, 18, 25 and so on up to the limit.
  for (unsigned k = 1; k <= kBigNumMaxDigits; k += (k < 4 ? 1 : 7)) {
    // c = 2^(64k - 1) + 1, b = c q + c - 1: the largest remainder.
    Num c(k, 0);
    c[0] = 1;
    // The OR matters for k = 1, where the lowest and the top digit are the same one: c becomes
    // 2^63 + 1 and keeps its low bit.
    c[k - 1] |= BigNumDigit{1} << 63;
    Num q = rng.Number(k), product(2 * k), cMinus1 = c, b(2 * k);
    BigNumMult(product.data(), Padded(q, k).data(), c.data(), k);
    // c is odd, so taking 1 from the lowest digit needs no borrow. The sum c q + c - 1 equals c (q
    // + 1) - 1, which still fits in 2k digits, so the carry of the addition can be ignored.
    cMinus1[0] -= 1;
    BigNumAdd(b.data(), product.data(), Padded(cMinus1, 2 * k).data(), 2 * k);
    cases.push_back(DivCase(b, c));
    // Top digit all ones (the quotient digit is then the window's top).
    Num allOnes(k, ones);
    // Divides exactly, with a quotient one digit longer than the divisor. For k = 1, 2^128 - 1
    // over 2^64 - 1 gives 2^64 + 1, the digits {1, 1}, and remainder 0.
    cases.push_back(DivCase(Num(2 * k, ones), allOnes));
    Num topOnes = rng.Number(k);
    topOnes[k - 1] = ones;
    cases.push_back(DivCase(rng.Number(2 * k), topOnes));
    // A divisor one digit shorter than the dividend.
    cases.push_back(DivCase(rng.Number(k + 1), rng.Number(k)));
    // For k above 1 the quotient is 2^64 and the remainder 2^64 - 1, so the lowest quotient digit
    // is 0 while the remainder fills a digit.
    cases.push_back(DivCase(Num(k + 1, ones), Num(k, ones)));
    // Top digit 1 (the largest normalising shift) and 2^63 (no shift).
    Num small = rng.Number(k);
    small[k - 1] = 1;
    cases.push_back(DivCase(rng.Number(std::min(2 * k, kBigNumProductDigits)), small));
    Num exact = Num(k, 0);
    exact[k - 1] = BigNumDigit{1} << 63;
    cases.push_back(DivCase(rng.Number(2 * k), exact));
    // Dividend below and equal to the divisor.
    Num divisor = rng.Number(k);
    cases.push_back(DivCase(divisor, divisor));
    // A shorter dividend must give quotient 0 and come back as the remainder. k = 1 is left out,
    // since the dividend would have no digits.
    if (k > 1) cases.push_back(DivCase(rng.Number(k - 1), divisor));
  }
  // The divisor counted with leading zero digits, and the largest sizes.
  Num padded = Padded(rng.Number(3), 9);
  // Only three of the nine divisor digits count, yet the remainder is still written over all nine.
  cases.push_back(DivCase(rng.Number(20), padded));
  cases.push_back(DivCase(rng.Number(kBigNumProductDigits), rng.Number(kBigNumMaxDigits)));
  cases.push_back(DivCase(Num(kBigNumProductDigits, ones), Num(kBigNumMaxDigits, ones)));
  return cases;
}

TEST(BigNum, ArithmeticMatchesPythonIntegers) {
  Digits rng(1);
  std::vector<Case> cases;
  for (int i = 0; i < 1500; i++)
    cases.push_back(MultCase(rng.Number(1 + rng.Below(65)), rng.Number(1 + rng.Below(65))));
  for (int i = 0; i < 3000; i++) {
    unsigned cDigits = 1 + rng.Below(65);
    // Every third dividend has at most one digit more than the divisor, which makes short and zero
    // quotients common; the others have up to 130 digits, twice the largest divisor.
    unsigned bDigits = 1 + rng.Below(i % 3 == 0 ? cDigits + 1 : 130);
    cases.push_back(DivCase(rng.Number(bDigits), rng.Number(cDigits)));
  }
  for (Case& c : AdversarialDivisions(rng)) cases.push_back(std::move(c));
  for (int i = 0; i < 1000; i++) {
    unsigned n = 1 + rng.Below(65);
    // Neither factor is reduced first, so either may be larger than the modulus when it has n
    // digits.
    Num a = rng.Number(1 + rng.Below(n)), b = rng.Number(1 + rng.Below(n)), c = rng.Number(n);
    cases.push_back({"modmult " + HexOf(a) + " " + HexOf(b) + " " + HexOf(c), [=] {
                       Num out(n);
                       BigNumModMult(out.data(), Padded(a, n).data(), Padded(b, n).data(), c.data(), n);
                       return HexOf(out);
                     }});
  }
  for (int i = 0; i < 1000; i++) {
    unsigned n = 1 + rng.Below(65);
    Num a = rng.Number(1 + rng.Below(n)), b = rng.Number(1 + rng.Below(n));
    // Python needs the digit count to know where the result wraps. It goes over in hex like the
    // rest: 16 digits are sent as 10.
    std::string ns = HexOf(BigNumDigit{n});
    cases.push_back({"add " + HexOf(a) + " " + HexOf(b) + " " + ns, [=] {
                       Num out(n);
                       BigNumDigit carry = BigNumAdd(out.data(), Padded(a, n).data(), Padded(b, n).data(), n);
                       return HexOf(out) + " " + HexOf(carry);
                     }});
    cases.push_back({"sub " + HexOf(a) + " " + HexOf(b) + " " + ns, [=] {
                       Num x = Padded(a, n);
                       // The result overwrites the first operand, so this also checks subtraction
                       // in place. When a is below b the result wraps and the borrow is 1: with n
                       // = 1, 3 - 5 gives fffffffffffffffe and 1.
                       BigNumDigit borrow = BigNumSub(x.data(), x.data(), Padded(b, n).data(), n);
                       return HexOf(x) + " " + HexOf(borrow);
                     }});
    unsigned bits = rng.Below(64);
    Num c = rng.Number(n);
    cases.push_back({"shl " + HexOf(c) + " " + HexOf(BigNumDigit{bits}) + " " + ns, [=] {
                       Num out(n);
                       // The carry is what leaves the top digit: with n = 1, 2^63 shifted by 1
                       // gives 0 and carry 1.
                       BigNumDigit carry = BigNumShiftLeft(out.data(), c.data(), bits, n);
                       return HexOf(out) + " " + HexOf(carry);
                     }});
    cases.push_back({"shr " + HexOf(c) + " " + HexOf(BigNumDigit{bits}), [=] {
                       Num x = c;
                       // Also in place. The bits that drop out come back at the top of a digit: 3
                       // shifted by 1 gives 1 and a carry of 2^63. A shift of 0 gives carry 0.
                       BigNumDigit carry = BigNumShiftRight(x.data(), x.data(), bits, n);
                       return HexOf(x) + " " + HexOf(carry);
                     }});
  }
  RunAgainstPython(cases);
}

TEST(BigNum, ModExpMatchesPython) {
  Digits rng(2);
  std::vector<Case> cases;
  for (int i = 0; i < 400; i++) {
    // The cost grows with the lengths of modulus and exponent, so just one case in fifty may reach
    // 65 digits, and the same cases may have an exponent as long as the modulus.
    unsigned n = 1 + rng.Below(i % 50 == 0 ? 65 : 24);
    Num m = rng.Number(n);
    // A one-digit modulus of 1 turns into 0 when its low bit is cleared; the script then expects
    // 0.
    if (i % 4 == 0)
      m[0] &= ~BigNumDigit{1};  // even moduli take the other way
    else
      m[0] |= 1;
    Num b = rng.Number(1 + rng.Below(n));
    Num e = rng.Number(1 + rng.Below(i % 50 == 0 ? n : 3));
    cases.push_back(ModExpCase(b, e, m));
  }
  // Every digit count with its own product code, at full and short lengths.
  for (unsigned n : {4u, 8u, 16u, 24u, 32u, 48u, 64u, 65u}) {
    for (int i = 0; i < 3; i++) {
      Num m = rng.Number(n);
      m[0] |= 1;
      if (i == 0) m[n - 1] |= BigNumDigit{1} << 63;
      if (i == 1) m[n - 1] = 1;
      cases.push_back(ModExpCase(rng.Number(n), rng.Number(i == 2 ? n : 2), m));
    }
  }
  const BigNumDigit ones = ~BigNumDigit{0};
  Num big(kBigNumMaxDigits, ones);
  cases.push_back(ModExpCase(Num(kBigNumMaxDigits, ones - 2), big, big));  // base and exponent at full size
  // An even modulus, 2^128, with the base 2^192 - 1, which is -1 modulo it. The fifth power is -1
  // again, so the answer is 2^128 - 1.
  cases.push_back(ModExpCase(Num(3, ones), Num{5}, Num{0, 0, 1}));         // base above the modulus
  // Python's own pow would give 0 modulo 1, so the script tests for a zero exponent before it
  // calls pow.
  cases.push_back(ModExpCase(Num{12345}, Num{0}, Num{1}));                 // exponent zero gives 1
  cases.push_back(ModExpCase(Num{12345}, Num{3}, Num{1}));                 // anything mod 1 is 0
  cases.push_back(ModExpCase(Num{2}, Num{1}, Num{3}));
  cases.push_back(ModExpCase(Num{0, 0}, Num{7}, Num{ones, 5}));
  cases.push_back(ModExpCase(Num{9}, Num{0, 0, 1}, Num{0}));  // modulus zero
  RunAgainstPython(cases);
}

// Every code path this CPU has over the same numbers: the sizes with kernels
// of their own, full-length (secret-style) exponents, the largest bases and
// moduli whose carries run furthest.
TEST(BigNum, ModExpMatchesPythonOnEveryPath) {
  Digits rng(7);
  const BigNumDigit ones = ~BigNumDigit{0};
  std::vector<Case> base;
  for (unsigned n : {8u, 16u, 24u, 32u, 40u, 48u, 64u}) {
    for (int i = 0; i < 4; i++) {
      Num m = i == 3 ? Num(n, ones) : rng.Number(n);
      m[0] |= 1;
      if (i == 0) m[n - 1] |= BigNumDigit{1} << 63;
      if (i == 1) m[n - 1] = 1;
      Num largest = m;
      // m is odd, so no borrow is needed. m - 1 is -1 modulo m and the all-ones exponent is odd,
      // so the second case must give m - 1 back.
      largest[0] -= 1;
      base.push_back(ModExpCase(rng.Number(n), rng.Number(n), m));
      base.push_back(ModExpCase(largest, Num(n, ones), m));
    }
    Num m = rng.Number(n);
    m[0] |= 1;
    base.push_back(ModExpCase(Num(n, 0), rng.Number(n), m));
    base.push_back(ModExpCase(Num{1}, rng.Number(n), m));
  }
  for (const auto& path : montpaths::Available()) {
    SCOPED_TRACE(path.name);
    // Lives for one turn of the loop, so its destructor allows all paths again before the next
    // path is chosen.
    montpaths::CAllow allow(path.paths);
    RunAgainstPython(base);
  }
}

// The public exponentiation on plain numbers, on every path: the sizes with
// limb code of their own and one without, the usual public exponents, long
// ones and zero.
TEST(BigNum, PublicExponentiationMatchesPythonOnEveryPath) {
  Digits rng(11);
  std::vector<Num> moduli;
  for (unsigned n : {8u, 16u, 24u, 32u, 48u, 64u, 20u}) {
    Num m = rng.Number(n);
    m[0] |= 1;
    m[n - 1] |= BigNumDigit{1} << 63;
    moduli.push_back(m);
  }
  Num allOnes(32, ~BigNumDigit{0});
  moduli.push_back(allOnes);
  std::vector<Num> exponents = {Num{0}, Num{1}, Num{3}, Num{65537}, rng.Number(2), rng.Number(5)};
  std::vector<Case> cases;
  for (const Num& m : moduli) {
    const unsigned k = static_cast<unsigned>(m.size());
    Num largest = m;
    largest[0] -= 1;
    // The random base has k digits and is not reduced, so it may be above the modulus.
    for (const Num& base : {rng.Number(k), largest, Num(k, 0)}) {
      for (const Num& e : exponents) {
        cases.push_back({"modexp " + HexOf(base) + " " + HexOf(e) + " " + HexOf(m), [=] {
                           BigNumMont mont;
                           // The context is built inside the closure, so its setup also runs on
                           // the path under test. The text returned on failure cannot equal a hex
                           // answer, so it counts as a mismatch.
                           if (!BigNumMontInit(&mont, m.data(), k)) return std::string("no context");
                           Num out(k);
                           BigNumMontExpPublicPlain(mont, out.data(), Padded(base, k).data(), e.data(),
                                                    static_cast<unsigned>(e.size()));
                           return HexOf(out);
                         }});
      }
    }
  }
  for (const auto& path : montpaths::Available()) {
    SCOPED_TRACE(path.name);
    montpaths::CAllow allow(path.paths);
    RunAgainstPython(cases);
  }
}

// The carry of the limb path's lanes into 52-bit limbs against a plain
// carry chain, where carries ripple through lanes of all ones, across vector
// boundaries, and from lanes at their largest.
TEST(BigNum, LimbCarriesMatchACarryChain) {
  // A limb holds 52 bits in a 64-bit lane; what lies above the mask has to move into the next
  // lane.
  const uint64_t mask = (uint64_t{1} << 52) - 1;
  struct Pattern {
    const char* name;
    std::vector<std::pair<unsigned, uint64_t>> lanes;  // index, value; the rest zero
  };
  // In the first ripple, mask + 3 leaves 2 and carries 1, four lanes of ones each turn to 0 and
  // pass the 1 on, and 9 becomes 10. Carries can exceed 1: 2^60 carries 256, which takes mask -
  // 255 to exactly 2^52 and starts a new ripple.
  const std::vector<Pattern> patterns = {
      {"no carries", {{0, 5}, {7, mask}}},
      {"one lane over", {{0, mask + 1}}},
      {"ripple through ones", {{0, mask + 3}, {1, mask}, {2, mask}, {3, mask}, {4, mask}, {5, 9}}},
      {"ripple across vectors",
       {{2, mask + 1}, {3, mask}, {4, mask}, {5, mask}, {6, mask}, {7, mask}, {8, mask}}},
      {"carry makes a lane of ones overflow", {{0, uint64_t{1} << 60}, {1, mask - 255}, {2, mask}}},
      {"separate ripples", {{0, mask + 1}, {1, mask}, {3, mask + 7}, {4, mask}, {9, mask + 1}, {10, mask}}},
      {"ones without a carry stay", {{1, mask}, {2, mask}, {3, mask}}},
      {"large lanes",
       {{0, (uint64_t{1} << 61) - 1}, {1, (uint64_t{1} << 61) - 1}, {2, (uint64_t{1} << 61) - 1}}},
      {"up to the top", {{14, mask + 2}, {15, mask}, {16, mask}, {17, mask}, {18, mask}}},
  };
  for (unsigned count : {20u, 80u}) {
    for (const Pattern& pattern : patterns) {
      // Moves the pattern relative to the vector boundaries. With 20 lanes a shift of 55 drops
      // every entry, which leaves the all-zero input.
      for (unsigned shift : {0u, 1u, 3u, 55u}) {
        std::vector<uint64_t> lanes(count, 0);
        for (auto [index, value] : pattern.lanes) {
          // The last lane stays zero so that it can take in the final carry; the chain below must
          // end without one.
          if (index + shift < count - 1) lanes[index + shift] = value;
        }
        std::vector<uint64_t> expected(count);
        uint64_t carry = 0;
        for (unsigned j = 0; j < count; j++) {
          const uint64_t v = lanes[j] + carry;
          expected[j] = v & mask;
          carry = v >> 52;
        }
        ASSERT_EQ(carry, 0u);
        if (!BigNumMontNormalizeLimbsForTest(lanes.data(), count)) GTEST_SKIP() << "no limb path on this CPU";
        EXPECT_EQ(lanes, expected) << pattern.name << ", " << count << " lanes, shifted by " << shift;
      }
    }
  }
}

// Squares and products have separate code for some digit counts; both must
// agree everywhere, at the largest values (m - 1) too.
TEST(BigNum, MontgomerySquareEqualsProduct) {
  Digits rng(4);
  // Random moduli, then all ones, where every carry runs furthest.
  for (unsigned n = 1; n <= 2 * kBigNumMaxDigits; n++) {
    const unsigned k = n <= kBigNumMaxDigits ? n : n - kBigNumMaxDigits;
    Num m = n <= kBigNumMaxDigits ? rng.Number(k) : Num(k, ~BigNumDigit{0});
    m[0] |= 1;
    m[k - 1] |= BigNumDigit{1} << 63;
    if (k == 1 && m[0] == 1) m[0] = 3;
    BigNumMont mont;
    ASSERT_TRUE(BigNumMontInit(&mont, m.data(), k));
    Num largest = m;
    largest[0] -= 1;
    // mont.one is R mod m, which stands for 1 in Montgomery form; the plain 1 is an ordinary
    // operand here.
    Num one(k, 0), rOne(mont.one, mont.one + k), top(k, 0);
    one[0] = 1;
    top[k - 1] = BigNumDigit{1} << 63;  // reduced below: a value just under m
    std::vector<Num> operands = {largest, Num(k, 0), one, rOne, top, Num(k, ~BigNumDigit{0})};
    for (int r = 0; r < 6; r++) operands.push_back(rng.Number(k));
    for (const Num& x : operands) {
      Num a(k), square(k), product(k);
      // Some operands, such as the all-ones one, can be m or more, so all are reduced first.
      // Squaring works in place, which is why it gets its own copy.
      BigNumMod(a.data(), x.data(), k, m.data(), k);
      BigNumAssign(square.data(), a.data(), k);
      BigNumMontSquare(mont, square.data());
      BigNumMontMult(mont, product.data(), a.data(), a.data());
      EXPECT_EQ(square, product) << "k=" << k;
    }
  }
}

// Every path's products, squares and exponentiations against the portable
// path, at every digit count: odd moduli with the top bit set, with a top
// digit of 1 (far below R) and of all ones (R - 1, where carries run
// furthest); operands 0, 1, m - 1, R mod m and random ones below m, and as
// first factor of a product also random ones of k digits.
TEST(BigNum, MontgomeryPathsMatchThePortableOne) {
  const std::vector<montpaths::Path> paths = montpaths::Available();
  if (paths.size() == 1) GTEST_SKIP() << "only the portable path on this CPU";
  const BigNumDigit ones = ~BigNumDigit{0};
  Digits rng(21);
  for (unsigned k = 1; k <= kBigNumMaxDigits; k++) {
    for (const char* kind : {"top bit", "top digit 1", "all ones"}) {
      const std::string shape = kind;
      // With a single digit this shape would make the modulus 1.
      if (k == 1 && shape == "top digit 1") continue;
      Num m = shape == "all ones" ? Num(k, ones) : rng.Number(k);
      m[0] |= 1;
      if (shape == "top bit") m[k - 1] |= BigNumDigit{1} << 63;
      if (shape == "top digit 1") m[k - 1] = 1;
      BigNumMont mont;
      // One context serves every path, so a difference in the results comes from the operations
      // and not from the setup.
      ASSERT_TRUE(BigNumMontInit(&mont, m.data(), k));
      Num largest = m, one(k, 0);
      largest[0] -= 1;
      one[0] = 1;
      // The order matters: the exponentiations below pick index 2, which is m - 1, and index 4,
      // the first random value.
      std::vector<Num> belowM = {Num(k, 0), one, largest, Num(mont.one, mont.one + k)};
      for (int r = 0; r < 3; r++) {
        Num x(k);
        BigNumMod(x.data(), rng.Number(k).data(), k, m.data(), k);
        belowM.push_back(x);
      }
      // A first factor may be anything below R as long as the second is below m: the product then
      // stays below R m, the bound Montgomery reduction needs.
      std::vector<Num> firsts = belowM;
      firsts.push_back(Num(k, ones));
      firsts.push_back(rng.Number(k));
      const Num e = rng.Number(2);
      // All results of one path, in a fixed order.
      auto results = [&] {
        // The index in a failure message follows this order: nine first factors by seven second
        // ones are results 0 to 62, the squares 63 to 69 and the powers 70 and 71. Result 65 is
        // thus the square of m - 1.
        std::vector<Num> out;
        for (const Num& a : firsts) {
          for (const Num& b : belowM) {
            Num product(k);
            BigNumMontMult(mont, product.data(), a.data(), b.data());
            out.push_back(product);
          }
        }
        for (const Num& a : belowM) {
          Num square = a;
          BigNumMontSquare(mont, square.data());
          out.push_back(square);
        }
        for (const Num& base : {belowM[2], belowM[4]}) {
          Num power(k);
          BigNumMontExp(mont, power.data(), base.data(), e.data(), 2);
          out.push_back(power);
        }
        return out;
      };
      std::vector<Num> expected;
      {
        montpaths::CAllow allow(0);
        expected = results();
      }
      for (const auto& path : paths) {
        montpaths::CAllow allow(path.paths);
        const std::vector<Num> ours = results();
        for (size_t i = 0; i < ours.size(); i++) {
          ASSERT_EQ(ours[i], expected[i]) << path.name << ", k=" << k << ", " << shape << ", result " << i;
        }
      }
    }
  }
}

TEST(BigNum, GcdAndInverseMatchPython) {
  Digits rng(3);
  std::vector<Case> cases;
  for (int i = 0; i < 400; i++) {
    unsigned n = 1 + rng.Below(33);
    Num m = rng.Number(n);
    m[0] |= 1;
    Num a = rng.Number(1 + rng.Below(n));
    Num g(n);
    // Computed right away rather than in the closure, because the result decides whether an
    // inverse case may follow.
    BigNumGcd(g.data(), Padded(a, n).data(), m.data(), n);
    cases.push_back({"gcd " + HexOf(a) + " " + HexOf(m), [=] { return HexOf(g); }});
    // Python's pow raises an error when no inverse exists, which would end the script and lose the
    // answers to all later cases.
    if (HexOf(g) != "1" || HexOf(m) == "1") continue;
    cases.push_back({"modinv " + HexOf(a) + " " + HexOf(m), [=] {
                       Num out(n);
                       BigNumModInv(out.data(), Padded(a, n).data(), m.data(), n);
                       return HexOf(out);
                     }});
  }
  RunAgainstPython(cases);
}

TEST(BigNum, EncodeAndDecode) {
  BigNumDigit one[2] = {1, 0};
  unsigned char out[4] = {9, 9, 9, 9};
  BigNumEncode(out, 4, one, 2);
  EXPECT_EQ(oracle::Hex(out, 4), "00000001");

  const unsigned char nine[9] = {0xA1, 1, 2, 3, 4, 5, 6, 7, 8};
  BigNumDigit a[3] = {7, 7, 7};
  // Bytes are big-endian: the last eight fill digit 0, the leading 0xA1 lands in digit 1, and
  // digit 2 must be cleared from 7 to 0.
  BigNumDecode(a, 3, nine, 9);
  EXPECT_EQ(a[0], 0x0102030405060708u);
  EXPECT_EQ(a[1], 0xA1u);
  EXPECT_EQ(a[2], 0u);
  EXPECT_EQ(BigNumDigits(a, 3), 2u);
  // Bytes beyond the digits are not read; digits that do not fit are dropped.
  BigNumDigit low[1];
  BigNumDecode(low, 1, nine, 9);
  EXPECT_EQ(low[0], 0x0102030405060708u);
  unsigned char cut[3];
  // A short output keeps the lowest three bytes, 06 07 08; the 12-byte one further down gets three
  // zero bytes in front.
  BigNumEncode(cut, 3, a, 3);
  EXPECT_EQ(oracle::Hex(cut, 3), "060708");
  unsigned char back[12];
  BigNumEncode(back, 12, a, 3);
  EXPECT_EQ(oracle::Hex(back, 12), "000000a10102030405060708");
}

TEST(BigNum, SmallHelpers) {
  const BigNumDigit ones = ~BigNumDigit{0};
  struct {
    BigNumDigit digit;
    unsigned bits;
  } const table[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {0x80, 8}, {ones >> 1, 63}, {ones, 64}};
  for (const auto& row : table) EXPECT_EQ(BigNumDigitBits(row.digit), row.bits) << row.digit;

  BigNumDigit a[2] = {5, 1}, b[2] = {6, 0};
  EXPECT_EQ(BigNumCompare(a, b, 2), 1);
  EXPECT_EQ(BigNumCompare(b, a, 2), -1);
  EXPECT_EQ(BigNumCompare(a, a, 2), 0);
  // Over one digit just 5 and 6 are compared, so the order turns round from the two-digit result.
  EXPECT_EQ(BigNumCompare(a, b, 1), -1);

  BigNumDigit shifted[2] = {9, 9};
  // A shift of 64 or more returns 0 and leaves the output as it was, hence the nines.
  EXPECT_EQ(BigNumShiftLeft(shifted, a, 64, 2), 0u);
  EXPECT_EQ(shifted[0], 9u);
  EXPECT_EQ(BigNumShiftRight(shifted, a, 70, 2), 0u);
  EXPECT_EQ(shifted[1], 9u);

  BigNumDigit p[2];
  BigNumDigitMult(p, ones, ones);
  // (2^64 - 1)^2 is 2^128 - 2^65 + 1: low digit 1, high digit 2^64 - 2.
  EXPECT_EQ(p[0], 1u);
  EXPECT_EQ(p[1], ones - 1);
  EXPECT_EQ(BigNumDigitDiv(p, ones), ones);
  const BigNumDigit over[2] = {0, BigNumDigit{1} << 63};
  // The true quotient is 2^64, one more than a digit can hold, and the result is capped at all
  // ones.
  EXPECT_EQ(BigNumDigitDiv(over, BigNumDigit{1} << 63), ones);

  BigNumDigit x[3];
  BigNumAssign2Exp(x, 130, 3);
  // 130 is 2 * 64 + 2, so bit 2 of digit 2 is set. Bit 192 lies just past three digits, which
  // leaves zero.
  EXPECT_EQ(x[2], 4u);
  EXPECT_EQ(x[0] | x[1], 0u);
  BigNumAssign2Exp(x, 192, 3);
  EXPECT_TRUE(BigNumIsZero(x, 3));
  EXPECT_TRUE(BigNumIsZero(x, 0));

  BigNumDigit q[2] = {3, 3}, r[1] = {4};
  const BigNumDigit zero[1] = {0};
  // Division by zero leaves both quotient and remainder untouched.
  BigNumDiv(q, r, a, 2, zero, 1);
  EXPECT_EQ(q[0], 3u);
  EXPECT_EQ(r[0], 4u);
}

}  // namespace
