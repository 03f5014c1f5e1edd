/*
 * Drives CardOS-style smart cards: it selects files by path, presents PINs, reads, writes, creates
 * and deletes files, and lays out RSA keys in the card's format. The free functions at the top
 * build the bytes; the class methods add the driver's trace name and send the results, mostly
 * through Command, which turns the status word into a return code. Selection hands
 * selectedFileSize_ to CardSelect to fill, and reading, updating and "all the room" sizes depend
 * on it, so a select or create must come before them. Creation runs from SelectParent through
 * CreateWithParameters to UpdateBinary. Deletion of a tree empties each directory before deleting
 * it.
 */
#include "p11/card/drivers/card_cardos_family.h"

#include <algorithm>
#include <cstring>

#include "common/base/trace.h"
#include "p11/card/iso7816.h"
#include "p11/card/status_words.h"

namespace {

// A requested size of this value means as much as the parent can give. For a directory 0 is
// treated the same way, but for an elementary file 0 means the size of the contents.
constexpr uint32_t kAllRoom = 0xFFFFFFFF;

// Reads the last two bytes as a big-endian identifier, so 3F 00 44 01 gives 0x4401. The path must
// hold at least two bytes; nothing is checked here.
uint16_t LastFid(const CardPath& path) {
  const uint8_t* p = path.bytes();
  const size_t n = path.size();
  return static_cast<uint16_t>((p[n - 2] << 8) | p[n - 1]);
}

// Drops the last identifier by lowering the count of a copy, leaving the caller's path as it was.
// With fewer than two bytes the count would wrap, so callers check the size first.
CardPath Shortened(const CardPath& path) {
  CardPath parent(path);
  parent.path.count = path.path.count - 2;
  return parent;
}

}  // namespace

// ----- the CardOS helpers ----------------------------------------------------------------

CK_RV CardOsNormaliseNumber(bool toCard, const uint8_t* number, size_t length, uint8_t* out,
                            size_t* outLength, bool computeShift) {
  // To the card, a number becomes a shift count followed by the value moved left by that many
  // bits, so the top bit of its first byte is set: 01 00 01 becomes 07 80 00 80. From the card the
  // count is taken off and the value moved back to 01 00 01. On entry outLength is the room in
  // out, on success the bytes written.
  if (number == nullptr || length == 0 || out == nullptr || outLength == nullptr) return CKR_DEVICE_ERROR;
  if (toCard) {
    if (*outLength < length + 1) return CKR_DEVICE_ERROR;
    unsigned shift = 0;
    if (computeShift) {
      // Counts the zero bits above the first byte's highest set bit: 1F has five significant bits,
      // so the shift is 3 and the byte becomes F8. A first byte of 00 gives 8, which moves the
      // value up a whole byte: 00 80 01 is stored as 08 80 01 00. Only the first byte is looked
      // at, so a second leading zero byte stays.
      shift = 8;
      for (uint8_t top = number[0]; top != 0; top >>= 1) --shift;
    }
    // Shifted within the n bytes; bits leaving the first byte are dropped.
    for (size_t i = 0; i < length; ++i) {
      const unsigned next = i + 1 < length ? number[i + 1] : 0;
      const unsigned word = (static_cast<unsigned>(number[i]) << 8) | next;
      // Byte i + 1 of the output is written before input byte i + 1 becomes the current one, so in
      // this direction out must not be the input buffer.
      out[1 + i] = static_cast<uint8_t>((word << shift) >> 8);
    }
    out[0] = static_cast<uint8_t>(shift);
    *outLength = length + 1;
    return CKR_OK;
  }
  const unsigned shift = number[0];
  // A count above 8 cannot come from the encoder above, and the carry holds only one earlier byte,
  // so a larger shift could not be undone. At least one value byte must follow the count.
  if (shift > 8 || length < 2 || *outLength < length - 1) return CKR_DEVICE_ERROR;
  const size_t n = length - 1;
  const uint8_t* value = number + 1;
  // Left to right, each input byte read before its place is written, so
  // the output may be the input itself (the value moves one to the front).
  uint8_t carry = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t byte = value[i];
    const unsigned word = (static_cast<unsigned>(carry) << 8) | byte;
    carry = byte;
    out[i] = static_cast<uint8_t>(word >> shift);
  }
  *outLength = n;
  return CKR_OK;
}

