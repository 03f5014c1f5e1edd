// The CardOS driver (Siemens CardOS 4.0.1, 4.2.0 and 4.3.0), and what it
// shares with the drivers of related cards (SetCOS 3.4, 4.3 and 5.0 speak
// the CardOS file parameters and key bodies): the normalised numbers of key
// files, the access translation, the CREATE FILE parameters and the CardOS
// status-word rules.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/base/trace.h"
#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"
#include "p11/card/card.h"
#include "p11/card/card_types.h"
#include "p11/card/iso7816.h"
#include "p11/card/status_words.h"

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

// File kinds of FormatHeader.
inline constexpr uint8_t kCardFileEf = 1;
inline constexpr uint8_t kCardFileDf = 2;
inline constexpr uint8_t kCardFileSec = 3;
inline constexpr uint8_t kCardFileKey = 4;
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

// The CardOS status words: exact ones, then by SW1 (61 and 9F fine; 63, 69
// and 6A a wrong PIN); everything else a device error.
inline constexpr std::array<StatusWordRule, 22> kCardOsStatusTable = {{
    SwExact(0x9000, CKR_OK),
    SwExact(0x6981, CKR_X_FILE_INCOMPATIBLE),
    SwExact(0x6983, CKR_PIN_LOCKED),
    SwExact(0x6A84, CKR_DEVICE_MEMORY),
    SwExact(0x9210, CKR_DEVICE_MEMORY),
    SwExact(0x9240, CKR_DEVICE_MEMORY),
    SwExact(0x9400, CKR_DEVICE_ERROR),
    SwExact(0x9402, CKR_DEVICE_ERROR),
    SwExact(0x9404, CKR_DEVICE_ERROR),
    SwExact(0x9408, CKR_DEVICE_ERROR),
    SwExact(0x9802, CKR_DEVICE_ERROR),
    SwExact(0x9808, CKR_DEVICE_ERROR),
    SwExact(0x9810, CKR_DEVICE_ERROR),
    SwExact(0x9804, CKR_PIN_INCORRECT),
    SwExact(0x9840, CKR_PIN_LOCKED),
    SwExact(0x9850, CKR_DEVICE_MEMORY),
    SwExact(0x9880, CKR_PIN_LOCKED),
    SwFirst(0x61, CKR_OK),
    SwFirst(0x9F, CKR_OK),
    SwFirst(0x63, CKR_PIN_INCORRECT),
    SwFirst(0x69, CKR_PIN_INCORRECT),
    SwFirst(0x6A, CKR_PIN_INCORRECT),
}};

inline constexpr StatusWordMap kCardOsStatusMap{kCardOsStatusTable, CKR_DEVICE_ERROR};

// Rule tables joined at compile time: a driver's own exact words in front
// of a shared table.
template <size_t A, size_t B>
constexpr std::array<StatusWordRule, A + B> JoinStatusRules(const std::array<StatusWordRule, A>& a,
                                                            const std::array<StatusWordRule, B>& b) {
  std::array<StatusWordRule, A + B> out{};
  for (size_t i = 0; i < A; ++i) out[i] = a[i];
  for (size_t i = 0; i < B; ++i) out[A + i] = b[i];
  return out;
}

// SELECT the CardOS way: 3F00 alone with P1 00 and no data, a path from
// 3F00 without those two bytes with P1 08, a bare identifier with P1 00
// after the stored application (app(); a failure is only traced as "<who>
// - Failed to select application"), any other path with P1 08.
// command(p1, data, lc) sends the SELECT.
template <typename SelectFn, typename App>
CK_RV CardOsSelectPath(const char* who, const CardPath& path, SelectFn&& command, App&& app) {
  const uint8_t* p = path.bytes();
  const size_t n = path.size();
  if (n > 2 && p[0] == 0x3F && p[1] == 0x00) return command(uint8_t{0x08}, p + 2, n - 2);
  if (n == 2 && p[0] == 0x3F && p[1] == 0x00) return command(uint8_t{0x00}, nullptr, size_t{0});
  if (n == 2) {
    // A bare identifier lives in the application.
    if (app() != CKR_OK) Trace("%s - Failed to select application", who);
    return command(uint8_t{0x00}, p, size_t{2});
  }
  return command(uint8_t{0x08}, p, n);
}

