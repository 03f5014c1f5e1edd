// The records that pass between the card handler, the card objects, the
// profiles and the card drivers, and the codes and bits they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"

// A byte view: the caller owns the bytes. Where an operation returns data
// into a blob, count is the capacity on entry and the bytes written after.
struct DataBlob {
  uint32_t count = 0;
  uint8_t* data = nullptr;
};

// A file on the card: the two-byte identifiers from the master file down,
// the start offset into the file (for some drivers a key reference), the
// object's size in the file (0 when unknown) and room for a path of its own,
// so that a reference outlives the directory data it was taken from.
struct CardPath {
  static constexpr size_t kOwnSize = 31;

  DataBlob path;
  uint32_t index = 0;
  uint32_t length = 0;
  uint8_t own[kOwnSize] = {};

  CardPath() = default;
  // A view of someone else's path bytes.
  CardPath(const uint8_t* bytes, size_t count, uint32_t offset = 0) : index(offset) {
    path.data = const_cast<uint8_t*>(bytes);
    path.count = static_cast<uint32_t>(count);
  }
  // A copy keeps pointing at its own store when the original did.
  CardPath(const CardPath& other) { *this = other; }
  CardPath& operator=(const CardPath& other) {
    if (this == &other) return *this;
    std::memcpy(own, other.own, sizeof own);
    index = other.index;
    length = other.length;
    path.count = other.path.count;
    path.data = other.UsesOwn() ? own : other.path.data;
    return *this;
  }

  bool UsesOwn() const { return path.data == own; }
  // Copies the bytes into the own store; false (and unchanged) when they do
  // not fit.
  bool SetOwn(const uint8_t* bytes, size_t count) {
    if (count > kOwnSize || (count > 0 && bytes == nullptr)) return false;
    if (count > 0) std::memmove(own, bytes, count);
    path.data = own;
    path.count = static_cast<uint32_t>(count);
    return true;
  }
  const uint8_t* bytes() const { return path.data; }
  size_t size() const { return path.data == nullptr ? 0 : path.count; }
  bool empty() const { return size() == 0; }
};

// The PIN bits of a PIN record and of a slot's login.
inline constexpr uint8_t kPinBitNone = 0x00;
inline constexpr uint8_t kPinBitUser1 = 0x01;
inline constexpr uint8_t kPinBitUser2 = 0x02;
inline constexpr uint8_t kPinBitUser3 = 0x04;
inline constexpr uint8_t kPinBitUser4 = 0x08;
inline constexpr uint8_t kPinBitUsers = 0x0F;
inline constexpr uint8_t kPinBitPuk = 0x40;
inline constexpr uint8_t kPinBitSo = 0x80;

inline constexpr size_t kPinMaxLength = 64;

// The PIN handed from the handler to the profile and on to the driver. The
// handler fills the bit, the length and the PIN as the application gave it;
// the profile formats it in place for the card. Wiped when it goes.
struct PinRecord {
  uint8_t pinBit = kPinBitNone;
  uint8_t local = 0;
  uint8_t reference = 0;
  uint8_t spare = 0;
  CardPath pinPath;
  uint32_t length = 0;
  uint8_t pin[kPinMaxLength] = {};

  PinRecord() = default;
  PinRecord(const PinRecord& other) = default;
  PinRecord& operator=(const PinRecord& other) = default;
  ~PinRecord() { Wipe(); }

  // The PIN bit and the PIN cut to 64 bytes; everything else zero.
  void Set(uint8_t bit, const uint8_t* bytes, size_t count) {
    Wipe();
    pinBit = bit;
    if (count > kPinMaxLength) count = kPinMaxLength;
    if (count > 0 && bytes != nullptr) std::memcpy(pin, bytes, count);
    length = static_cast<uint32_t>(count);
  }
  void Wipe() {
    WipeBytes(pin, sizeof pin);
    length = 0;
    pinBit = kPinBitNone;
    local = 0;
    reference = 0;
    spare = 0;
    pinPath = CardPath();
  }
  bool HasPin() const { return pinBit != kPinBitNone; }
};

