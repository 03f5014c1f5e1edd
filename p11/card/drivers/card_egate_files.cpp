// The eGate driver's file and key management: CREATE FILE headers, PIN
// files, the key record files 0012 and 1012, on-card key generation and
// deletion of files and trees.
#include <algorithm>
#include <cstring>

#include "common/base/trace.h"
#include "p11/card/drivers/card_common.h"
#include "p11/card/drivers/card_egate.h"
#include "p11/card/iso7816.h"
#include "p11/card/status_words.h"

namespace {

constexpr uint8_t kClaProprietary = 0xF0;
// Answers one file entry per command; DeleteTreeAt repeats it to list a directory.
constexpr uint8_t kInsDirectory = 0xA8;

constexpr size_t kHeaderLength = 16;
// In the 23 bytes, the PIN takes offsets 3 to 10 and the unblocking code 13 to 20; the others stay
// as the caller's contents give them.
constexpr size_t kSecFileLength = 23;
constexpr size_t kSecPinAt = 3;
constexpr size_t kSecPukAt = 13;
constexpr size_t kSecValueLength = 8;
constexpr uint16_t kFidMaster = 0x3F00;
constexpr uint16_t kFidAuthKey = 0x0011;
constexpr uint16_t kFidSerial = 0x0002;
constexpr uint16_t kFidDir = 0x2F01;
constexpr uint16_t kFidPrivateKeys = 0x0012;
constexpr uint16_t kFidPublicKeys = 0x1012;
// CreateSec ties these two identifiers to PIN references 1 and 2.
constexpr uint16_t kFidPin1 = 0x0000;
constexpr uint16_t kFidPin2 = 0x0100;
constexpr uint32_t kDirectoryTimeout = 100;
constexpr size_t kDirectoryEntry = 16;
// Paths of directory entries.
constexpr size_t kMaxEntryPath = 32;
constexpr size_t kMaxPublicExponent = 4;
// Key numbers count from 0, so CreateKey accepts at most 16 keys in a directory.
constexpr uint8_t kMaxKeyNumber = 15;
// Room a directory keeps when it is given the whole of its parent.
constexpr uint32_t kParentReserve = 64;

// The path must hold at least two bytes, or the pointer would fall before its start. 3F 00 00 12
// gives 0x0012.
uint16_t LastFid(const CardPath& path) {
  const uint8_t* p = path.bytes() + path.size() - 2;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Drops the last identifier, so 3F 00 10 12 becomes 3F 00, and a path of one identifier becomes
// empty. It needs at least two bytes, like LastFid.
CardPath Shortened(const CardPath& path) {
  CardPath parent(path);
  parent.path.count = path.path.count - 2;
  return parent;
}

// A big-endian value into a slot of n bytes, least significant byte first
// and zero-filled at its high end.
void PutReversed(uint8_t* slot, size_t n, const uint8_t* value, size_t length) {
  // length must not exceed n, which callers check first, and value must not overlap slot, since
  // the slot is cleared before the copy. The exponent 01 00 01 in a 4-byte slot becomes 01 00 01
  // 00.
  std::memset(slot, 0, n);
  for (size_t i = 0; i < length; ++i) slot[i] = value[length - 1 - i];
}

// A parent of 4096 bytes gives 4032. At 64 bytes or fewer the result is 0, where a plain
// subtraction would wrap round to a huge size.
uint32_t AllOf(uint32_t selected) { return selected > kParentReserve ? selected - kParentReserve : 0; }

}  // namespace

// ----- file headers -------------------------------------------------------------------

void CCardEgate::MapAccessNibble(uint8_t access, bool high, uint8_t* condition, uint8_t* keyNumber) {
  // Starting from "never" keeps an access byte without a case of its own closed. The nibbles are
  // ORed in at the end, so the caller must clear both bytes first, as FormatAccess does.
  uint8_t value = 0x0F;  // never
  uint8_t key = 0x00;
  switch (access) {
    case kFileAccessAlways:
      value = 0x00;
      break;
    case 0x01:
      value = 0x01;
      break;
    case 0x02:
      value = 0x02;
      break;
    case kFileAccessSo:
      // The officer is a key and not a PIN, so a key number goes with the condition: 1, the key
      // VerifyPin presents. In the high nibble this gives condition 40 and key byte 10.
      value = 0x04;
      key = 0x01;
      break;
    default:
      // kFileAccessNever, and PINs 3 and 4 or combinations the card's
      // conditions cannot express: closed, never open.
      break;
  }
  *condition = static_cast<uint8_t>(*condition | (high ? value << 4 : value));
  *keyNumber = static_cast<uint8_t>(*keyNumber | (high ? key << 4 : key));
}

void CCardEgate::FormatAccess(uint8_t kind, const uint8_t access[kFileAccessCount], uint8_t conditions[4],
                              uint8_t keyNumbers[3]) {
  // MapAccessNibble only ORs, so both arrays must start at zero. conditions[0] is not touched
  // again and stays 0.
  std::memset(conditions, 0, 4);
  std::memset(keyNumbers, 0, 3);
  const uint8_t ff = kFileAccessAlways;
  // A kind that is neither a directory, an EF nor a PIN file keeps these pairs and so gets a
  // header that allows nothing.
  const uint8_t never = kFileAccessNever;
  // Bytes 8, 9 and 10 of the header: two access bytes each, high then low.
  uint8_t pairs[3][2] = {{never, never}, {never, never}, {never, never}};
  // For a directory, access[0] fills both nibbles of the first pair, access[3] and access[4] share
  // the second, and the third is open to all.
  if (kind == kCardFileDf) {
    const uint8_t p[3][2] = {{access[0], access[0]}, {access[3], access[4]}, {ff, ff}};
    std::memcpy(pairs, p, sizeof pairs);
  } else if (kind == kCardFileEf || kind == kCardFileSec) {
    // With access[0] "always" and access[1] 0x01, the condition bytes come out as 00 01 01 11 and
    // the key-number bytes stay 0.
    const uint8_t p[3][2] = {{access[0], access[1]}, {access[0], access[1]}, {access[1], access[1]}};
    std::memcpy(pairs, p, sizeof pairs);
  }
  for (size_t i = 0; i < 3; ++i) {
    MapAccessNibble(pairs[i][0], true, &conditions[1 + i], &keyNumbers[i]);
    MapAccessNibble(pairs[i][1], false, &conditions[1 + i], &keyNumbers[i]);
  }
}

CK_RV CCardEgate::FormatHeader(uint8_t kind, uint16_t fid, uint32_t size,
                               const uint8_t access[kFileAccessCount], uint8_t* buffer, size_t* length) {
  // A buffer that is too small gets the needed length back in *length, so the caller can try again
  // with 16 bytes.
  if (buffer == nullptr || length == nullptr || *length < kHeaderLength) {
    Trace("Card Egate - Buffer too small");
    if (length != nullptr) *length = kHeaderLength;
    return CKR_BUFFER_TOO_SMALL;
  }
  // The header has two bytes for the size; a larger value would lose its high part and create a
  // much smaller file.
  if (size > 0xFFFF) {
    Trace("Card Egate - File size %u does not fit", size);
    return CKR_DEVICE_ERROR;
  }
  uint8_t conditions[4];
  uint8_t keys[3];
  FormatAccess(kind, access, conditions, keys);
  // Size and identifier go high byte first: a PIN file 0100 of 23 bytes starts FF FF 00 17 01 00
  // 01. The type byte 38 marks a directory, and DeleteTreeAt looks for the same value in directory
  // listings.
  const uint8_t header[kHeaderLength] = {
      0xFF,
      0xFF,
      static_cast<uint8_t>(size >> 8),
      static_cast<uint8_t>(size),
      static_cast<uint8_t>(fid >> 8),
      static_cast<uint8_t>(fid),
      static_cast<uint8_t>(kind == kCardFileDf ? 0x38 : 0x01),
      conditions[0],
      conditions[1],
      conditions[2],
      conditions[3],
      0x01,
      0x03,
      keys[0],
      keys[1],
      keys[2],
  };
  std::memcpy(buffer, header, kHeaderLength);
  *length = kHeaderLength;
  return CKR_OK;
}

// Creates the file in the current directory, so the parent must be selected first. On failure
// selectedFileSize_ keeps its old value; on success UpdateBinary can write at once without another
// Select.
CK_RV CCardEgate::CreateWithHeader(uint8_t kind, uint16_t fid, uint32_t size,
                                   const uint8_t access[kFileAccessCount], uint8_t p1) {
  uint8_t header[kHeaderLength];
  size_t length = sizeof header;
  CK_RV rv = FormatHeader(kind, fid, size, access, header, &length);
  if (rv != CKR_OK) {
    Trace("Card Egate - Failed to format header");
    return rv;
  }
  rv = Command(kClaProprietary, kInsCreateFile, p1, 0x00, header, length, nullptr, nullptr, nullptr,
               kApduTimeoutCreate);
  if (rv != CKR_OK) return rv;
  // The new file is the selected one.
  selectedFileSize_ = size;
  return CKR_OK;
}

// Leaves the card in the directory where the new file belongs. A path of one identifier sends no
// command: the current directory is the parent, and selectedFileSize_ stays as the last selection
// left it.
CK_RV CCardEgate::SelectParent(const CardPath& path, uint16_t* fid, const char* failure) {
  if (path.size() < 2) {
    Trace("Card Egate - Bad file path");
    return CKR_DEVICE_ERROR;
  }
  *fid = LastFid(path);
  const CardPath parent = Shortened(path);
  if (parent.empty()) return CKR_OK;
  const CK_RV rv = Select(parent);
  if (rv != CKR_OK) Trace("Card Egate - %s", failure);
  return rv;
}

// ----- creation ----------------------------------------------------------------------

CK_RV CCardEgate::CreateDF(uint32_t size, const DataBlob&, const uint8_t access[kFileAccessCount], PinRecord&,
                           const CardPath& path) {
  // The name and the officer's PIN are not used, so any right the card demands for creation must
  // have been obtained earlier.
  if (access == nullptr) return CKR_ARGUMENTS_BAD;
  uint16_t fid = 0;
  CK_RV rv = SelectParent(path, &fid, "Failed to select current directory");
  if (rv != CKR_OK) return rv;
  // Both values ask for all the space, worked out from the parent's size that SelectParent has
  // just fetched.
  if (size == 0 || size == 0xFFFFFFFF) size = AllOf(selectedFileSize_);
  rv = CreateWithHeader(kCardFileDf, fid, size, access, 0xFF);
  // CreateWithHeader returned before updating the size here, so selectedFileSize_ still describes
  // the parent.
  if (rv == CKR_X_FILE_INCOMPATIBLE) {
    Trace("Card Egate - Failed to create DF, but we ignore this error");
    return CKR_OK;
  }
  if (rv != CKR_OK) Trace("Card Egate - Failed to create file header");
  return rv;
}

CK_RV CCardEgate::CreateEF(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                           PinRecord&, const CardPath& path) {
  if (access == nullptr || (contents.count > 0 && contents.data == nullptr)) return CKR_ARGUMENTS_BAD;
  uint16_t fid = 0;
  CK_RV rv = SelectParent(path, &fid, "Failed to select current directory");
  if (rv != CKR_OK) return rv;
  // 64 bits wide, so that rounding up a size close to 0xFFFFFFFF cannot wrap to a small number.
  uint64_t wanted = size;
  if (size == 0) wanted = contents.count;
  if (size == 0xFFFFFFFF) wanted = AllOf(selectedFileSize_);
  // Rounded up to a multiple of 4, so 10 becomes 12. The contents are compared with the rounded
  // size, which means 12 bytes fit a file asked for with 10.
  wanted = (wanted + 3) / 4 * 4;
  if (wanted < contents.count) {
    Trace("Card Egate - File too small (%d bytes needed)", static_cast<int>(contents.count));
    return CKR_DEVICE_ERROR;
  }
  if (wanted > 0xFFFF) return CKR_DEVICE_ERROR;
  rv = CreateWithHeader(kCardFileEf, fid, static_cast<uint32_t>(wanted), access, 0x00);
  if (rv != CKR_OK) {
    Trace("Card Egate - Failed to create file header");
    return rv;
  }
  // If this write fails, the new file stays on the card; nothing here removes it.
  rv = UpdateBinary(0, contents.data, contents.count);
  if (rv != CKR_OK) Trace("Card Egate - Failed to write file content");
  return rv;
}

CK_RV CCardEgate::CreateSec(uint32_t, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                            PinRecord& so, const CardPath& path, const char* puk) {
  if (access == nullptr || (contents.count > 0 && contents.data == nullptr)) return CKR_ARGUMENTS_BAD;
  uint16_t fid = 0;
  CK_RV rv = SelectParent(path, &fid, "Failed to select current directory");
  if (rv != CKR_OK) return rv;
  // The size argument is ignored: the layout is fixed, and the PIN and unblocking code are
  // addressed by offsets inside these 23 bytes.
  if (contents.count != kSecFileLength) {
    Trace("Card Egate - Bad sec file data");
    return CKR_DEVICE_ERROR;
  }
  // The unblocking code comes from its own text, never from the officer's
  // key.
  if (puk == nullptr || puk[0] == '\0') {
    Trace("Card Egate - No unblocking code given, the PIN file is not personalised");
    return CKR_PIN_INVALID;
  }
  CBuffer filled;  // PIN and unblocking code: wiped when it goes
  if (filled.Set(contents.data, contents.count) != CKR_OK) return CKR_HOST_MEMORY;
  uint8_t* bytes = filled.GetData();
  // Text beyond 8 characters is cut, and a shorter code replaces only as many bytes as it has:
  // "1234" fills offsets 13 to 16 and leaves 17 to 20 as the caller's contents set them.
  std::memcpy(bytes + kSecPukAt, puk, std::min<size_t>(std::strlen(puk), kSecValueLength));
  rv = CreateWithHeader(kCardFileSec, fid, kSecFileLength, access, 0xFF);
  if (rv != CKR_OK) {
    Trace("Card Egate - Failed to create file header");
    return rv;
  }
  rv = UpdateBinary(0, bytes, kSecFileLength);
  if (rv != CKR_OK) {
    Trace("Card Egate - Failed to write file content");
    return rv;
  }
  // The caller goes on with the PIN just written.
  if (fid == kFidPin1) {
    // The caller's record changes identity here: it stops being the officer's and becomes the user
    // PIN of the new file. For other identifiers the bit and reference stay as they were.
    so.pinBit = kPinBitUser1;
    so.reference = 1;
  } else if (fid == kFidPin2) {
    so.pinBit = kPinBitUser2;
    so.reference = 2;
  }
  // The whole field is cleared first, so a longer previous value leaves no tail behind the 8 bytes
  // copied in.
  WipeBytes(so.pin, sizeof so.pin);
  std::memcpy(so.pin, bytes + kSecPinAt, kSecValueLength);
  so.length = kSecValueLength;
  (void)PresentPin(so);
  // The file is created and written by now, so a refusal of the new PIN does not turn this into a
  // failure.
  return CKR_OK;
}

// For 1024 bits: 5 components of 64 bytes plus 3 make 323 for the private record, and 128 plus 7
// make 135 for the public one. The three zero bytes that close a key file are not counted;
// CreateKey adds them.
CK_RV CCardEgate::GetKeyFileSize(uint32_t keyLength, uint32_t* privateSize, uint32_t* publicSize) {
  if (privateSize == nullptr || publicSize == nullptr) return CKR_ARGUMENTS_BAD;
  switch (keyLength) {
    case 512:
    case 768:
    case 1024:
    case 2048:
      // 5 half-modulus components, and modulus plus a 4-byte exponent, each
      // with a length and a key-number byte.
      *privateSize = 5 * (keyLength / 16) + 3;
      *publicSize = keyLength / 8 + 7;
      return CKR_OK;
    default:
      *privateSize = 0;
      *publicSize = 0;
      return CKR_ATTRIBUTE_VALUE_INVALID;
  }
}

CK_RV CCardEgate::FormatPrivateKey(const CardKeyRecord& key, uint8_t keyNumber, uint8_t* buffer,
                                   size_t* length) {
  if (buffer == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
  const size_t n = key.modulusBits / 8;
  const size_t half = n / 2;
  const size_t record = 5 * half + 3;
  // The two primes share the modulus evenly, so it must be a whole, even number of bytes. The
  // checks come before the first write, so a refused key leaves the buffer untouched.
  if (half == 0 || n % 2 != 0 || key.modulusBits % 8 != 0 || *length < record) return CKR_FUNCTION_FAILED;
  // This order is the record's layout: the parts have no tags, and only their position tells them
  // apart.
  const KeyComponent<260>* parts[] = {&key.prime1, &key.prime2, &key.coefficient, &key.exponent1,
                                      &key.exponent2};
  for (const KeyComponent<260>* part : parts) {
    // A part shorter than half the modulus is accepted, as PutReversed fills its high end with
    // zeros; a longer one would run into the next slot.
    if (part->length == 0 || part->length > half) return CKR_FUNCTION_FAILED;
  }
  // The record length includes these two bytes and goes high byte first, unlike the key numbers:
  // 323 is 01 43.
  buffer[0] = static_cast<uint8_t>(record >> 8);
  buffer[1] = static_cast<uint8_t>(record);
  // Stored as one more than the zero-based key number.
  buffer[2] = static_cast<uint8_t>(keyNumber + 1);
  for (size_t i = 0; i < std::size(parts); ++i)
    PutReversed(buffer + 3 + i * half, half, parts[i]->value, parts[i]->length);
  *length = record;
  return CKR_OK;
}

CK_RV CCardEgate::FormatPublicKey(const CardKeyRecord& key, uint8_t keyNumber, uint8_t* buffer,
                                  size_t* length) {
  if (buffer == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
  const size_t n = key.modulusBits / 8;
  const size_t record = n + 7;
  if (n == 0 || key.modulusBits % 8 != 0 || *length < record) return CKR_FUNCTION_FAILED;
  if (key.modulus.length == 0 || key.modulus.length > n || key.publicExponent.length > kMaxPublicExponent)
    return CKR_FUNCTION_FAILED;
  // NextRecord steps through the file by this length, so it must cover the whole record: 135, or
  // 00 87, for 1024 bits.
  buffer[0] = static_cast<uint8_t>(record >> 8);
  buffer[1] = static_cast<uint8_t>(record);
  buffer[2] = static_cast<uint8_t>(keyNumber + 1);
  PutReversed(buffer + 3, n, key.modulus.value, key.modulus.length);
  // The exponent slot is always 4 bytes, so 65537 is stored as 01 00 01 00. ReadPublicKey strips
  // the filler again.
  PutReversed(buffer + 3 + n, kMaxPublicExponent, key.publicExponent.value, key.publicExponent.length);
  *length = record;
  return CKR_OK;
}

// Picks the next free key number from the public key file, then either has the card generate the
// pair or writes both records itself. Both key files must already exist. The key's number is set
// in the caller's record even when a later step fails.
CK_RV CCardEgate::CreateKey(CardKeyRecord& key, const uint8_t access[kFileAccessCount], PinRecord& pin,
                            const CardPath& path) {
  uint32_t offset = 0;
  uint32_t number = 0;
  CK_RV rv = FindKeySlot(path, &offset, &number);
  if (rv != CKR_OK) return rv;
  key.cardKeyNumber = static_cast<uint8_t>(number);
  key.keyNumberSet = 1;
  uint32_t privateSize = 0;
  uint32_t publicSize = 0;
  rv = GetKeyFileSize(key.modulusBits, &privateSize, &publicSize);
  // path.length has to equal the private record's size exactly, for instance 323 for 1024 bits.
  // The limit is tested on number itself, because cardKeyNumber has already been cut to 8 bits.
  if (rv != CKR_OK || path.length == 0 || path.length != privateSize || number > kMaxKeyNumber) {
    Trace("Card Egate - Bad key length");
    return CKR_FUNCTION_FAILED;
  }
  // Tested before anything is written; found later by FormatPublicKey, it would leave a private
  // record without its public one.
  if (key.publicExponent.length > kMaxPublicExponent) {
    Trace("Card Egate - Bad public exponent");
    return CKR_DEVICE_ERROR;
  }
  // FindKeySlot left the public key file selected, so the card is brought back to path before the
  // key files are chosen by identifier.
  rv = Select(path);
  if (rv != CKR_OK) {
    Trace("Card Egate - Failed to select current directory");
    return rv;
  }
  if (key.generateOnCard) return GenerateKeyPair(key, access, pin, path);

  CBuffer record;  // key material: wiped when it goes
  // One buffer serves both records: for each size accepted above, the private one is the longer,
  // 163 bytes against 71 at 512 bits.
  if (record.Reserve(privateSize + 3) != CKR_OK || record.SetLength(privateSize + 3) != CKR_OK) {
    Trace("Card Egate - Out of memory");
    return CKR_HOST_MEMORY;
  }
  rv = PresentPinIfAny(pin, "Failed to verify pin");
  if (rv != CKR_OK) return rv;
  rv = SelectFid(kFidPrivateKeys);
  if (rv != CKR_OK) {
    Trace("Card Egate - Private key file not created");
    return rv;
  }
  // Clears the three bytes past the record too, which are written as the closing zeros.
  std::memset(record.GetData(), 0, record.GetLength());
  // The capacity handed over leaves out the closing bytes, so the record cannot spread into them.
  size_t length = privateSize;
  rv = FormatPrivateKey(key, key.cardKeyNumber, record.GetData(), &length);
  if (rv != CKR_OK) {
    Trace("Card Egate - Bad private key");
    return rv;
  }
  // Three zero bytes after the record close the file.
  rv = UpdateBinary(path.index, record.GetData(), length + 3);
  if (rv != CKR_OK) {
    Trace("Card Egate - Failed to write private key content");
    return rv;
  }
  // The public record goes last. FindKeySlot counts public records, so if the private write fails,
  // the next attempt gets the same key number and slot.
  rv = SelectFid(kFidPublicKeys);
  if (rv != CKR_OK) {
    Trace("Card Egate - Public key file not created");
    return rv;
  }
  // Removes the private key from the buffer and gives the shorter public record zeros behind it.
  std::memset(record.GetData(), 0, record.GetLength());
  length = std::min<size_t>(publicSize, record.GetLength() - 3);
  rv = FormatPublicKey(key, key.cardKeyNumber, record.GetData(), &length);
  if (rv != CKR_OK) {
    Trace("Card Egate - Bad public key");
    return rv;
  }
  // The new record starts on the old closing zeros and brings its own: after two 135-byte records,
  // 138 bytes are written at offset 270.
  rv = UpdateBinary(offset, record.GetData(), length + 3);
  if (rv != CKR_OK) Trace("Card Egate - Failed to write public key content");
  return rv;
}

// Works in the directory that CreateKey has made current; the access bytes and the path are not
// used. The key number must already be set in key.
CK_RV CCardEgate::GenerateKeyPair(CardKeyRecord& key, const uint8_t*, PinRecord& pin, const CardPath&) {
  if (key.publicExponent.length > kMaxPublicExponent) {
    Trace("Card Egate - Public exponent too big");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // Selecting both files shows that they exist before the long generation starts, and this order
  // leaves the private key file selected.
  CK_RV rv = SelectFid(kFidPublicKeys);
  if (rv == CKR_OK) rv = SelectFid(kFidPrivateKeys);
  if (rv != CKR_OK) {
    Trace("Card Egate - Key files not created");
    return rv;
  }
  rv = PresentPinIfAny(pin, "Failed to verify pin");
  if (rv != CKR_OK) return rv;
  uint8_t exponent[kMaxPublicExponent];
  PutReversed(exponent, sizeof exponent, key.publicExponent.value, key.publicExponent.length);
  const size_t n = key.modulusBits / 8;
  // P1 carries the key number in its low bits, so key 2 gives C2. P2 is the modulus length in
  // bytes cut to 8 bits: 80 for 1024 bits, and 00 for the 256 bytes of 2048 bits.
  rv = Command(kClaProprietary, kInsGenerateKeyPair, static_cast<uint8_t>(key.cardKeyNumber | 0xC0),
               static_cast<uint8_t>(n), exponent, sizeof exponent, nullptr, nullptr, nullptr,
               kApduTimeoutKeyGeneration);
  if (rv != CKR_OK) {
    Trace("Card Egate - Failed to generate key pair");
    return rv;
  }
  // Must come before GET RESPONSE, which puts up to n bytes straight into the key's modulus.
  if (n == 0 || n > key.modulus.kCapacity) return CKR_DEVICE_ERROR;
  size_t got = n;
  rv = Command(cla_, kInsGetResponse, 0x00, 0x00, nullptr, 0, key.modulus.value, &got, nullptr, kApduTimeout);
  if (rv != CKR_OK) {
    Trace("Card Egate - Failed to get modulus");
    return rv;
  }
  // A short modulus is no key of the size asked for.
  if (got != n) {
    Trace("Card Egate - Failed to get modulus");
    return CKR_DEVICE_ERROR;
  }
  std::reverse(key.modulus.value, key.modulus.value + n);
  // Set only now, so after a failure the length does not vouch for the bytes in the modulus
  // buffer.
  key.modulus.length = static_cast<uint32_t>(n);
  return CKR_OK;
}

// ----- the public key file --------------------------------------------------------------

bool CCardEgate::NextRecord(const uint8_t* data, size_t length, size_t* at, size_t* recordLength) {
  // Needs the length and key-number bytes, and also keeps the subtraction length - *at below from
  // wrapping.
  if (*at + 3 > length) return false;
  const size_t n = static_cast<size_t>((data[*at] << 8) | data[*at + 1]);
  // 00 00 closes the file; a record must hold its key-number byte and lie
  // within what was read.
  if (n < 3 || n > length - *at) return false;
  *recordLength = n;
  return true;
}

CK_RV CCardEgate::ReadPublicKeyFile(const CardPath& path, CBuffer& out) {
  // There must be a directory in front of the last identifier, and the whole path must fit the
  // local array.
  if (path.size() <= 2 || path.size() > kMaxEntryPath) return CKR_FUNCTION_FAILED;
  uint8_t bytes[kMaxEntryPath];
  std::memcpy(bytes, path.bytes(), path.size());
  // Swaps the last identifier for its sibling: 3F 00 00 12 becomes 3F 00 10 12.
  bytes[path.size() - 2] = static_cast<uint8_t>(kFidPublicKeys >> 8);
  bytes[path.size() - 1] = static_cast<uint8_t>(kFidPublicKeys);
  const CardPath file(bytes, path.size());
  // Selected first, so the whole file is read whatever was selected before.
  CK_RV rv = Select(file);
  if (rv != CKR_OK) return rv;
  if (out.SetLength(selectedFileSize_) != CKR_OK) return CKR_HOST_MEMORY;
  // data points into out's own memory, so the read fills out directly, and out must not be resized
  // until it is done.
  DataBlob data{static_cast<uint32_t>(out.GetLength()), out.GetData()};
  rv = ReadSelected(CardPath(), data, 0);
  if (rv != CKR_OK) return rv;
  // Cut to the bytes received, so that the record walk does not run over unread space.
  return out.SetLength(data.count);
}

CK_RV CCardEgate::FindKeySlot(const CardPath& path, uint32_t* offset, uint32_t* count) {
  if (offset == nullptr || count == nullptr) return CKR_ARGUMENTS_BAD;
  CBuffer file;
  CK_RV rv = ReadPublicKeyFile(path, file);
  if (rv != CKR_OK) return rv;
  size_t at = 0;
  size_t n = 0;
  uint32_t records = 0;
  // Two records of 135 bytes end with offset 270 and count 2; a file that starts with zeros gives
  // 0 and 0. As keys are numbered from 0, the count is also the next number.
  while (NextRecord(file.GetData(), file.GetLength(), &at, &n)) {
    at += n;
    ++records;
  }
  *offset = static_cast<uint32_t>(at);
  *count = records;
  return CKR_OK;
}

CK_RV CCardEgate::ReadPublicKey(const CardPath& path, CardKeyRecord& key) {
  // The caller chooses the record through cardKeyNumber, so the number must have been set.
  if (!key.keyNumberSet || path.size() <= 2) return CKR_FUNCTION_FAILED;
  CBuffer file;
  CK_RV rv = ReadPublicKeyFile(path, file);
  if (rv != CKR_OK) return rv;
  const uint8_t* data = file.GetData();
  size_t at = 0;
  size_t n = 0;
  while (NextRecord(data, file.GetLength(), &at, &n)) {
    const uint8_t* record = data + at;
    // Moved on before the comparison, so that the continue below cannot meet the same record
    // again.
    at += n;
    if (record[2] != static_cast<uint8_t>(key.cardKeyNumber + 1)) continue;
    // Length, key number, a modulus of at least one byte, 4 exponent bytes.
    if (n < 8 || n - 7 > key.modulus.kCapacity) return CKR_FUNCTION_FAILED;
    // The reverse of FormatPublicKey: a record of 135 bytes holds a 128-byte modulus, which makes
    // 1024 bits.
    const size_t modulus = n - 7;
    key.keyType = kCardKeyTypeRsa;
    key.keyForm = kCardKeyFormCrt;
    key.modulusBits = static_cast<uint32_t>(8 * modulus);
    PutReversed(key.modulus.value, modulus, record + 3, modulus);
    key.modulus.length = static_cast<uint32_t>(modulus);
    const uint8_t* exponent = record + 3 + modulus;
    // The filler sits at the high end, which is the end of the slot: 01 00 01 00 gives e = 3 and
    // the exponent 01 00 01.
    size_t e = kMaxPublicExponent;
    while (e > 0 && exponent[e - 1] == 0) --e;
    PutReversed(key.publicExponent.value, e, exponent, e);
    key.publicExponent.length = static_cast<uint32_t>(e);
    return CKR_OK;
  }
  return CKR_FUNCTION_FAILED;
}

CK_RV CCardEgate::ReadKey(const CardPath& path, CardKeyRecord& key) {
  const size_t n = path.size();
  // Only a path to the private key file 0012 with something before it is accepted; the data itself
  // comes from the public key file beside it.
  if (n < 3 || path.bytes()[n - 2] != 0x00 || path.bytes()[n - 1] != 0x12) return CKR_FUNCTION_FAILED;
  // Here path.index is a key number, whereas CreateKey uses it as a byte offset in the private key
  // file.
  key.cardKeyNumber = static_cast<uint8_t>(path.index);
  key.keyNumberSet = 1;
  return ReadPublicKey(path, key);
}

// ----- deletion -----------------------------------------------------------------------------

CK_RV CCardEgate::DeleteFile(const CardPath& path, PinRecord& pin) {
  // CKR_OK does not prove that the file is gone: DeleteByPath also returns it for the files it
  // keeps.
  CK_RV rv = PresentPinIfAny(pin, "Failed to verify pin");
  if (rv != CKR_OK) return rv;
  rv = DeleteByPath(path);
  if (rv != CKR_OK) Trace("Card Egate - Failed to delete file");
  return rv;
}

CK_RV CCardEgate::DeleteByPath(const CardPath& path) {
  if (path.size() < 2) return CKR_OK;
  const uint16_t fid = LastFid(path);
  // The card's own files stay; the private keys go only with everything.
  if (fid == kFidMaster || fid == kFidAuthKey || fid == kFidSerial || fid == kFidDir || fid == kFidPublicKeys)
    return CKR_OK;
  // deletingAll_ is raised by DeleteAllFiles, so deleting a single file or tree leaves the private
  // keys in place.
  if (fid == kFidPrivateKeys && !deletingAll_) return CKR_OK;
  // The delete command carries just the identifier and acts in the current directory, so the
  // parent has to be selected first.
  const CardPath parent = Shortened(path);
  CK_RV rv = parent.empty() ? CKR_OK : Select(parent);
  if (rv != CKR_OK) {
    Trace("Card Egate - Failed to select");
    return rv;
  }
  const uint8_t data[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
  rv = Command(kClaProprietary, kInsDeleteFile, 0x00, 0x00, data, sizeof data, nullptr, nullptr, nullptr,
               kApduTimeout);
  if (rv != CKR_OK) Trace("Card Egate - Failed to delete file");
  return rv;
}

CK_RV CCardEgate::DeleteTree(const CardPath& path) { return DeleteTreeAt(path, 0); }

CK_RV CCardEgate::DeleteTreeAt(const CardPath& path, int depth) {
  // The depth limit bounds the recursion, each level of which keeps its own listing on the stack.
  // Two spare bytes are needed in the path for a child's identifier.
  if (depth > kMaxTreeDepth || path.size() + 2 > kMaxEntryPath) return CKR_DEVICE_ERROR;
  CK_RV rv = Select(path);
  if (rv != CKR_OK) {
    Trace("Card Egate - Failed to delete path, not found");
    return rv;
  }
  struct Entry {
    uint16_t fid;
    bool directory;
  };
  // The listing is completed before anything is deleted, because handling a child selects other
  // directories and the card would go on listing from there.
  Entry entries[kMaxListing];
  int count = 0;
  // One answer a file of the selected directory, until the card says no.
  while (count < kMaxListing) {
    uint8_t answer[kDirectoryEntry];
    size_t got = sizeof answer;
    uint16_t sw = 0;
    // Sent without Command because a status other than 9000 is the normal end of the listing and
    // not an error to map.
    if (SendApdu(kClaProprietary, kInsDirectory, 0x00, 0x00, nullptr, 0, answer, &got, &sw,
                 kDirectoryTimeout) != CKR_OK ||
        sw != kSwOk || got < 5)
      break;
    // Bytes 2 and 3 are the identifier, and byte 4 is the type that FormatHeader writes, 38 for a
    // directory.
    entries[count++] = {static_cast<uint16_t>((answer[2] << 8) | answer[3]), answer[4] == 0x38};
  }
  uint8_t bytes[kMaxEntryPath];
  std::memcpy(bytes, path.bytes(), path.size());
  for (int i = 0; i < count; ++i) {
    // Each child overwrites the last two bytes, while the directory's own path in front of them
    // stays the same.
    bytes[path.size()] = static_cast<uint8_t>(entries[i].fid >> 8);
    bytes[path.size() + 1] = static_cast<uint8_t>(entries[i].fid);
    const CardPath child(bytes, path.size() + 2);
    // A directory naming itself or its parent would loop.
    if (entries[i].fid == LastFid(path) || entries[i].fid == kFidMaster) continue;
    (void)(entries[i].directory ? DeleteTreeAt(child, depth + 1) : DeleteByPath(child));
  }
  // The directory goes after its contents, and its result is the one returned. Failures of
  // children are dropped, so one file that stays does not stop the removal of its siblings.
  return DeleteByPath(path);
}

CK_RV CCardEgate::DeleteAllFiles(PinRecord& pin) {
  // Lets DeleteByPath remove the private key file too. It must be lowered again on each way out,
  // or later single deletions would take private keys as well.
  deletingAll_ = true;
  if (pin.HasPin() && PresentPin(pin) != CKR_OK)
    Trace("Card Egate - Failed to verify pin, will try to delete anyway");
  static const uint8_t kMaster[] = {0x3F, 0x00};
  // The master file itself stays: DeleteByPath skips it and returns CKR_OK, so the result does not
  // tell whether each file below it was removed.
  const CK_RV rv = DeleteTree(CardPath(kMaster, sizeof kMaster));
  if (rv != CKR_OK) Trace("Card Egate - Failed to delete all files");
  deletingAll_ = false;
  return rv;
}
