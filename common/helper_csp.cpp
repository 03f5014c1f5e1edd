/*
 * Fills and empties certificate table entries that own malloc'd copies, and does the slot and
 * digit-group arithmetic. Setting an entry goes through clearing it, so both share one release
 * path.
 */
#include "common/helper_csp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

void HelperCspClearCertEntry(TokenCertEntry* entry) {
  if (entry == nullptr) return;
  std::free(entry->der);
  std::free(entry->label);
  *entry = TokenCertEntry{};
}

void HelperCspSetCertEntry(TokenCertEntry* entry, uint32_t state, long baseSlot, CK_SLOT_ID slot,
                           const char* label, const uint8_t* der, size_t length, uint8_t flag) {
  if (entry == nullptr) return;
  // Frees the old copies before reading the arguments, so der and label must not point into this
  // entry.
  HelperCspClearCertEntry(entry);
  if (der == nullptr || length == 0) return;
  auto* copy = static_cast<uint8_t*>(std::malloc(length));
  if (copy == nullptr) return;
  std::memcpy(copy, der, length);
  entry->der = copy;
  entry->derLength = length;
  entry->label = label != nullptr ? strdup(label) : nullptr;
  entry->baseSlot = baseSlot;
  entry->slot = slot;
  entry->state = state;
  entry->flag = flag;
}

CK_SLOT_ID HelperCspGetBaseSlot(CK_SLOT_ID slot) {
  if (slot >= 100 || slot == 0 || (slot - 1) % 3 == 0) return slot;
  // Integer division drops the position within the group: slot 6 gives 5 / 3 * 3 + 1 = 4.
  return (slot - 1) / 3 * 3 + 1;
}

void HelperCspGroupDigits(char* text, size_t size) {
  if (text == nullptr) return;
  const size_t length = strnlen(text, size);
  // A length equal to size means no terminator was found within the buffer.
  if (length <= 4 || length >= size) return;
  static constexpr unsigned k19[] = {4, 4, 3, 4, 4};
  static constexpr unsigned k15[] = {5, 5, 5};
  static constexpr unsigned k8[] = {2, 3, 3};
  const unsigned* groups = nullptr;
  size_t groupCount = 0;
  if (length == 19) {
    groups = k19;
    groupCount = 5;
  } else if (length == 15) {
    groups = k15;
    groupCount = 3;
  } else if (length == 8) {
    groups = k8;
    groupCount = 3;
  }
  std::string out;
  size_t taken = 0;
  for (size_t g = 0; taken < length; ++g) {
    // Without a fixed pattern, 10 characters become 4 4 2, the last run being cut to what remains.
    const size_t run = groups != nullptr && g < groupCount ? groups[g] : 4;
    if (!out.empty()) out.push_back(' ');
    out.append(text + taken, std::min(run, length - taken));
    taken += run;
  }
  // Text that would not fit with its terminator stays ungrouped.
  if (out.size() >= size) return;
  std::memcpy(text, out.c_str(), out.size() + 1);
}