// PinInfo flags: the low byte follows the PKCS #15 PinFlags, the rest are
// the system's own.
inline constexpr uint32_t kPinFlagCaseSensitive = 0x01;
inline constexpr uint32_t kPinFlagLocal = 0x02;
inline constexpr uint32_t kPinFlagChangeDisabled = 0x04;
inline constexpr uint32_t kPinFlagUnblockDisabled = 0x08;
inline constexpr uint32_t kPinFlagInitialized = 0x10;
inline constexpr uint32_t kPinFlagNeedsPadding = 0x20;
inline constexpr uint32_t kPinFlagUnblockingPin = 0x40;
inline constexpr uint32_t kPinFlagSoPin = 0x80;
inline constexpr uint32_t kPinFlagDigits = 0x100;
inline constexpr uint32_t kPinFlagBcd = 0x200;
inline constexpr uint32_t kPinFlagHalfNibble = 0x400;
inline constexpr uint32_t kPinFlagTransport = 0x800;
inline constexpr uint32_t kPinFlagCountLow = 0x1000;
inline constexpr uint32_t kPinFlagFinalTry = 0x2000;
inline constexpr uint32_t kPinFlagLocked = 0x4000;

// One card PIN as the profile describes it.
struct PinInfo {
  uint8_t minLength = 0;
  uint8_t maxLength = 0;  // 0: the token has no PIN login
  uint8_t storedLength = 0;
  uint8_t padChar = 0;
  uint32_t flags = 0;
  CardPath path;
  char label[64] = {};
};

// A big-endian key component of a fixed-size record.
template <size_t N>
struct KeyComponent {
  uint32_t length = 0;
  uint8_t value[N] = {};

  static constexpr size_t kCapacity = N;
  // Refuses (false, unchanged) a value longer than the record holds.
  bool Set(const void* bytes, size_t count) {
    if (count > N || (count > 0 && bytes == nullptr)) return false;
    if (count > 0) std::memcpy(value, bytes, count);
    length = static_cast<uint32_t>(count);
    return true;
  }
};

inline constexpr uint32_t kCardKeyTypeRsa = 1;
inline constexpr uint32_t kCardKeyFormPlain = 1;
inline constexpr uint32_t kCardKeyFormCrt = 2;
// What the handler copies at most into a key record.
inline constexpr size_t kCardKeyMaxLong = 513;
inline constexpr size_t kCardKeyMaxShort = 257;

// An RSA key for creation, generation and reading. Wiped when it goes.
struct CardKeyRecord {
  uint32_t leading = 0;  // 1 in records handed to ReadKey
  uint32_t keyType = 0;
  uint32_t keyForm = 0;  // 0 is taken as CRT
  uint8_t generateOnCard = 0;
  uint8_t cardKeyNumber = 0;
  uint8_t keyNumberSet = 0;
  uint32_t modulusBits = 0;
  KeyComponent<516> modulus;
  KeyComponent<516> publicExponent;
  KeyComponent<516> privateExponent;
  KeyComponent<260> prime1;
  KeyComponent<260> prime2;
  KeyComponent<260> exponent1;
  KeyComponent<260> exponent2;
  KeyComponent<260> coefficient;
  KeyComponent<516> auxiliary;

  CardKeyRecord() = default;
  CardKeyRecord(const CardKeyRecord&) = delete;
  CardKeyRecord& operator=(const CardKeyRecord&) = delete;
  ~CardKeyRecord() { WipeBytes(this, sizeof *this); }
};

// Object type codes of the profile's lists.
inline constexpr uint32_t kObjectTypeRsa = CKK_RSA;
inline constexpr uint32_t kObjectTypeX509 = CKC_X_509;
inline constexpr uint32_t kObjectTypeOpaqueData = 0x80000001;
inline constexpr uint32_t kObjectTypeExternalData = 0x80000002;
inline constexpr uint32_t kObjectTypeOidData = 0x80000003;