// Turns the library's access value into the card's condition byte. A value without a case of its
// own gets F0, the same as every other unlisted one.
uint8_t CardOsMapAccessCondition(uint8_t access) {
  switch (access) {
    case kFileAccessAlways:
      return 0x00;
    case 0x01:
      return 0x10;
    case 0x02:
      return 0x20;
    case kFileAccessSo:
      return 0x40;
    default:
      return 0xF0;
  }
}

// Builds the CREATE FILE parameters as a 6F template: size, descriptor, identifier, the 85 field,
// six access conditions and, for a directory, its name. On entry length is the room in buffer, on
// success the bytes used. mapAccess translates each condition, so a card with other condition
// bytes can reuse the layout.
CK_RV CardOsFormatHeader(const char* who, uint8_t kind, uint16_t fid, uint32_t size,
                         const uint8_t access[kFileAccessCount], const uint8_t* name, size_t nameLength,
                         uint8_t (*mapAccess)(uint8_t), uint8_t* buffer, size_t* length) {
  if (buffer == nullptr || length == nullptr || *length < kCardHeaderRoom) {
    Trace("%s - We need 64 bytes for header", who);
    return CKR_DEVICE_ERROR;
  }
  // The size field has two bytes; a larger size would otherwise be cut silently and create a much
  // smaller file.
  if (size > 0xFFFF) {
    Trace("%s - File size %u does not fit", who, size);
    return CKR_DEVICE_ERROR;
  }
  // A kind that none of the tests match keeps descriptor 00 and takes the conditions of the last
  // branch below.
  uint8_t descriptor = 0x00;
  if (kind == kCardFileEf) descriptor = 0x01;
  if (kind == kCardFileDf) descriptor = 0x38;
  if (kind == kCardFileSec) descriptor = 0x09;
  if (kind == kCardFileKey) descriptor = 0x08;
  uint8_t conditions[6];
  // Despite its name this holds the "always" condition, not the byte FF; CardOsMapAccessCondition
  // turns it into 00.
  const uint8_t ff = kFileAccessAlways;
  const uint8_t never = kFileAccessNever;
  // The position in the six-byte list decides which operation a condition governs, and the kinds
  // differ in which access entry goes where. Keep the order when changing a branch.
  if (kind == kCardFileKey) {
    const uint8_t c[6] = {access[2], ff, ff, access[4], never, never};
    std::memcpy(conditions, c, 6);
  } else if (kind == kCardFileDf) {
    const uint8_t c[6] = {access[0], ff, access[4], access[3], never, never};
    std::memcpy(conditions, c, 6);
  } else {
    const uint8_t c[6] = {access[0], ff, access[1], access[4], never, never};
    std::memcpy(conditions, c, 6);
  }
  // The first two bytes are left free for the 6F tag and its length, which is known only at the
  // end.
  size_t n = 2;
  auto put = [&](std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) buffer[n++] = b;
  };
  put({0x81, 0x02, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
  put({0x82, 0x01, descriptor});
  put({0x83, 0x02, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)});
  put({0x85, 0x03, static_cast<uint8_t>(kind == kCardFileDf ? 0x03 : 0x01), 0x00, 0x00});
  put({0x86, 0x06});
  for (uint8_t c : conditions) buffer[n++] = mapAccess(c);
  if (kind == kCardFileDf && name != nullptr && nameLength > 0) {
    // With the name cut to 16 bytes the longest header is 26 + 18 = 44 bytes, so the content
    // length, 42, fits the single length byte written below. Without a name it is 24.
    const size_t cut = nameLength < 16 ? nameLength : 16;
    put({0x84, static_cast<uint8_t>(cut)});
    std::memcpy(buffer + n, name, cut);
    n += cut;
  }
  buffer[0] = 0x6F;
  buffer[1] = static_cast<uint8_t>(n - 2);
  *length = n;
  return CKR_OK;
}

