// What the certificate tables and the token helpers share with the store
// helpers: the token-certificate entries, the base slot of a reader's group
// and the grouping of long digit texts for display.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/pkcs11.h"

// One certificate of a token in the main library's table; base slot -1
// marks a free entry. The entry owns its copies.
struct TokenCertEntry {
  long baseSlot = -1;
  CK_SLOT_ID slot = 0;
  uint32_t state = 0;
  uint8_t* der = nullptr;
  size_t derLength = 0;
  char* label = nullptr;
  uint8_t flag = 0;
};

// Copies DER and label into the entry (an earlier content is freed first);
// when the DER cannot be copied the entry is left free.
void HelperCspSetCertEntry(TokenCertEntry* entry, uint32_t state, long baseSlot, CK_SLOT_ID slot,
                           const char* label, const uint8_t* der, size_t length, uint8_t flag);
void HelperCspClearCertEntry(TokenCertEntry* entry);

// Reader slots come in groups of three: an id below 100 maps to the first of
// its group, other ids to themselves.
CK_SLOT_ID HelperCspGetBaseSlot(CK_SLOT_ID slot);

// Inserts blanks for display: 19 characters as 4 4 3 4 4, 15 as 5 5 5, 8 as
// 2 3 3, any other text longer than 4 in groups of 4. The buffer must hold
// the grouped text (at most length + length / 4 + 1 bytes).
void HelperCspGroupDigits(char* text, size_t size);
