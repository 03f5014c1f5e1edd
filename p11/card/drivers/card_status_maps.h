// Status-word maps several drivers share, built from the CardOS exact words:
// the TBC80 map (also the CosmopolIC and GPK maps, with a word or two in
// front) and the ePassport map (also the Proton map).
#pragma once

#include <array>
#include <cstddef>

#include "p11/card/drivers/card_siemens.h"
#include "p11/card/status_words.h"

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
