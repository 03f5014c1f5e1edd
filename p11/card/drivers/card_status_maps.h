// Status-word maps several drivers share: the CardOS map (the CardOS and
// eGate drivers', under the SetCOS map), and built from its exact words the
// TBC80 map (also the CosmopolIC and GPK maps, with a word or two in front)
// and the ePassport map (also the Proton map).
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/card/status_words.h"

// The CardOS status words: exact ones, then by SW1 (61 and 9F fine; 63, 69
// and 6A a wrong PIN); everything else a device error.
inline constexpr std::array<StatusWordRule, 22> kCardOsStatusTable = {{
    SwExact(0x9000, CKR_OK),
    SwExact(0x6981, CKR_X_FILE_INCOMPATIBLE),
    SwExact(0x6983, CKR_PIN_LOCKED),
    SwExact(0x6A84, CKR_DEVICE_MEMORY),
    SwExact(0x9210, CKR_DEVICE_MEMORY),
    SwExact(0x9240, CKR_DEVICE_MEMORY),
    SwExact(0x9400, CKR_DEVICE_ERROR),
    SwExact(0x9402, CKR_DEVICE_ERROR),
    SwExact(0x9404, CKR_DEVICE_ERROR),
    SwExact(0x9408, CKR_DEVICE_ERROR),
    SwExact(0x9802, CKR_DEVICE_ERROR),
    SwExact(0x9808, CKR_DEVICE_ERROR),
    SwExact(0x9810, CKR_DEVICE_ERROR),
    SwExact(0x9804, CKR_PIN_INCORRECT),
    SwExact(0x9840, CKR_PIN_LOCKED),
    SwExact(0x9850, CKR_DEVICE_MEMORY),
    SwExact(0x9880, CKR_PIN_LOCKED),
    SwFirst(0x61, CKR_OK),
    SwFirst(0x9F, CKR_OK),
    SwFirst(0x63, CKR_PIN_INCORRECT),
    SwFirst(0x69, CKR_PIN_INCORRECT),
    SwFirst(0x6A, CKR_PIN_INCORRECT),
}};

inline constexpr StatusWordMap kCardOsStatusMap{kCardOsStatusTable, CKR_DEVICE_ERROR};

// Rule tables joined at compile time: a driver's own exact words in front
// of a shared table.
template <size_t A, size_t B>
constexpr std::array<StatusWordRule, A + B> JoinStatusRules(const std::array<StatusWordRule, A>& a,
                                                            const std::array<StatusWordRule, B>& b) {
  std::array<StatusWordRule, A + B> out{};
  for (size_t i = 0; i < A; ++i) out[i] = a[i];
  for (size_t i = 0; i < B; ++i) out[A + i] = b[i];
  return out;
}

// The leading n rules of a table.
template <size_t N, size_t M>
constexpr std::array<StatusWordRule, N> FirstStatusRules(const std::array<StatusWordRule, M>& table) {
  static_assert(N <= M);
  std::array<StatusWordRule, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = table[i];
  return out;
}

// The exact words of the CardOS map, without its SW1 rules.
inline constexpr size_t kCardOsExactCount = 17;
inline constexpr auto kCardOsExactStatusTable = FirstStatusRules<kCardOsExactCount>(kCardOsStatusTable);

constexpr bool AllExact(std::span<const StatusWordRule> rules) {
  for (const StatusWordRule& rule : rules) {
    if (rule.mask != 0xFFFF) return false;
  }
  return true;
}
static_assert(AllExact(kCardOsExactStatusTable));
static_assert(kCardOsStatusTable[kCardOsExactCount].mask != 0xFFFF);

// What follows SW1 61 in the TBC80 map: wrong PINs by SW1, device errors
// by SW1, then the words with SW1's low nibble ignored.
inline constexpr std::array<StatusWordRule, 10> kIsoTailStatusTable = {{
    SwFirst(0x63, CKR_PIN_INCORRECT),
    SwFirst(0x69, CKR_PIN_INCORRECT),
    SwFirst(0x6A, CKR_PIN_INCORRECT),
    SwFirst(0x67, CKR_DEVICE_ERROR),
    SwFirst(0x6B, CKR_DEVICE_ERROR),
    SwFirst(0x6D, CKR_DEVICE_ERROR),
    SwFirst(0x6E, CKR_DEVICE_ERROR),
    SwFirst(0x6F, CKR_DEVICE_ERROR),
    SwMasked(0xF0FF, 0x9000, CKR_OK),
    SwMasked(0xF0FF, 0x9004, CKR_PIN_INCORRECT),
}};

// TBC80: 6Cxx and 9Fxx (xx not 00) are device errors.
inline constexpr auto kTbc80StatusTable = JoinStatusRules(
    kCardOsExactStatusTable,
    JoinStatusRules(std::array<StatusWordRule, 1>{{SwFirst(0x61, CKR_OK)}}, kIsoTailStatusTable));
inline constexpr StatusWordMap kTbc80StatusMap{kTbc80StatusTable, CKR_DEVICE_ERROR};

// ePassport and Proton: the CardOS map with a locked 6984 and "file not
// found" a device error.
inline constexpr auto kPassportStatusTable = JoinStatusRules(
    std::array<StatusWordRule, 2>{{SwExact(0x6984, CKR_PIN_LOCKED), SwExact(0x6A82, CKR_DEVICE_ERROR)}},
    kCardOsStatusTable);
inline constexpr StatusWordMap kPassportStatusMap{kPassportStatusTable, CKR_DEVICE_ERROR};
