// The card drivers the card factory knows: each family's name in the card
// list, its ATR patterns and the driver's Create, and the [ATR] name
// prefixes that build a driver directly. A driver that is not built in yet
// has a null function: its patterns are listed but build nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/pkcs11/pkcs11_api.h"

class CCard;
class CReader;

// A new driver for the card with this ATR, or null when the driver declines.
using CardCreateFunction = std::unique_ptr<CCard> (*)(CReader* reader, const uint8_t* atr, size_t atrLength);

enum class CardFamilyId : size_t {
  kSetCos,
  kCardOs,
  kPrismaEp,
  kTbc80,
  kCryptoflex,
  kEgate,
  kGpk,
  kPassport,
  kCosmopolIc,
};

struct CardFamily {
  CardFamilyId id;
  const char* name;     // in the card list
  const char* atrList;  // patterns separated by ';'
  CardCreateFunction create;
};

// [ATR] entries: a key name beginning with the prefix (any case) builds the
// driver by its constructor; the factory then initialises it.
struct CardConfigName {
  const char* prefix;
  CardCreateFunction create;
};

// The families in card-list order.
std::span<const CardFamily> CardFamilies();
// The order in which the factory tries their patterns.
std::span<const CardFamilyId> CardFamilyMatchOrder();
const CardFamily& CardFamilyOf(CardFamilyId id);
// The prefixes in the order they are compared.
std::span<const CardConfigName> CardConfigNames();

// A driver's GetAtrList: the list with its NUL into the buffer; a null
// buffer only sets the size (length + 1), a smaller one gives
// CKR_BUFFER_TOO_SMALL.
CK_RV CardGetAtrList(const char* list, char* buffer, size_t* size);
inline CK_RV CardGetAtrList(CardFamilyId id, char* buffer, size_t* size) {
  return CardGetAtrList(CardFamilyOf(id).atrList, buffer, size);
}

// Test seam: a driver whose patterns are tried before every built-in one
// (where the card libraries stand). Null create removes it.
void CardFactorySetTestDriver(const char* atrList, CardCreateFunction create);
// Test seam: these [ATR] name prefixes instead of the built-in ones (an
// empty span restores them).
void CardFactorySetTestConfigNames(std::span<const CardConfigName> names);
