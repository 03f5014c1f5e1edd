// What the card drivers share: the ISO SELECT with its GET RESPONSE and the
// selected file's size (each driver says only where its card differs from
// the ISO form), the chunked READ BINARY and UPDATE BINARY loops of the
// selected file (each driver sends its own pieces, with its class byte and
// offset encoding, through the piece function), the chunk sizes, GET
// CHALLENGE in pieces, and the answers of a driver whose one mechanism is
// raw RSA.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/base/trace.h"
#include "common/pkcs11/pkcs11_api.h"
#include "p11/card/card.h"
#include "p11/card/card_types.h"
#include "p11/card/iso7816.h"
#include "p11/card/reader.h"
#include "p11/card/status_words.h"

// The kinds of file a driver's FormatHeader writes parameters for.
inline constexpr uint8_t kCardFileEf = 1;
inline constexpr uint8_t kCardFileDf = 2;
inline constexpr uint8_t kCardFileSec = 3;
inline constexpr uint8_t kCardFileKey = 4;

// Reads from offset start of the selected file of fileSize bytes into data
// (count: capacity in, bytes read out), at most chunk bytes a piece:
// piece(offset, out, want, &got) sends one READ BINARY, got <= want.
// With a TLV count n the read ends once the first n TLVs are complete (an
// empty or erased file reads as 0 bytes); without, it reads the whole file
// up to the capacity. A piece without data ends the read early.
template <typename Piece>
CK_RV CardReadBinary(DataBlob& data, uint64_t start, uint32_t fileSize, uint32_t tlvCount, size_t chunk,
                     Piece&& piece) {
  if (data.count > 0 && data.data == nullptr) return CKR_ARGUMENTS_BAD;
  if (chunk == 0) return CKR_DEVICE_ERROR;
  const size_t capacity = data.count;
  size_t left = std::min<size_t>(capacity, fileSize);
  size_t length = 0;
  uint64_t offset = start;
  data.count = 0;
  while (left > 0) {
    const size_t want = std::min(left, chunk);
    size_t got = want;
    const CK_RV rv = piece(offset, data.data + length, want, &got);
    if (rv != CKR_OK) return rv;
    got = std::min(got, want);
    if (got == 0) break;
    offset += got;
    length += got;
    left -= std::min(got, left);
    if (tlvCount > 0) {
      const size_t tlv = CCard::GetTlvLength(data.data, length, tlvCount);
      if (tlv == 0) {
        length = 0;
        break;
      }
      if (tlv < length) {
        length = tlv;
        break;
      }
      const uint64_t fileLeft = fileSize > offset ? fileSize - offset : 0;
      left = static_cast<size_t>(std::min<uint64_t>(fileLeft, capacity - length));
    }
  }
  data.count = static_cast<uint32_t>(length);
  return CKR_OK;
}

// Writes into the selected file of fileSize bytes from offset, at most chunk
// bytes a piece: piece(offset, bytes, n). Nothing is sent when the data
// would pass the file's end (CKR_DEVICE_MEMORY); the first error ends it.
template <typename Piece>
CK_RV CardUpdateBinary(uint32_t offset, const uint8_t* data, size_t length, uint32_t fileSize, size_t chunk,
                       Piece&& piece) {
  if (length > 0 && data == nullptr) return CKR_ARGUMENTS_BAD;
  if (static_cast<uint64_t>(offset) + length > fileSize) return CKR_DEVICE_MEMORY;
  if (chunk == 0) return CKR_DEVICE_ERROR;
  size_t done = 0;
  while (done < length) {
    const size_t n = std::min(length - done, chunk);
    const CK_RV rv = piece(static_cast<uint64_t>(offset) + done, data + done, n);
    if (rv != CKR_OK) return rv;
    done += n;
  }
  return CKR_OK;
}

// The two loops with the byte offset in P1 P2, as far as 7FFF (P1 bit 8
// would name a short file identifier): command(ins, p1, p2, data, lc,
// response, responseLength) sends one APDU with the driver's class byte.
template <typename Command>
CK_RV CardReadBytes(DataBlob& data, uint64_t start, uint32_t fileSize, uint32_t tlvCount, size_t chunk,
                    Command&& command) {
  return CardReadBinary(data, start, fileSize, tlvCount, chunk,
                        [&](uint64_t offset, uint8_t* out, size_t want, size_t* got) {
                          if (offset > 0x7FFF) return CKR_DEVICE_ERROR;
                          *got = want;
                          return command(kInsReadBinary, static_cast<uint8_t>(offset >> 8),
                                         static_cast<uint8_t>(offset), nullptr, size_t{0}, out, got);
                        });
}