// Appends tag 80, a length and the normalised number, and returns the place for the next
// component, or null on failure. A null position is passed through, so calls can be chained and
// checked once at the end. An empty number fails in the normaliser.
uint8_t* CardOsAppendKeyComponent(const char* who, const uint8_t* number, size_t length, uint8_t* position,
                                  size_t room, bool computeShift) {
  if (position == nullptr) return nullptr;
  // Three extra bytes are needed: tag, length and shift count. The check also keeps room - 2 below
  // from wrapping. The length byte covers the shift count too, so a number may have at most 254
  // bytes; one of 128 bytes gets length 81 and takes 131 bytes.
  if (length + 3 > room || length + 1 > 0xFF) {
    Trace("%s - Buffer too small", who);
    return nullptr;
  }
  size_t n = room - 2;
  if (CardOsNormaliseNumber(true, number, length, position + 2, &n, computeShift) != CKR_OK) {
    Trace("%s - Failed to format key", who);
    return nullptr;
  }
  position[0] = 0x80;
  position[1] = static_cast<uint8_t>(n);
  return position + 2 + n;
}

// ----- construction and the exchange -----------------------------------------------------

CCardOsFamily::CCardOsFamily(CReader* reader, const char* who, const char* shortWho)
    : CCard(reader), who_(who), shortWho_(shortWho) {
  readChunk_ = CardChunk(reader, 255);
  writeChunk_ = CardChunk(reader, 192);
}

// The status word is handed out even when the result is an error, so a caller can look at the
// card's own answer. It is 0 if the exchange failed before setting one. A failed exchange takes
// precedence over the mapped status.
CK_RV CCardOsFamily::Command(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc,
                             uint8_t* response, size_t* responseLength, uint16_t* sw, uint32_t timeout) {
  uint16_t status = 0;
  const CK_RV rv = SendApdu(cla_, ins, p1, p2, data, lc, response, responseLength, &status, timeout);
  if (sw != nullptr) *sw = status;
  if (rv != CKR_OK) return rv;
  return MapStatusWord(status);
}

// ----- selection ---------------------------------------------------------------------------

CardSelectForm CCardOsFamily::SelectForm() const { return CardSelectForm{.cla = cla_, .responseCla = cla_}; }

CK_RV CCardOsFamily::SelectCommand(uint8_t p1, const uint8_t* data, size_t lc) {
  return CardSelect(*this, SelectForm(), p1, 0x00, data, lc, &selectedFileSize_);
}

// CardSelectPath decides which commands the path needs and sends them through SelectCommand. The
// second callback selects the application by the name kept in aid_; its failure is only traced.
CK_RV CCardOsFamily::Select(const CardPath& path) {
  return CardSelectPath(
      path, false, [&](uint8_t p1, const uint8_t* data, size_t lc) { return SelectCommand(p1, data, lc); },
      [&] {
        if (SelectAid(nullptr, 0) != CKR_OK) Trace("%s - Failed to select application", who_);
      });
}

// A non-empty name replaces the one in aid_ and is used from then on; a null or empty one selects
// again by the name already kept.
CK_RV CCardOsFamily::SelectAid(const uint8_t* aid, size_t length) {
  if (aid != nullptr && length > 0 && aid_.Set(aid, length) != CKR_OK) return CKR_HOST_MEMORY;
  return CardSelectName(*this, cla_, aid_.GetData(), aid_.GetLength());
}

// Splits the path into the file's own identifier and its directory, and selects the directory. For
// 3F 00 50 15 44 01 fid becomes 0x4401 and 3F 00 50 15 is selected. minimum is in bytes, two for
// each identifier.
CK_RV CCardOsFamily::SelectParent(const CardPath& path, size_t minimum, uint16_t* fid) {
  if (path.size() < minimum || path.size() < 2) {
    Trace("%s - Bad file path", who_);
    return CKR_DEVICE_ERROR;
  }
  *fid = LastFid(path);
  const CardPath parent = Shortened(path);
  // A path of one identifier has no parent to select: the current directory stays, and
  // selectedFileSize_ keeps the value of the selection before.
  if (parent.empty()) return CKR_OK;
  const CK_RV rv = Select(parent);
  if (rv != CKR_OK) Trace("%s - Failed to select current directory", who_);
  return rv;
}

// ----- PINs and the security officer ------------------------------------------------------

CK_RV CCardOsFamily::PresentPinIfAny(PinRecord& pin, const char* failure) {
  // A record without a PIN counts as success, so files that need none take the same path through
  // the callers.
  if (!pin.HasPin()) return CKR_OK;
  const CK_RV rv = PresentPin(pin);
  if (rv != CKR_OK) Trace("%s - %s", who_, failure);
  return rv;
}

