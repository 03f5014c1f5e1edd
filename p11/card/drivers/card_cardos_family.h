// The CardOS family: what the CardOS driver (CCardSiemens) and the SetCOS
// drivers (CCardSetec and its version classes) share. SetCOS 3.4, 4.3 and
// 5.0 speak the CardOS file parameters and key bodies, and every member
// selects by path the CardOS way, deletes files and whole trees with DELETE
// FILE and LIST FILES, locks with LOCK, asks GET CHALLENGE in pieces of 8
// and lets the officer answer a challenge; each driver brings its own
// status-word map, PIN answers, security operations and the form of its
// SELECT.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"
#include "p11/card/card.h"
#include "p11/card/card_types.h"
#include "p11/card/drivers/card_common.h"
#include "p11/card/drivers/card_status_maps.h"

// The family's own instructions: LOCK (of a file's update condition), LIST
// FILES, and the RSA key command (P1 03 generates a key; SetCOS also reads
// components with P1 01 and computes with P1 00).
inline constexpr uint8_t kInsCardOsLock = 0x76;
inline constexpr uint8_t kInsCardOsListFiles = 0xAA;
inline constexpr uint8_t kInsCardOsRsaKey = 0x8C;

// A number of n bytes goes to the card as n + 1 bytes: a shift count s, then
// the number shifted left by s bits within its n bytes. With computeShift, s
// sets the top bit (8 minus the bit length of the first byte), else s is 0.
// From the card the first byte is the shift (at most 8) and the rest is
// shifted right by it. An empty number, a shift above 8 or too small an
// output (*outLength is the capacity in, the bytes written out) give
// CKR_DEVICE_ERROR.
CK_RV CardOsNormaliseNumber(bool toCard, const uint8_t* number, size_t length, uint8_t* out,
                            size_t* outLength, bool computeShift);

// The profile's access byte as a CardOS access condition: FF always 00,
// PIN 1 10, PIN 2 20, the security officer 40, anything else never (F0).
uint8_t CardOsMapAccessCondition(uint8_t access);

// The room FormatHeader needs.
inline constexpr size_t kCardHeaderRoom = 64;

// The CardOS CREATE FILE parameters: 6F L, 81 02 size, 82 01 descriptor,
// 83 02 identifier, 85 03 x 00 00, 86 06 six access conditions, and for a
// dedicated file 84 n name (at most 16 bytes). mapAccess translates the
// access bytes (the SetCOS drivers pass their own). The buffer needs 64
// bytes ("<who> - We need 64 bytes for header"); a size above 0xFFFF does
// not fit the two size bytes. CKR_DEVICE_ERROR on both.
CK_RV CardOsFormatHeader(const char* who, uint8_t kind, uint16_t fid, uint32_t size,
                         const uint8_t access[kFileAccessCount], const uint8_t* name, size_t nameLength,
                         uint8_t (*mapAccess)(uint8_t), uint8_t* buffer, size_t* length);

// One key-file component: 80, n + 1, the normalised number. Returns the
// position after it, or null (nothing written) without a position, with
// fewer than n + 3 bytes of room ("<who> - Buffer too small") or when the
// number cannot be normalised ("<who> - Failed to format key").
uint8_t* CardOsAppendKeyComponent(const char* who, const uint8_t* number, size_t length, uint8_t* position,
                                  size_t room, bool computeShift);

// The size rounding of new elementary files: ((size + 95) rounded down to a
// multiple of 64) - 32, so 0 to 32 give 32 and 33 to 96 give 96.
constexpr uint64_t CardOsRoundFileSize(uint64_t size) { return ((size + 95) / 64) * 64 - 32; }