template <typename Command>
CK_RV CardUpdateBytes(uint32_t offset, const uint8_t* data, size_t length, uint32_t fileSize, size_t chunk,
                      Command&& command) {
  return CardUpdateBinary(offset, data, length, fileSize, chunk,
                          [&](uint64_t at, const uint8_t* bytes, size_t n) {
                            if (at > 0x7FFF) return CKR_DEVICE_MEMORY;
                            return command(kInsUpdateBinary, static_cast<uint8_t>(at >> 8),
                                           static_cast<uint8_t>(at), bytes, n, nullptr, nullptr);
                          });
}

// The reader's maximum transfer clipped to limit (the limit when the reader
// gives none), rounded down to a multiple of unit.
inline uint8_t CardChunk(const CReader* reader, uint32_t limit, uint32_t unit = 1) {
  uint32_t n =
      reader != nullptr && reader->maxTransfer() > 0 ? std::min(reader->maxTransfer(), limit) : limit;
  if (unit > 1) n -= n % unit;
  if (n == 0) n = unit > 1 ? unit : 1;
  return static_cast<uint8_t>(std::min<uint32_t>(n, 255));
}

// The mechanism list of a driver that offers one mechanism ("<who> -
// Mechanism buffer too small" when a list has no room), raw RSA for most.
inline CK_RV CardOneMechanismList(const char* who, CK_MECHANISM_TYPE mechanism, CK_MECHANISM_TYPE* list,
                                  CK_ULONG* count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  if (list != nullptr && *count < 1) {
    Trace("%s - Mechanism buffer too small", who);
    *count = 1;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (list != nullptr) list[0] = mechanism;
  *count = 1;
  return CKR_OK;
}

inline CK_RV CardRawRsaMechanismList(const char* who, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  return CardOneMechanismList(who, CKM_RSA_X_509, list, count);
}

// The information of a driver's one mechanism; any other is invalid.
inline CK_RV CardOneMechanismInfo(const char* who, CK_MECHANISM_TYPE mechanism, CK_FLAGS flags,
                                  CK_MECHANISM_TYPE type, CK_ULONG minBits, CK_ULONG maxBits,
                                  CK_MECHANISM_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  if (type != mechanism) {
    Trace("%s - Unsupported mechanism 0x%lx", who, type);
    return CKR_MECHANISM_INVALID;
  }
  info->ulMinKeySize = minBits;
  info->ulMaxKeySize = maxBits;
  info->flags = flags;
  return CKR_OK;
}

inline CK_RV CardRawRsaMechanismInfo(const char* who, CK_MECHANISM_TYPE type, CK_ULONG minBits,
                                     CK_ULONG maxBits, CK_MECHANISM_INFO* info) {
  return CardOneMechanismInfo(who, CKM_RSA_X_509, 0x67B01, type, minBits, maxBits, info);
}

// GET CHALLENGE in pieces of at most pieceSize (<= 256) bytes:
// piece(buffer, &got) sends one command with Le = got and leaves the bytes
// received in got. A piece without bytes is a device error.
template <typename Piece>
CK_RV CardGetChallenge(uint8_t* out, size_t length, size_t pieceSize, Piece&& piece) {
  if (length > 0 && out == nullptr) return CKR_ARGUMENTS_BAD;
  uint8_t buffer[256];
  pieceSize = std::min(pieceSize, sizeof buffer);
  size_t done = 0;
  while (done < length) {
    size_t got = std::min(pieceSize, length - done);
    const size_t want = got;
    const CK_RV rv = piece(buffer, &got);
    got = std::min(got, want);
    if (rv != CKR_OK || got == 0) {
      WipeBytes(buffer, sizeof buffer);
      return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
    }
    std::memcpy(out + done, buffer, got);
    done += got;
  }
  WipeBytes(buffer, sizeof buffer);
  return CKR_OK;
}

// The start of a driver's Read: the file selected and, for a record with a
// PIN bit, the PIN presented.
inline CK_RV CardSelectToRead(CCard& card, const CardPath& path, const DataBlob& data, PinRecord& pin) {
  if (data.count > 0 && data.data == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = card.Select(path);
  if (rv == CKR_OK && pin.HasPin()) rv = card.PresentPin(pin);
  return rv;
}

// A driver's Write into an existing file: Select ("<who> - Failed to
// select file"), PresentPin ("<who> - Failed to verify pin"), then
// update(offset, bytes, length) at the path's offset ("<who> - Failed to
// write").
template <typename Update>
CK_RV CardWriteFile(CCard& card, const char* who, const CardPath& path, const DataBlob& data, PinRecord& pin,
                    Update&& update) {
  if (data.count > 0 && data.data == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = card.Select(path);
  if (rv != CKR_OK) {
    Trace("%s - Failed to select file", who);
    return rv;
  }
  rv = card.PresentPin(pin);
  if (rv != CKR_OK) {
    Trace("%s - Failed to verify pin", who);
    return rv;
  }
  rv = update(path.index, data.data, data.count);
  if (rv != CKR_OK) Trace("%s - Failed to write", who);
  return rv;
}

// The GPK private-key operation (also the TBC80's), class BA: for a PIN
// that is not local and has no path of 3 bytes or more, the PIN presented
// and then the key file selected, else the PIN's file selected and the PIN
// presented ("<who> - Failed to verify pin"); BA A8 1C k with Le 4 (k 11
// for a key of PIN 2, else 01; "<who> - Failed to select private key");
// BA AC 00 00 with the block ("<who> - Failed to compute RSA"); BA C0 00 00
// with Le = the block's length into out ("<who> - Failed to get computed
// data"). command(cla, ins, p1, p2, data, lc, response, responseLength)
// sends one APDU with its status word mapped.
template <typename Command>
CK_RV CardGpkKeyOperation(CCard& card, const char* who, const CardPath& key, PinRecord& pin,
                          const DataBlob& in, DataBlob& out, Command&& command) {
  if ((in.count > 0 && in.data == nullptr) || (out.count > 0 && out.data == nullptr))
    return CKR_ARGUMENTS_BAD;
  if (out.count < in.count) {
    Trace("%s - Response buffer to small", who);
    return CKR_BUFFER_TOO_SMALL;
  }
  CK_RV rv = CKR_OK;
  if (pin.local == 0 && pin.pinPath.size() < 3) {
    rv = card.PresentPin(pin);
    if (rv == CKR_OK) rv = card.Select(key);
  } else {
    rv = card.Select(pin.pinPath);
    if (rv == CKR_OK) rv = card.PresentPin(pin);
  }
  if (rv != CKR_OK) {
    Trace("%s - Failed to verify pin", who);
    return rv;
  }
  constexpr uint8_t kClaKey = 0xBA;
  uint8_t selected[4];
  size_t got = sizeof selected;
  rv = command(kClaKey, uint8_t{0xA8}, uint8_t{0x1C},
               uint8_t{pin.pinBit == kPinBitUser2 ? uint8_t{0x11} : uint8_t{0x01}}, nullptr, size_t{0},
               selected, &got);
  if (rv != CKR_OK) {
    Trace("%s - Failed to select private key", who);
    return rv;
  }
  rv = command(kClaKey, uint8_t{0xAC}, uint8_t{0x00}, uint8_t{0x00}, in.data, size_t{in.count}, nullptr,
               nullptr);
  if (rv != CKR_OK) {
    Trace("%s - Failed to compute RSA", who);
    return rv;
  }
  got = in.count;
  rv = command(kClaKey, kInsGetResponse, uint8_t{0x00}, uint8_t{0x00}, nullptr, size_t{0}, out.data, &got);
  if (rv != CKR_OK) {
    Trace("%s - Failed to get computed data", who);
    return rv;
  }
  out.count = static_cast<uint32_t>(got);
  return CKR_OK;
}

// One APDU through SendApdu, its status word (also left in *sw) mapped by
// the driver's MapStatusWord.
template <typename Driver>
CK_RV CardMappedApdu(Driver& card, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                     size_t lc, uint8_t* response, size_t* responseLength, uint16_t* sw, uint32_t timeout) {
  uint16_t status = 0;
  const CK_RV rv = card.SendApdu(cla, ins, p1, p2, data, lc, response, responseLength, &status, timeout);
  if (sw != nullptr) *sw = status;
  if (rv != CKR_OK) return rv;
  return card.MapStatusWord(status);
}

// ----- SELECT ----------------------------------------------------------------------

// When the answer to a SELECT is fetched with GET RESPONSE. Only an answer
// without data ever is.
enum class CardFetch : uint8_t {
  kWaiting,      // SW1 61 or 9F: Le = SW2 (00 for 256)
  kWaitingOr6C,  // the same, and SW1 6C
  kAlways,       // whatever the status word, Le = CardSelectForm::fetchLength
  kNever,
};

// The size of the file a SELECT answer describes; false when it names none.
using CardFileSizeFn = bool (*)(const uint8_t* answer, size_t length, uint32_t* size);

// The file control parameters' size: the two bytes at 4 of an answer of
// more than 5 bytes (6F L 80|81 02 ss ss).
inline bool CardFcpFileSize(const uint8_t* answer, size_t length, uint32_t* size) {
  if (length <= 5) return false;
  *size = static_cast<uint32_t>((answer[4] << 8) | answer[5]);
  return true;
}

// The size of a header answer (RFU RFU ss ss identifier ...): the two bytes
// at 2 of an answer of more than 5 bytes.
inline bool CardHeaderFileSize(const uint8_t* answer, size_t length, uint32_t* size) {
  if (length <= 5) return false;
  *size = static_cast<uint32_t>((answer[2] << 8) | answer[3]);
  return true;
}

// How a card's SELECT differs from the ISO form: class byte 00 for the
// SELECT and its GET RESPONSE, an answer left waiting (61 or 9F) fetched
// before the status word is judged, the size from the file control
// parameters.
struct CardSelectForm {
  uint8_t cla = 0x00;
  uint8_t responseCla = 0x00;
  CardFetch fetch = CardFetch::kWaiting;
  uint8_t fetchLength = 0;
  // The SELECT's own status word judged before any fetch: an answer whose
  // word the driver's map refuses is never fetched.
  bool judgeFirst = false;
  // Null: the answers leave the selected file's size alone.
  CardFileSizeFn fileSize = &CardFcpFileSize;
};

constexpr bool CardSelectFetches(const CardSelectForm& form, uint16_t sw) {
  switch (form.fetch) {
    case CardFetch::kWaiting:
      return Sw1(sw) == 0x61 || Sw1(sw) == 0x9F;
    case CardFetch::kWaitingOr6C:
      return Sw1(sw) == 0x61 || Sw1(sw) == 0x9F || Sw1(sw) == 0x6C;
    case CardFetch::kAlways:
      return true;
    case CardFetch::kNever:
      break;
  }
  return false;
}

// One SELECT (A4 p1 p2 with the data, up to 256 answer bytes asked for) in
// the card's form: send(cla, ins, p1, p2, data, lc, response,
// responseLength, sw) sends one APDU and leaves its status word unjudged,
// map(sw) judges one. The status word of the last answer decides; then
// *size (when given) takes the size the answer names, if it names one.
template <typename Send, typename Map>
CK_RV CardSelectWith(const CardSelectForm& form, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc,
                     uint32_t* size, Send&& send, Map&& map) {
  uint8_t answer[256];
  size_t got = sizeof answer;
  uint16_t sw = 0;
  CK_RV rv = send(form.cla, kInsSelect, p1, p2, data, lc, answer, &got, &sw);
  if (rv != CKR_OK) return rv;
  if (form.judgeFirst) {
    rv = map(sw);
    if (rv != CKR_OK) return rv;
  }
  if (got == 0 && CardSelectFetches(form, sw)) {
    if (form.fetch == CardFetch::kAlways) {
      got = form.fetchLength;
    } else {
      got = Sw2(sw) == 0 ? sizeof answer : Sw2(sw);
    }
    rv = send(form.responseCla, kInsGetResponse, uint8_t{0x00}, uint8_t{0x00}, nullptr, size_t{0}, answer,
              &got, &sw);
    if (rv != CKR_OK) return rv;
  }
  rv = map(sw);
  if (rv != CKR_OK) return rv;
  uint32_t named = 0;
  if (size != nullptr && form.fileSize != nullptr && form.fileSize(answer, got, &named)) *size = named;
  return CKR_OK;
}

// The same through the driver's SendApdu and MapStatusWord.
template <typename Driver>
CK_RV CardSelect(Driver& card, const CardSelectForm& form, uint8_t p1, uint8_t p2, const uint8_t* data,
                 size_t lc, uint32_t* size) {
  return CardSelectWith(
      form, p1, p2, data, lc, size,
      [&](uint8_t cla, uint8_t ins, uint8_t q1, uint8_t q2, const uint8_t* bytes, size_t n, uint8_t* response,
          size_t* length, uint16_t* sw) {
        return card.SendApdu(cla, ins, q1, q2, bytes, n, response, length, sw, kApduTimeout);
      },
      [&](uint16_t sw) { return card.MapStatusWord(sw); });
}

// SELECT by name (P1 04) of an application; its answer is not fetched.
template <typename Driver>
CK_RV CardSelectName(Driver& card, uint8_t cla, const uint8_t* aid, size_t length) {
  const CardSelectForm form{.cla = cla, .fetch = CardFetch::kNever, .fileSize = nullptr};
  return CardSelect(card, form, 0x04, 0x00, aid, length, nullptr);
}

// The path forms of SELECT: a path from the master file with P1 08 and
// without its 3F00; 3F00 alone with P1 00, without data (or by its
// identifier with mfById); another bare identifier with P1 00 after app()
// has selected the application it lives in; any other path with P1 08.
// command(p1, data, lc) sends one SELECT.
template <typename SelectFn, typename App>
CK_RV CardSelectPath(const CardPath& path, bool mfById, SelectFn&& command, App&& app) {
  const uint8_t* p = path.bytes();
  const size_t n = path.size();
  const bool master = n >= 2 && p[0] == 0x3F && p[1] == 0x00;
  if (n > 2 && master) return command(uint8_t{0x08}, p + 2, n - 2);
  if (n == 2) {
    if (master && !mfById) return command(uint8_t{0x00}, nullptr, size_t{0});
    if (!master) app();
    return command(uint8_t{0x00}, p, size_t{2});
  }
  return command(uint8_t{0x08}, p, n);
}