// Sends the two PINs back to back as the command data. Nothing in the data marks where the first
// ends, so both must already have the length the card expects.
CK_RV CCardOsFamily::PinPairCommand(uint8_t ins, uint8_t reference, const PinRecord& a, const PinRecord& b,
                                    uint16_t* sw) {
  CBuffer both;  // wiped when it goes
  if (both.Reserve(a.length + b.length) != CKR_OK || both.Set(a.pin, a.length) != CKR_OK ||
      both.Append(b.pin, b.length) != CKR_OK)
    return CKR_HOST_MEMORY;
  return Command(ins, 0x00, reference, both.GetData(), both.GetLength(), nullptr, nullptr, sw, kApduTimeout);
}

CK_RV CCardOsFamily::GetChallenge(uint8_t* out, size_t length) {
  // Always 8 bytes asked; the last piece keeps what is still wanted.
  return CardGetChallenge(out, length, 8, [&](uint8_t* piece, size_t* got) {
    *got = 8;
    return Command(kInsGetChallenge, 0x00, 0x00, nullptr, 0, piece, got, nullptr, kApduTimeout);
  });
}

CK_RV CCardOsFamily::GenerateRandom(DataBlob& out) { return GetChallenge(out.data, out.count); }

// Proves knowledge of a key: fetches 8 random bytes from the card, encrypts them in place with the
// PIN record's bytes as the DES key, and returns them with EXTERNAL AUTHENTICATE. The challenge
// sits one byte into the block, so the form with a leading 00 is the whole 9-byte block and needs
// no copy. The block is wiped on each way out.
CK_RV CCardOsFamily::AnswerChallenge(const PinRecord& pin, uint8_t p2, bool leadingZero) {
  uint8_t block[9] = {};
  uint8_t* challenge = block + 1;
  CK_RV rv = GetChallenge(challenge, 8);
  if (rv != CKR_OK) {
    Trace("%s - Failed to get random data", who_);
    WipeBytes(block, sizeof block);
    return rv;
  }
  rv = DesCrypt(challenge, 8, pin.pin, pin.length, true, false);
  if (rv != CKR_OK) {
    Trace("%s - Failed to encrypt random data", who_);
    WipeBytes(block, sizeof block);
    return rv;
  }
  rv = Command(kInsExternalAuthenticate, 0x00, p2, leadingZero ? block : challenge, leadingZero ? 9 : 8,
               nullptr, nullptr, nullptr, kApduTimeout);
  WipeBytes(block, sizeof block);
  return rv;
}

// ----- reading and writing -----------------------------------------------------------------

