// The suite's slot ids, which every deliverable reads the same way: the card
// readers' slots below 100 (three a reader), the soft tokens from 100, the
// remote tokens of [Loaded Tokens] from 500, and 999, the one slot a module
// without any token shows.
#pragma once

#include <utility>

#include "common/pkcs11/pkcs11_api.h"

inline constexpr CK_SLOT_ID kFirstReaderSlot = 1;
inline constexpr CK_SLOT_ID kLastReaderSlot = 99;
inline constexpr CK_SLOT_ID kFirstSoftSlot = 100;
inline constexpr CK_SLOT_ID kLastSoftSlot = 499;
inline constexpr CK_SLOT_ID kFirstRemoteSlot = 500;
inline constexpr CK_SLOT_ID kLastRemoteSlot = 999;
inline constexpr CK_SLOT_ID kEmptySlotId = 999;

// Callers hold slots as CK_SLOT_ID or as a signed number with -1 for none,
// so the comparisons take either without a sign surprise.
// Below the soft tokens: a card reader's slot, or none.
template <class T>
constexpr bool SlotIsCard(T id) {
  return std::cmp_less(id, kFirstSoftSlot);
}
template <class T>
constexpr bool SlotIsSoft(T id) {
  return std::cmp_greater_equal(id, kFirstSoftSlot) && std::cmp_less_equal(id, kLastSoftSlot);
}
template <class T>
constexpr bool SlotIsRemote(T id) {
  return std::cmp_greater_equal(id, kFirstRemoteSlot) && std::cmp_less_equal(id, kLastRemoteSlot);
}
