// Status-word maps: each driver turns the cards' ISO/IEC 7816-4 status words
// into CK_RV values with a table of its own, evaluated by one function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/pkcs11/pkcs11_api.h"

// A rule matches when (status word & mask) == value: 0xFFFF for an exact
// status word, 0xFF00 for SW1 alone, 0xF0FF for SW1's low nibble ignored.
struct StatusWordRule {
  uint16_t mask;
  uint16_t value;
  CK_RV result;
};

// The rules are tried in order (exact ones first by convention); a status
// word that no rule matches gives the fallback.
struct StatusWordMap {
  std::span<const StatusWordRule> rules;
  CK_RV fallback;
};

constexpr StatusWordRule SwExact(uint16_t sw, CK_RV result) { return {0xFFFF, sw, result}; }
constexpr StatusWordRule SwFirst(uint8_t sw1, CK_RV result) {
  return {0xFF00, static_cast<uint16_t>(sw1 << 8), result};
}
constexpr StatusWordRule SwMasked(uint16_t mask, uint16_t value, CK_RV result) {
  return {mask, value, result};
}

constexpr CK_RV MapStatusWordWith(const StatusWordMap& map, uint16_t sw) {
  for (const StatusWordRule& rule : map.rules) {
    if ((sw & rule.mask) == rule.value) return rule.result;
  }
  return map.fallback;
}

inline constexpr uint16_t kSwOk = 0x9000;
constexpr uint8_t Sw1(uint16_t sw) { return static_cast<uint8_t>(sw >> 8); }
constexpr uint8_t Sw2(uint16_t sw) { return static_cast<uint8_t>(sw & 0xFF); }