class CCardOsFamily : public CCard {
 public:
  // SELECT the CardOS way: 3F00 alone with P1 00 and no data, a path from
  // 3F00 without those two bytes with P1 08, a bare identifier with P1 00
  // after the stored application (a failure of that is only traced), any
  // other path with P1 08.
  CK_RV Select(const CardPath& path) override;
  // The application by name; without one, the stored one again.
  CK_RV SelectAid(const uint8_t* aid, size_t length) override;
  // The file selected, the PIN presented for a record with a PIN bit, the
  // file read from the path's offset.
  CK_RV Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) override;
  CK_RV Write(const CardPath& path, const DataBlob& data, PinRecord& pin) override;
  // "All" (0 or FFFFFFFF) is the room of the parent less 128 bytes; a file
  // the card calls incompatible is taken as there.
  CK_RV CreateDF(uint32_t size, const DataBlob& name, const uint8_t access[kFileAccessCount], PinRecord& so,
                 const CardPath& path) override;
  // CreateElementary, then LOCK of an update condition other than always.
  CK_RV CreateEF(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                 PinRecord& so, const CardPath& path) override;
  // The PIN presented (a failure ends it), then DeleteByPath.
  CK_RV DeleteFile(const CardPath& path, PinRecord& pin) override;
  // The PIN presented (a failure is only traced), then DeleteTree of 3F00.
  CK_RV DeleteAllFiles(PinRecord& pin) override;
  CK_RV GenerateRandom(DataBlob& out) override;

  // Into the selected file, bounded by its size.
  virtual CK_RV UpdateBinary(uint32_t offset, const uint8_t* data, size_t length);
  // DELETE FILE of the path's last identifier in its parent: paths of 2
  // bytes or less, 3F00 and 2F01 are never deleted.
  virtual CK_RV DeleteByPath(const CardPath& path);
  // The LIST FILES walk that empties a dedicated file: dedicated files
  // first (P2 01, each emptied in its turn, at most kMaxTreeDepth levels
  // down), then the rest (P2 00); each list comes through GET RESPONSE (at
  // most 64 bytes) and is deleted from its last identifier to its first. A
  // failing pass is traced and the next one still runs; the result of the
  // last list is returned.
  virtual CK_RV DeleteTree(const CardPath& path);
  // GET CHALLENGE in pieces of 8 bytes.
  virtual CK_RV GetChallenge(uint8_t* out, size_t length);
  // *length: the buffer's capacity in, the parameters' length out.
  virtual CK_RV FormatHeader(uint8_t kind, uint16_t fid, uint32_t size,
                             const uint8_t access[kFileAccessCount], const uint8_t* name, size_t nameLength,
                             uint8_t* buffer, size_t* length);
  virtual uint8_t* AppendKeyComponent(const uint8_t* number, size_t length, uint8_t* position, size_t room,
                                      bool computeShift);
  virtual CK_RV NormaliseNumber(bool toCard, const uint8_t* number, size_t length, uint8_t* out,
                                size_t* outLength, bool computeShift);
  virtual uint8_t MapAccessCondition(uint8_t access);
  // *length: the buffer's capacity in, the body's length out.
  virtual CK_RV FormatKey(const CardKeyRecord& key, uint8_t* buffer, size_t* length) = 0;
  // The body after its length prefix, then the prefix.
  virtual CK_RV WriteKeyFile(const CardPath& path, const uint8_t* body, size_t length);
  virtual CK_RV MapStatusWord(uint16_t sw) = 0;

  uint8_t cla() const { return cla_; }
  uint8_t readChunk() const { return readChunk_; }
  uint8_t writeChunk() const { return writeChunk_; }
  const CBuffer& applicationAid() const { return aid_; }

  // A directory listing deeper than this is refused.
  static constexpr int kMaxTreeDepth = 8;

 protected:
  // who and shortWho: the two names of the driver's traces ("Card Siemens",
  // "CardSiemens"). Chunks of at most 255 bytes read, 192 written.
  CCardOsFamily(CReader* reader, const char* who, const char* shortWho);

  // One APDU with the driver's class byte; the status word mapped.
  CK_RV Command(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc, uint8_t* response,
                size_t* responseLength, uint16_t* sw, uint32_t timeout);
  // How the driver's SELECT differs from the ISO form (the driver's class
  // byte for both commands).
  virtual CardSelectForm SelectForm() const;
  CK_RV SelectCommand(uint8_t p1, const uint8_t* data, size_t lc);
  // PresentPin for a record with a PIN bit ("<who> - <failure>").
  CK_RV PresentPinIfAny(PinRecord& pin, const char* failure);
  // Two PIN values joined for one command (P1 00, P2 reference), then
  // wiped; *sw (when given) its status word.
  CK_RV PinPairCommand(uint8_t ins, uint8_t reference, const PinRecord& a, const PinRecord& b,
                       uint16_t* sw = nullptr);
  // The officer's PIN is a DES key: it encrypts an 8-byte challenge for
  // EXTERNAL AUTHENTICATE 00 p2, after a 00 byte when leadingZero, and
  // never goes to the card.
  CK_RV AnswerChallenge(const PinRecord& pin, uint8_t p2, bool leadingZero);
  // The parent of path selected (when anything is left of it); fid: the
  // last identifier. Paths shorter than minimum are refused.
  CK_RV SelectParent(const CardPath& path, size_t minimum, uint16_t* fid);
  // FormatHeader and CREATE FILE; the new file is the selected one, so its
  // content is written against its own size, not its parent's.
  CK_RV CreateWithParameters(uint8_t kind, uint16_t fid, uint32_t size,
                             const uint8_t access[kFileAccessCount], const uint8_t* name, size_t nameLength);
  // The CardOS key body into buffer (*length: capacity in, the body's
  // length out): its length, the key's header (the long form with the
  // modulus bits, or the short one of SetCOS 3.4 and 5.0), the components
  // (CRT: q, p, u, dq, dp; else n, d, and in the long form the auxiliary
  // number), in the long form the public exponent. Keys under 512 bits and
  // bodies that do not fit are refused.
  CK_RV FormatKeyBody(const CardKeyRecord& key, bool longForm, uint8_t* buffer, size_t* length);
  // FormatKey into body (wiped when it goes) of size bytes, zeroed first;
  // *length the body's length.
  CK_RV FormatKeyFile(const CardKeyRecord& key, size_t size, CBuffer& body, size_t* length);
  // The key file selected to read the key's public part.
  CK_RV SelectKeyFile(const CardPath& path, CardKeyRecord& key);
  // GENERATE KEY (8C 03 00) into the selected key file: the key's header,
  // and its public exponent of 1 to 4 bytes after a zero shift.
  CK_RV GenerateKeyCommand(const CardKeyRecord& key);
  // CREATE FILE of an elementary file and its content: the size rounded to
  // the card's units, for "all" (FFFFFFFF) the room left in the parent less
  // reserve.
  CK_RV CreateElementary(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                         const CardPath& path, uint32_t reserve, uint16_t* fid);
  // LOCK of the update condition (P1 03 elementary, 02 secret-object file).
  CK_RV Lock(uint8_t p1, uint16_t fid, uint8_t access);

  uint8_t cla_ = 0x00;
  uint8_t readChunk_ = 255;
  uint8_t writeChunk_ = 192;
  CBuffer aid_;
  const char* who_;
  const char* shortWho_;

 private:
  CK_RV DeleteTreeAt(const CardPath& path, int depth);
};