// DeleteFile and DeleteAllFiles of the CardOS-style drivers: the PIN
// presented ("<who> - Failed to verify pin" ends DeleteFile; DeleteAllFiles
// goes on), then the driver's DeleteByPath or DeleteTree of 3F00.
template <typename Card>
CK_RV CardOsDeleteFile(const char* who, Card& card, const CardPath& path, PinRecord& pin) {
  CK_RV rv = pin.HasPin() ? card.PresentPin(pin) : CKR_OK;
  if (rv != CKR_OK) {
    Trace("%s - Failed to verify pin", who);
    return rv;
  }
  rv = card.DeleteByPath(path);
  if (rv != CKR_OK) Trace("%s - Failed to delete file", who);
  return rv;
}

template <typename Card>
CK_RV CardOsDeleteAllFiles(const char* who, Card& card, PinRecord& pin) {
  if (pin.HasPin() && card.PresentPin(pin) != CKR_OK)
    Trace("%s - Failed to verify pin, will try to delete anyway", who);
  const uint8_t mf[2] = {0x3F, 0x00};
  const CK_RV rv = card.DeleteTree(CardPath(mf, 2));
  if (rv != CKR_OK) Trace("%s - Failed to delete all files", who);
  return rv;
}

// DELETE FILE of the path's last identifier in its parent: paths of 2 bytes
// or less, 3F00 and 2F01 are never deleted. select(path) and
// remove(identifier bytes) are the driver's own.
template <typename SelectFn, typename Remove>
CK_RV CardOsDeleteByPath(const CardPath& path, SelectFn&& select, Remove&& remove) {
  if (path.size() <= 2) return CKR_OK;
  const uint8_t* id = path.bytes() + path.size() - 2;
  if ((id[0] == 0x3F && id[1] == 0x00) || (id[0] == 0x2F && id[1] == 0x01)) return CKR_OK;
  CardPath parent(path);
  parent.path.count = path.path.count - 2;
  CK_RV rv = select(parent);
  if (rv != CKR_OK) {
    Trace("Failed to select");
    return rv;
  }
  rv = remove(id);
  if (rv != CKR_OK) Trace("Failed to delete file");
  return rv;
}

// The LIST FILES walk that empties a dedicated file: dedicated files first
// (P2 01, each emptied in its turn, at most maxDepth levels down), then the
// rest (P2 00); each list comes through GET RESPONSE (at most 64 bytes) and
// is deleted from its last identifier to its first. send(ins, p2, out,
// &got, &sw) sends one command with the driver's class byte (out null: no
// answer); select(path), remove(path) and map(sw) are the driver's own. A
// failing pass is traced and the next one still runs; the result of the
// last list is returned.
template <typename Send, typename SelectFn, typename Remove, typename Map>
CK_RV CardOsDeleteTree(const char* who, const CardPath& path, int depth, int maxDepth, Send&& send,
                       SelectFn&& select, Remove&& remove, Map&& map) {
  // A card that lists a directory inside itself must not recurse for ever.
  if (depth > maxDepth) {
    Trace("%s - Directory tree too deep", who);
    return CKR_DEVICE_ERROR;
  }
  CardPath child;
  if (path.size() + 2 > CardPath::kOwnSize || !child.SetOwn(path.bytes(), path.size()))
    return CKR_DEVICE_MEMORY;
  const size_t base = path.size();
  CK_RV last = CKR_OK;
  for (uint8_t p2 : {uint8_t{0x01}, uint8_t{0x00}}) {
    child.path.count = static_cast<uint32_t>(base);
    CK_RV rv = select(child);
    if (rv != CKR_OK) {
      Trace("Failed to select");
      last = rv;
      continue;
    }
    uint16_t sw = 0;
    last = send(uint8_t{0xAA}, p2, nullptr, nullptr, &sw);
    if (last != CKR_OK) {
      Trace("%s - Failed to list", who);
      continue;
    }
    if (sw == kSwOk) continue;
    if (Sw1(sw) != 0x61) {
      Trace("%s - Bad response from list", who);
      last = map(sw);
      if (last == CKR_OK) last = CKR_DEVICE_ERROR;
      continue;
    }
    uint8_t ids[64];
    size_t got = std::min<size_t>(Sw2(sw) == 0 ? 256 : Sw2(sw), sizeof ids);
    last = send(kInsGetResponse, uint8_t{0x00}, ids, &got, &sw);
    if (last == CKR_OK) last = map(sw);
    if (last != CKR_OK) {
      Trace("%s - Failed to get response", who);
      continue;
    }
    for (size_t i = got / 2; i-- > 0;) {
      child.own[base] = ids[2 * i];
      child.own[base + 1] = ids[2 * i + 1];
      child.path.count = static_cast<uint32_t>(base + 2);
      if (p2 == 0x01) (void)CardOsDeleteTree(who, child, depth + 1, maxDepth, send, select, remove, map);
      (void)remove(child);
    }
  }
  return last;
}

