/* The interface of an external card library: a shared object that exports
 * GetFunctions, which fills the table of entry points below. This is the
 * one card interface whose layout is fixed in binary form (Linux x86-64,
 * natural alignment), so it is plain C and every offset is asserted.
 *
 * Contract for a library:
 * - every entry uses the C calling convention and returns a CK_RV;
 * - entries 1 to 11 must be filled, the others may stay null;
 * - the handle that entry 2 returns comes back first to every later entry;
 *   entry 3 may receive a null handle (it runs even when entry 2 failed);
 * - the records are passed by pointer and belong to the caller; a DataBlob
 *   that returns data carries its capacity in count on entry and the bytes
 *   written on return;
 * - every APDU goes through the reader information's transmit callback,
 *   called only from inside an entry;
 * - the library is loaded with RTLD_LOCAL; its own dependencies resolve from
 *   the system's folders and are not covered by its signature. */
#ifndef VRN_P11_CARD_CARD_LIBRARY_INTERFACE_H
#define VRN_P11_CARD_CARD_LIBRARY_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#include "common/pkcs11/pkcs11_api.h"

#ifdef __cplusplus
#include "p11/card/card_types.h"
#define VRN_CARD_LIBRARY_ASSERT(condition, text) static_assert(condition, text)
extern "C" {
#else
#define VRN_CARD_LIBRARY_ASSERT(condition, text) _Static_assert(condition, text)

/* The records the module's drivers use, in the same layout. */
typedef struct DataBlob {
  uint32_t count;
  uint8_t* data;
} DataBlob;

/* Two-byte file identifiers from the master file down (or, when they do not
 * start with 3F00, from the card application's folder), a start offset
 * into the file, the object's size (0: unknown) and the path's own store. */
typedef struct CardPath {
  DataBlob path;
  uint32_t index;
  uint32_t length;
  uint8_t own[31];
} CardPath;

/* pinBit 0: no PIN; length bytes of pin as the card wants them. */
typedef struct PinRecord {
  uint8_t pinBit;
  uint8_t local;
  uint8_t reference;
  uint8_t spare;
  CardPath pinPath;
  uint32_t length;
  uint8_t pin[64];
} PinRecord;
#endif

VRN_CARD_LIBRARY_ASSERT(sizeof(DataBlob) == 16 && offsetof(DataBlob, data) == 8, "DataBlob layout");
VRN_CARD_LIBRARY_ASSERT(offsetof(CardPath, index) == 16 && offsetof(CardPath, length) == 20 &&
                            offsetof(CardPath, own) == 24 && sizeof(CardPath) == 56,
                        "CardPath layout");
VRN_CARD_LIBRARY_ASSERT(offsetof(PinRecord, reference) == 2 && offsetof(PinRecord, pinPath) == 8 &&
                            offsetof(PinRecord, length) == 64 && offsetof(PinRecord, pin) == 68 &&
                            sizeof(PinRecord) == 136,
                        "PinRecord layout");

/* The module's transport: command bytes out, the answer with its status
 * word back (response count: capacity in, length out). */
typedef CK_RV (*CardLibraryTransmit)(void* context, const DataBlob* command, DataBlob* response,
                                     uint32_t timeout);

typedef struct CardLibraryReaderInfo {
  uint8_t maxTransfer;  /* 255 when the reader takes 256 or more */
  uint8_t protocol;     /* 00 T=0, 01 T=1, FF unknown */
  uint8_t reserved[2];  /* 0 */
  uint8_t alignment[4]; /* 0: the padding before the pointer */
  CardLibraryTransmit transmit;
  void* context; /* handed back as the callback's first argument */
} CardLibraryReaderInfo;

VRN_CARD_LIBRARY_ASSERT(offsetof(CardLibraryReaderInfo, protocol) == 1 &&
                            offsetof(CardLibraryReaderInfo, transmit) == 8 &&
                            offsetof(CardLibraryReaderInfo, context) == 16 &&
                            sizeof(CardLibraryReaderInfo) == 24,
                        "CardLibraryReaderInfo layout");

/* Filled by entry 2 (zeroed before); the texts need no NUL. */
typedef struct CardLibraryCardInfo {
  uint8_t versionMajor;
  uint8_t versionMinor; /* minor * 10 + patch */
  char manufacturer[32];
  char model[16];
} CardLibraryCardInfo;

VRN_CARD_LIBRARY_ASSERT(offsetof(CardLibraryCardInfo, manufacturer) == 2 &&
                            offsetof(CardLibraryCardInfo, model) == 34 && sizeof(CardLibraryCardInfo) == 50,
                        "CardLibraryCardInfo layout");

typedef void* CardLibraryHandle;

/* The entries in table order; each has the meaning of the card operation of
 * the same name. */
typedef struct CardLibraryFunctions {
  void* reserved; /* 0: never read or called */
  /* 1: the ATR patterns ("-" any digit, ";" between patterns); length is the
   * capacity in and the text's length out, with or without its NUL. */
  CK_RV (*getAtrList)(char* text, uint32_t* length);
  /* 2 */
  CK_RV (*initialize)
  (const DataBlob* atr, const CardLibraryReaderInfo* reader, CardLibraryCardInfo* card,
   CardLibraryHandle* handle);
  /* 3 */
  CK_RV (*finalize)(CardLibraryHandle handle);
  /* 4 */
  CK_RV (*selectAid)(CardLibraryHandle handle, const DataBlob* aid);
  /* 5 */
  CK_RV (*verifyPin)(CardLibraryHandle handle, PinRecord* pin);
  /* 6 */
  CK_RV (*changePin)(CardLibraryHandle handle, PinRecord* oldPin, PinRecord* newPin);
  /* 7 */
  CK_RV (*unlockPin)(CardLibraryHandle handle, PinRecord* puk, PinRecord* newPin);
  /* 8: data count is the capacity in, the bytes read out; tlvCount > 0
   * reads that many TLVs */
  CK_RV (*read)
  (CardLibraryHandle handle, const CardPath* path, DataBlob* data, PinRecord* pin, uint32_t tlvCount);
  /* 9 */
  CK_RV (*write)(CardLibraryHandle handle, const CardPath* path, const DataBlob* data, PinRecord* pin);
  /* 10: the output's capacity is at least the modulus length */
  CK_RV (*decrypt)
  (CardLibraryHandle handle, CK_MECHANISM_TYPE mechanism, const CardPath* key, PinRecord* pin,
   const DataBlob* in, DataBlob* out);
  /* 11: the output's capacity is the modulus length */
  CK_RV (*sign)
  (CardLibraryHandle handle, CK_MECHANISM_TYPE mechanism, const CardPath* key, PinRecord* pin,
   const DataBlob* in, DataBlob* out);
  /* 12 to 16 are optional */
  CK_RV (*seedRandom)(CardLibraryHandle handle, const DataBlob* seed);
  CK_RV (*generateRandom)(CardLibraryHandle handle, DataBlob* out);
  CK_RV (*select)(CardLibraryHandle handle, const CardPath* path);
  /* list null: count gets the number of mechanisms */
  CK_RV (*getMechanismList)(CardLibraryHandle handle, CK_MECHANISM_TYPE* list, CK_ULONG* count);
  CK_RV (*getMechanismInfo)(CardLibraryHandle handle, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
} CardLibraryFunctions;

VRN_CARD_LIBRARY_ASSERT(sizeof(CardLibraryFunctions) == 17 * sizeof(void*), "17 entries");
VRN_CARD_LIBRARY_ASSERT(offsetof(CardLibraryFunctions, sign) == 11 * sizeof(void*), "entry 11");
VRN_CARD_LIBRARY_ASSERT(offsetof(CardLibraryFunctions, getMechanismInfo) == 16 * sizeof(void*), "entry 16");

/* The one export, by this name: fills the zeroed table, 0 when it did. */
#define CARD_LIBRARY_GET_FUNCTIONS "GetFunctions"
typedef CK_RV (*CardLibraryGetFunctions)(CardLibraryFunctions* functions);

#ifdef __cplusplus
}
#endif

#endif
