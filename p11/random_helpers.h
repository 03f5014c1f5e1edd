// The module's random helpers over the suite's generator: seeding from a
// buffer, and random bytes of a chosen class, optionally ending in a Luhn
// check digit.
#pragma once
#include <cstddef>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"

// RandomText kinds besides the character classes.
inline constexpr unsigned char kRandomAnyByte = 0xFF;
inline constexpr unsigned char kRandomNonZero = 0xFE;
// Character classes, combined by or; 0x40 and 0x01 also end the text in a
// Luhn check digit.
inline constexpr unsigned char kRandomDigits = 0x40;
inline constexpr unsigned char kRandomUpper = 0x20;
inline constexpr unsigned char kRandomLower = 0x10;
inline constexpr unsigned char kRandomLuhn = 0x01;

CK_RV RandomSeedBuffer(const CBuffer& seed);
// The buffer's length becomes its capacity, filled with RandomText(kind).
CK_RV RandomFill(unsigned char kind, CBuffer& buffer);
// n random bytes of the kind's class. CKR_ARGUMENTS_BAD for a kind that
// keeps no byte at all, CKR_FUNCTION_FAILED when the generator has no seed.
CK_RV RandomText(unsigned char kind, unsigned char* out, size_t n);
// Writes the Luhn check digit of the first n-1 characters as character n.
void LuhnCheckDigit(unsigned char* text, size_t n);