class CCardSiemens : public CCard {
 public:
  // Version 4.0.1, or 4.2.0 / 4.3.0 by the ATR's fifth byte.
  CCardSiemens(CReader* reader, const uint8_t* atr, size_t atrLength);

  static std::unique_ptr<CCard> Create(CReader* reader, const uint8_t* atr, size_t atrLength);
  static CK_RV GetAtrList(char* buffer, size_t* size);

  CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
  CK_RV SelectAid(const uint8_t* aid, size_t length) override;
  CK_RV Select(const CardPath& path) override;
  CK_RV VerifyPin(PinRecord& pin) override;
  CK_RV ChangePin(PinRecord& oldPin, PinRecord& newPin) override;
  CK_RV UnlockPin(PinRecord& puk, PinRecord& newPin) override;
  CK_RV CreateDF(uint32_t size, const DataBlob& name, const uint8_t access[kFileAccessCount], PinRecord& so,
                 const CardPath& path) override;
  CK_RV CreateEF(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                 PinRecord& so, const CardPath& path) override;
  CK_RV CreateKey(CardKeyRecord& key, const uint8_t access[kFileAccessCount], PinRecord& pin,
                  const CardPath& path) override;
  CK_RV DeleteFile(const CardPath& path, PinRecord& pin) override;
  CK_RV DeleteAllFiles(PinRecord& pin) override;
  CK_RV Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) override;
  CK_RV ReadKey(const CardPath& path, CardKeyRecord& key) override;
  CK_RV Write(const CardPath& path, const DataBlob& data, PinRecord& pin) override;
  CK_RV Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                DataBlob& out) override;
  CK_RV Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
             DataBlob& out) override;
  CK_RV GenerateRandom(DataBlob& out) override;

  // Into the selected file, bounded by its size.
  virtual CK_RV UpdateBinary(uint32_t offset, const uint8_t* data, size_t length);
  // A secret-object file: CREATE FILE, its content, LOCK.
  virtual CK_RV CreateObjectFile(uint32_t size, const DataBlob& contents,
                                 const uint8_t access[kFileAccessCount], PinRecord& pin,
                                 const CardPath& path);
  virtual CK_RV DeleteByPath(const CardPath& path);
  virtual CK_RV DeleteTree(const CardPath& path);
  // *length: the buffer's capacity in, the parameters' length out.
  virtual CK_RV FormatHeader(uint8_t kind, uint16_t fid, uint32_t size,
                             const uint8_t access[kFileAccessCount], const uint8_t* name, size_t nameLength,
                             uint8_t* buffer, size_t* length);
  // *length: the buffer's capacity in, the body's length out.
  virtual CK_RV FormatKey(const CardKeyRecord& key, uint8_t* buffer, size_t* length);
  virtual uint8_t* AppendKeyComponent(const uint8_t* number, size_t length, uint8_t* position, size_t room,
                                      bool computeShift);
  virtual CK_RV NormaliseNumber(bool toCard, const uint8_t* number, size_t length, uint8_t* out,
                                size_t* outLength, bool computeShift);
  virtual uint8_t MapAccessCondition(uint8_t access);
  // The body after its length prefix, then the prefix.
  virtual CK_RV WriteKeyFile(const CardPath& path, const uint8_t* body, size_t length);
  virtual CK_RV GenerateKey(const CardPath& path, CardKeyRecord& key);
  virtual CK_RV MapStatusWord(uint16_t sw);

  uint8_t cla() const { return cla_; }
  uint8_t readChunk() const { return readChunk_; }
  uint8_t writeChunk() const { return writeChunk_; }
  const CBuffer& applicationAid() const { return aid_; }

  // A directory listing deeper than this is refused.
  static constexpr int kMaxTreeDepth = 8;
  // The largest block the security operations carry: 00 and the block fit
  // one short command.
  static constexpr size_t kMaxBlock = 254;

 protected:
  // One APDU with the driver's class byte; the status word mapped.
  CK_RV Command(uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc, uint8_t* response,
                size_t* responseLength, uint16_t* sw, uint32_t timeout);
  CK_RV SelectCommand(uint8_t p1, const uint8_t* data, size_t lc);
  CK_RV PresentPinIfAny(PinRecord& pin, const char* failure);
  // Two PIN values joined for one command, then wiped.
  CK_RV PinPairCommand(uint8_t ins, uint8_t reference, const PinRecord& a, const PinRecord& b);
  // MANAGE SECURITY ENVIRONMENT with the key reference.
  CK_RV SetEnvironment(uint8_t p1, uint8_t p2, uint8_t keyReference);
  // One PERFORM SECURITY OPERATION into out (count: capacity in, bytes
  // out); *sw its status word.
  CK_RV SecurityOperation(uint8_t p1, uint8_t p2, const uint8_t* data, size_t length, DataBlob& out,
                          uint16_t* sw);
  // The answer a 61xx left waiting ("Card Siemens - <tooSmall>" when it
  // does not fit, "Card Siemens - <failure>" when it cannot be fetched).
  CK_RV FetchResult(uint16_t sw, DataBlob& out, const char* tooSmall, const char* failure);
  // The decipher form: 00 and the block under MSE 22 01 B8, the PIN
  // presented again when pin is given.
  CK_RV DecipherForm(const CardPath& key, PinRecord* pin, const DataBlob& in, DataBlob& out, uint16_t* sw);
  // The parent of path selected (when anything is left of it); fid: the
  // last identifier.
  CK_RV SelectParent(const CardPath& path, size_t minimum, uint16_t* fid);
  // FormatHeader and CREATE FILE; the new file is the selected one.
  CK_RV CreateWithParameters(uint8_t kind, uint16_t fid, uint32_t size,
                             const uint8_t access[kFileAccessCount], const uint8_t* name, size_t nameLength);
  // LOCK of the update condition (P1 03 elementary, 02 secret-object file).
  CK_RV Lock(uint8_t p1, uint16_t fid, uint8_t access);
  // GET DATA of a key component: the length the card names (6Cxx), then
  // bits (2 bytes) and the value, bounded by the bytes received.
  CK_RV ReadKeyComponent(uint8_t component, size_t minimum, uint8_t* value, size_t capacity, size_t* length,
                         uint32_t* bits, const char* askFailure, const char* illegal);

  uint8_t cla_ = 0x00;
  uint8_t readChunk_ = 255;
  uint8_t writeChunk_ = 192;
  CBuffer aid_;
};