CK_RV CCardOsFamily::Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) {
  if (data.count > 0 && data.data == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = Select(path);
  if (rv != CKR_OK) return rv;
  rv = PresentPinIfAny(pin, "Failed to verify pin");
  if (rv != CKR_OK) return rv;
  return CardReadBytes(
      data, path.index, selectedFileSize_, tlvCount, readChunk_,
      [&](uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* bytes, size_t lc, uint8_t* out, size_t* got) {
        return Command(ins, p1, p2, bytes, lc, out, got, nullptr, kApduTimeout);
      });
}

// Writes into whatever file is selected now, with selectedFileSize_ as the limit passed on. The
// caller must have selected or just created the file.
CK_RV CCardOsFamily::UpdateBinary(uint32_t offset, const uint8_t* data, size_t length) {
  return CardUpdateBytes(
      offset, data, length, selectedFileSize_, writeChunk_,
      [&](uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* bytes, size_t lc, uint8_t* out, size_t* got) {
        return Command(ins, p1, p2, bytes, lc, out, got, nullptr, kApduTimeout);
      });
}

CK_RV CCardOsFamily::Write(const CardPath& path, const DataBlob& data, PinRecord& pin) {
  return CardWriteFile(*this, who_, path, data, pin,
                       [&](uint32_t offset, const uint8_t* bytes, size_t length) {
                         return UpdateBinary(offset, bytes, length);
                       });
}

// ----- file parameters and key bodies -----------------------------------------------------

uint8_t CCardOsFamily::MapAccessCondition(uint8_t access) { return CardOsMapAccessCondition(access); }

CK_RV CCardOsFamily::FormatHeader(uint8_t kind, uint16_t fid, uint32_t size,
                                  const uint8_t access[kFileAccessCount], const uint8_t* name,
                                  size_t nameLength, uint8_t* buffer, size_t* length) {
  return CardOsFormatHeader(who_, kind, fid, size, access, name, nameLength, &CardOsMapAccessCondition,
                            buffer, length);
}

CK_RV CCardOsFamily::NormaliseNumber(bool toCard, const uint8_t* number, size_t length, uint8_t* out,
                                     size_t* outLength, bool computeShift) {
  return CardOsNormaliseNumber(toCard, number, length, out, outLength, computeShift);
}

uint8_t* CCardOsFamily::AppendKeyComponent(const uint8_t* number, size_t length, uint8_t* position,
                                           size_t room, bool computeShift) {
  return CardOsAppendKeyComponent(who_, number, length, position, room, computeShift);
}

// Writes a two-byte length, a short header and the key's components. The last header byte is the
// component count: short form 5 with CRT parts or 2 plain, long form 6 or 4 because the public
// exponent, and for a plain key the auxiliary value, are added. Adding or removing a component
// means changing that count as well.
CK_RV CCardOsFamily::FormatKeyBody(const CardKeyRecord& key, bool longForm, uint8_t* buffer, size_t* length) {
  if (key.modulusBits < 512) {
    Trace("%s - Minimum key size is 512 bits (%d)", who_, static_cast<int>(key.modulusBits));
    return CKR_DEVICE_ERROR;
  }
  // Eight bytes cover the length prefix and the longer header, which are written without further
  // checks; the components check their own room.
  if (buffer == nullptr || length == nullptr || *length < 8) return CKR_DEVICE_ERROR;
  const bool crt = key.keyForm != kCardKeyFormPlain;
  uint8_t* end = buffer + *length;
  uint8_t* p = buffer + 2;
  if (longForm) {
    *p++ = 0x05;
    *p++ = crt ? 0x91 : 0x90;
    *p++ = static_cast<uint8_t>(key.modulusBits >> 8);
    *p++ = static_cast<uint8_t>(key.modulusBits);
    *p++ = 0x00;
    *p++ = crt ? 0x06 : 0x04;
  } else {
    *p++ = 0x02;
    *p++ = crt ? 0x81 : 0x80;
    *p++ = crt ? 0x05 : 0x02;
  }
  // After a failure p stays null and the remaining calls do nothing, so the single test after the
  // last component catches an error in any of them.
  auto add = [&](const auto& c, bool shift) {
    if (p == nullptr) return;
    p = AppendKeyComponent(c.value, c.length, p, static_cast<size_t>(end - p), shift);
  };
  // The header carries no names for the components, so the order identifies them: the second prime
  // and its exponent come before the first. prime1 and the coefficient are sent unshifted, with a
  // shift count of 00.
  if (crt) {
    add(key.prime2, true);
    add(key.prime1, false);
    add(key.coefficient, false);
    add(key.exponent2, true);
    add(key.exponent1, true);
  } else {
    add(key.modulus, true);
    add(key.privateExponent, true);
    if (longForm) add(key.auxiliary, true);
  }
  if (longForm) add(key.publicExponent, true);
  if (p == nullptr) {
    Trace("%s - Failed to format key", shortWho_);
    return CKR_DEVICE_ERROR;
  }
  const size_t n = static_cast<size_t>(p - buffer);
  // The prefix does not count itself. A short CRT body with five 64-byte parts has 3 + 5 * 67 =
  // 338 bytes after it, so the prefix is 01 52 and the total 340.
  buffer[0] = static_cast<uint8_t>((n - 2) >> 8);
  buffer[1] = static_cast<uint8_t>(n - 2);
  *length = n;
  return CKR_OK;
}

// The body is zeroed over its full size, so whatever FormatKey leaves unwritten is 00. length goes
// in as the room and comes back as FormatKey sets it.
CK_RV CCardOsFamily::FormatKeyFile(const CardKeyRecord& key, size_t size, CBuffer& body, size_t* length) {
  if (body.Reserve(size) != CKR_OK) return CKR_HOST_MEMORY;
  std::memset(body.GetData(), 0, size);
  *length = size;
  const CK_RV rv = FormatKey(key, body.GetData(), length);
  if (rv != CKR_OK) Trace("%s - Format key failed", who_);
  return rv;
}

CK_RV CCardOsFamily::SelectKeyFile(const CardPath& path, CardKeyRecord& key) {
  key.keyType = kCardKeyTypeRsa;
  const CK_RV rv = Select(path);
  if (rv != CKR_OK) Trace("%s - Key object not found", shortWho_);
  return rv;
}

// Sends the same six header bytes as the long key body, then the public exponent. For a 1024-bit
// CRT key and exponent 01 00 01 the data is 05 91 04 00 00 06 04 00 01 00 01. The exponent is
// limited to 4 bytes because the 12-byte buffer has 8 taken before it.
CK_RV CCardOsFamily::GenerateKeyCommand(const CardKeyRecord& key) {
  const size_t e = key.publicExponent.length;
  if (e == 0 || e > 4) return CKR_DEVICE_ERROR;
  const bool crt = key.keyForm != kCardKeyFormPlain;
  // The exponent goes normalised without a shift: 00, then its bytes.
  uint8_t data[12] = {0x05,
                      static_cast<uint8_t>(crt ? 0x91 : 0x90),
                      static_cast<uint8_t>(key.modulusBits >> 8),
                      static_cast<uint8_t>(key.modulusBits),
                      0x00,
                      static_cast<uint8_t>(crt ? 0x06 : 0x04),
                      static_cast<uint8_t>(e + 1),
                      0x00};
  std::memcpy(data + 8, key.publicExponent.value, e);
  return Command(kInsCardOsRsaKey, 0x03, 0x00, data, 8 + e, nullptr, nullptr, nullptr,
                 kApduTimeoutKeyGeneration);
}

// The path is not used: the key file must already be selected. Fewer than two bytes are refused,
// since length - 2 would wrap.
CK_RV CCardOsFamily::WriteKeyFile(const CardPath&, const uint8_t* body, size_t length) {
  if (body == nullptr || length < 2) return CKR_DEVICE_ERROR;
  // The length prefix lands last, so a torn write leaves no usable key.
  CK_RV rv = UpdateBinary(2, body + 2, length - 2);
  if (rv == CKR_OK) rv = UpdateBinary(0, body, 2);
  if (rv != CKR_OK) Trace("%s - Failed to write key", who_);
  return rv;
}

// ----- creating files ------------------------------------------------------------------------

CK_RV CCardOsFamily::CreateWithParameters(uint8_t kind, uint16_t fid, uint32_t size,
                                          const uint8_t access[kFileAccessCount], const uint8_t* name,
                                          size_t nameLength) {
  uint8_t header[kCardHeaderRoom];
  size_t n = sizeof header;
  CK_RV rv = FormatHeader(kind, fid, size, access, name, nameLength, header, &n);
  if (rv != CKR_OK) {
    Trace("%s - Failed to format header", who_);
  } else {
    rv = Command(kInsCreateFile, 0x00, 0x00, header, n, nullptr, nullptr, nullptr, kApduTimeoutCreate);
    // The new file is the selected one now.
    if (rv == CKR_OK) selectedFileSize_ = size;
  }
  // A dedicated file the card calls incompatible is the caller's to judge.
  if (rv != CKR_OK && !(kind == kCardFileDf && rv == CKR_X_FILE_INCOMPATIBLE))
    Trace("%s - Failed to create file header", who_);
  return rv;
}

// The condition byte travels in P2 and the identifier in the data; p1 is the caller's. With
// CardOsMapAccessCondition's mapping, access 0x01 on file 0x4401 gives P2 10 and data 44 01.
CK_RV CCardOsFamily::Lock(uint8_t p1, uint16_t fid, uint8_t access) {
  const uint8_t id[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
  const CK_RV rv =
      Command(kInsCardOsLock, p1, MapAccessCondition(access), id, 2, nullptr, nullptr, nullptr, kApduTimeout);
  if (rv != CKR_OK) Trace("%s - Failed to lock file", who_);
  return rv;
}

CK_RV CCardOsFamily::CreateDF(uint32_t size, const DataBlob& name, const uint8_t access[kFileAccessCount],
                              PinRecord&, const CardPath& path) {
  if (access == nullptr || (name.count > 0 && name.data == nullptr)) return CKR_ARGUMENTS_BAD;
  uint16_t fid = 0;
  CK_RV rv = SelectParent(path, 2, &fid);
  if (rv != CKR_OK) return rv;
  // SelectParent has just run, so selectedFileSize_ describes the parent. 128 bytes of it are held
  // back: a parent of 4096 gives a directory of 3968.
  if ((size == 0 || size == kAllRoom) && selectedFileSize_ > 128) size = selectedFileSize_ - 128;
  rv = CreateWithParameters(kCardFileDf, fid, size, access, name.data, name.count);
  // CKR_OK is returned here although the card refused the command, so success does not prove that
  // this call made the directory; selectedFileSize_ has not been changed to the new size.
  if (rv == CKR_X_FILE_INCOMPATIBLE) {
    Trace("%s - Failed to create DF, but we ignore this error", who_);
    return CKR_OK;
  }
  return rv;
}

// Creates the file and fills it, leaving it selected, and hands its identifier back for a later
// lock. The path needs two identifiers, the directory's and the file's. reserve is what stays free
// in the parent when all its room is asked for.
CK_RV CCardOsFamily::CreateElementary(uint32_t size, const DataBlob& contents,
                                      const uint8_t access[kFileAccessCount], const CardPath& path,
                                      uint32_t reserve, uint16_t* fid) {
  if (access == nullptr || (contents.count > 0 && contents.data == nullptr)) return CKR_ARGUMENTS_BAD;
  CK_RV rv = SelectParent(path, 4, fid);
  if (rv != CKR_OK) return rv;
  // Kept in 64 bits so that rounding a size near the 32-bit limit cannot wrap before the test
  // against 0xFFFF.
  uint64_t wanted = size;
  if (size == 0) wanted = contents.count;
  // "All" of a parent too small to give anything: what the contents need.
  if (size == kAllRoom) wanted = selectedFileSize_ > reserve ? selectedFileSize_ - reserve : contents.count;
  // Checked before anything is sent, so a file that cannot hold its contents is not created. With
  // kAllRoom, a parent of 1000 and a reserve of 64, the limit is 936 bytes.
  if (wanted < contents.count) {
    Trace("%s - File too small (%d bytes needed)", who_, static_cast<int>(contents.count));
    return CKR_DEVICE_ERROR;
  }
  const uint64_t rounded = CardOsRoundFileSize(wanted);
  if (rounded > 0xFFFF) {
    Trace("%s - Failed to format header", who_);
    return CKR_DEVICE_ERROR;
  }
  rv = CreateWithParameters(kCardFileEf, *fid, static_cast<uint32_t>(rounded), access, nullptr, 0);
  if (rv != CKR_OK) return rv;
  // No new select is needed: the created file is the current one, and CreateWithParameters has set
  // selectedFileSize_ to its size.
  rv = UpdateBinary(0, contents.data, contents.count);
  if (rv != CKR_OK) Trace("%s - Failed to write file content", who_);
  return rv;
}

CK_RV CCardOsFamily::CreateEF(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                              PinRecord&, const CardPath& path) {
  uint16_t fid = 0;
  const CK_RV rv = CreateElementary(size, contents, access, path, 64, &fid);
  // Testing rv first matters: CreateElementary refuses a null access, and access[1] must not be
  // read then. The lock comes after the contents are written; if writing fails, no lock is sent
  // and the new file stays on the card.
  if (rv != CKR_OK || access[1] == kFileAccessAlways) return rv;
  return Lock(0x03, fid, access[1]);
}

// ----- deleting ------------------------------------------------------------------------------

CK_RV CCardOsFamily::DeleteFile(const CardPath& path, PinRecord& pin) {
  // A PIN the card refuses ends the deletion here, whereas DeleteAllFiles below traces it and goes
  // on.
  CK_RV rv = pin.HasPin() ? PresentPin(pin) : CKR_OK;
  if (rv != CKR_OK) {
    Trace("%s - Failed to verify pin", who_);
    return rv;
  }
  rv = DeleteByPath(path);
  if (rv != CKR_OK) Trace("%s - Failed to delete file", who_);
  return rv;
}

CK_RV CCardOsFamily::DeleteAllFiles(PinRecord& pin) {
  if (pin.HasPin() && PresentPin(pin) != CKR_OK)
    Trace("%s - Failed to verify pin, will try to delete anyway", who_);
  const uint8_t mf[2] = {0x3F, 0x00};
  const CK_RV rv = DeleteTree(CardPath(mf, 2));
  if (rv != CKR_OK) Trace("%s - Failed to delete all files", who_);
  return rv;
}

// Deletes one file by selecting its parent and naming the file by its two-byte identifier.
// Single-identifier paths and files 3F 00 and 2F 01 are left alone and reported as success, so a
// tree walk passes over them.
CK_RV CCardOsFamily::DeleteByPath(const CardPath& path) {
  if (path.size() <= 2) return CKR_OK;
  const uint8_t* id = path.bytes() + path.size() - 2;
  if ((id[0] == 0x3F && id[1] == 0x00) || (id[0] == 0x2F && id[1] == 0x01)) return CKR_OK;
  CK_RV rv = Select(Shortened(path));
  if (rv != CKR_OK) {
    Trace("Failed to select");
    return rv;
  }
  rv = Command(kInsDeleteFile, 0x00, 0x00, id, 2, nullptr, nullptr, nullptr, kApduTimeoutCreate);
  if (rv != CKR_OK) Trace("Failed to delete file");
  return rv;
}

CK_RV CCardOsFamily::DeleteTree(const CardPath& path) { return DeleteTreeAt(path, 0); }

// Empties a directory but does not delete it; that is left to the caller, which does so once the
// recursion returns. Depth starts at 0 and counts the levels below the first directory.
CK_RV CCardOsFamily::DeleteTreeAt(const CardPath& path, int depth) {
  // A card that lists a directory inside itself must not recurse for ever.
  if (depth > kMaxTreeDepth) {
    Trace("%s - Directory tree too deep", who_);
    return CKR_DEVICE_ERROR;
  }
  CardPath child;
  // child needs its own bytes, with two to spare, because the loop writes each listed identifier
  // behind the directory's path.
  if (path.size() + 2 > CardPath::kOwnSize || !child.SetOwn(path.bytes(), path.size()))
    return CKR_DEVICE_MEMORY;
  const size_t base = path.size();
  CK_RV last = CKR_OK;
  // Lists the directory twice; only entries from the 01 listing are entered as directories. The
  // path is cut back and selected again each time, because deleting children in the first pass has
  // moved the selection.
  for (uint8_t p2 : {uint8_t{0x01}, uint8_t{0x00}}) {
    child.path.count = static_cast<uint32_t>(base);
    CK_RV rv = Select(child);
    if (rv != CKR_OK) {
      Trace("Failed to select");
      last = rv;
      continue;
    }
    uint16_t sw = 0;
    last = SendApdu(cla_, kInsCardOsListFiles, 0x00, p2, nullptr, 0, nullptr, nullptr, &sw, kApduTimeout);
    if (last != CKR_OK) {
      Trace("%s - Failed to list", who_);
      continue;
    }
    // A plain success without waiting data means there is nothing of this sort to delete.
    if (sw == kSwOk) continue;
    if (Sw1(sw) != 0x61) {
      Trace("%s - Bad response from list", who_);
      last = MapStatusWord(sw);
      // A status that is neither success nor 61xx brings no list, so it must count as a failure
      // even if the map calls it harmless.
      if (last == CKR_OK) last = CKR_DEVICE_ERROR;
      continue;
    }
    uint8_t ids[64];
    // SW2 tells how many bytes wait, with 0 standing for 256; the request is held to the buffer's
    // 32 identifiers. 61 06 asks for 6 bytes, three identifiers.
    size_t got = std::min<size_t>(Sw2(sw) == 0 ? 256 : Sw2(sw), sizeof ids);
    last = SendApdu(cla_, kInsGetResponse, 0x00, 0x00, nullptr, 0, ids, &got, &sw, kApduTimeout);
    if (last == CKR_OK) last = MapStatusWord(sw);
    if (last != CKR_OK) {
      Trace("%s - Failed to get response", who_);
      continue;
    }
    // Goes from the last listed identifier to the first. A child that cannot be emptied or deleted
    // does not stop the others: its result is dropped and only the traces tell of it.
    for (size_t i = got / 2; i-- > 0;) {
      child.own[base] = ids[2 * i];
      child.own[base + 1] = ids[2 * i + 1];
      child.path.count = static_cast<uint32_t>(base + 2);
      if (p2 == 0x01) (void)DeleteTreeAt(child, depth + 1);
      (void)DeleteByPath(child);
    }
  }
  return last;
}