// One object of a profile's list. The blobs point into the profile's own
// data and stay valid until the profile's next list call.
struct ProfileObjectEntry {
  uint32_t type = 0;
  CardPath reference;  // index: start in the file or key reference; length: size
  DataBlob id;
  DataBlob label;
  DataBlob application;  // data objects only
  DataBlob objectId;     // data objects only, DER
  uint32_t access = 0;   // CKA_X_ACCESS word
  uint32_t cursor = 0;   // 0 for the first call
};

// The CKA_X_ACCESS word.
inline constexpr uint32_t kAccessPinMask = 0x000000FF;
inline constexpr uint32_t kAccessPrivate = 0x00010000;
inline constexpr uint32_t kAccessModifiable = 0x00020000;
inline constexpr uint32_t kAccessPublicFromKey = 0x00040000;
inline constexpr uint32_t kAccessTrusted = 0x00080000;
inline constexpr uint32_t kAccessSensitive = 0x00100000;
inline constexpr uint32_t kAccessExtractable = 0x00200000;
inline constexpr uint32_t kAccessAlwaysSensitive = 0x00400000;
inline constexpr uint32_t kAccessNeverExtractable = 0x00800000;
inline constexpr uint32_t kAccessLocal = 0x01000000;
inline constexpr uint32_t kAccessLogoutAfterSign = 0x02000000;
inline constexpr uint32_t kAccessDecrypt = 0x04000000;
inline constexpr uint32_t kAccessSign = 0x08000000;
inline constexpr uint32_t kAccessSignRecover = 0x10000000;
inline constexpr uint32_t kAccessUnwrap = 0x20000000;
inline constexpr uint32_t kAccessNonRepudiation = 0x80000000;
inline constexpr uint32_t kAccessUsageMask = 0x3C000000;

// The five access bytes of a file the profile creates.
inline constexpr uint8_t kFileAccessNever = 0x00;
inline constexpr uint8_t kFileAccessAlways = 0xFF;
inline constexpr uint8_t kFileAccessSo = 0x80;
inline constexpr size_t kFileAccessCount = 5;

// Card type codes: which driver built a card object.
enum CardType : uint32_t {
  kCardTypePlain = 0,  // also ePassport and Proton / Prisma EP
  kCardTypeSetCos34 = 1,
  kCardTypeSetCos43 = 2,
  kCardTypeSetCos44 = 3,
  kCardTypeSetCos50 = 4,
  kCardTypeCardOs = 5,
  kCardTypeCryptoflex = 6,
  kCardTypeEgate = 7,
  kCardTypeTbc80 = 8,
  kCardTypeGpk = 9,
  kCardTypeGemXpresso = 10,
  kCardTypeCosmopolIc = 11,
  kCardTypeLibrary = 12,
};

// Profile type codes.
enum ProfileType : uint32_t {
  kProfileTypeBase = 0,
  kProfileTypePkcs15 = 1,
  kProfileTypeIso7816 = 2,
  kProfileTypeSeis = 3,
  kProfileTypePassport = 4,
};

// APDU time-outs in milliseconds.
inline constexpr uint32_t kApduTimeout = 500;
inline constexpr uint32_t kApduTimeoutCreate = 1000;
inline constexpr uint32_t kApduTimeoutCrypto = 3000;
inline constexpr uint32_t kApduTimeoutKeyGeneration = 60000;

// The three slots of reader entry i are 3i+1 to 3i+3, one per card PIN.
inline constexpr uint8_t SlotPinBit(CK_SLOT_ID slot) { return static_cast<uint8_t>(1u << ((slot - 1) % 3)); }
// The slot's PIN-cache record and presence state.
inline constexpr size_t SlotRecordIndex(CK_SLOT_ID slot) { return static_cast<size_t>(slot % 3); }
inline constexpr size_t SlotReaderEntry(CK_SLOT_ID slot) { return static_cast<size_t>((slot - 1) / 3); }
