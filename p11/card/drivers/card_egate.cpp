/*
 * Drives an eGate card with APDUs: selecting files, presenting PINs, reading, writing, drawing
 * random bytes and running raw RSA on a key held by the card. Select walks a path and records the
 * last file's size in selectedFileSize_, which ReadSelected and UpdateBinary then use as their
 * bound, so a selection has to come before either. Read, Write and ComputeRsa share one order:
 * select, present the PIN if there is one, then act. Command sends an APDU and turns its status
 * word into a return code through the virtual MapStatusWord, which a derived driver can replace.
 */
#include "p11/card/drivers/card_egate.h"

#include <algorithm>
#include <cstring>

#include "common/base/trace.h"
#include "p11/card/card_drivers.h"
#include "p11/card/drivers/card_common.h"
#include "p11/card/drivers/card_status_maps.h"
#include "p11/card/iso7816.h"
#include "p11/card/reader.h"
#include "p11/card/status_words.h"

namespace {

// Fixed for the card's own commands, while cla_ depends on the family member being constructed.
constexpr uint8_t kClaProprietary = 0xF0;
constexpr uint8_t kInsVerifyKey = 0x2A;
constexpr uint8_t kInsLogout = 0x22;
constexpr uint8_t kLogoutAll = 0x07;
// The first of two chained INTERNAL AUTHENTICATE commands, then the last.
constexpr uint8_t kClaChained = 0x10;
constexpr uint8_t kClaLast = 0x00;

// The largest block the card computes on: a 2048-bit modulus.
constexpr size_t kMaxBlock = 256;

// In place. The card takes and returns RSA numbers least significant byte first, so 01 02 03
// becomes 03 02 01.
void Reverse(uint8_t* p, size_t n) { std::reverse(p, p + n); }

}  // namespace

// ----- construction and identification ----------------------------------------

CCardEgate::CCardEgate(CReader* reader, uint32_t type, uint8_t cla, const char* model, uint8_t readLimit,
                       uint8_t writeLimit, const char* who, const char* mechanismWho)
    : CCard(reader), cla_(cla), who_(who), mechanismWho_(mechanismWho) {
  // These members belong to CCard, so they cannot stand in the initialiser list.
  type_ = type;
  manufacturer_ = "Axalto";
  model_ = model;
  osMajor_ = 1;
  osMinor_ = 0;
  // CardChunk gets the reader as well as the card's limit, so transfers must use the stored chunk
  // sizes and not the limits passed in.
  readChunk_ = CardChunk(reader, readLimit);
  writeChunk_ = CardChunk(reader, writeLimit);
}

// The ATR is not looked at here: the family member is fixed by the delegated call, with CLA C0 and
// limits of 255 bytes a read and 192 a write.
CCardEgate::CCardEgate(CReader* reader, const uint8_t*, size_t)
    : CCardEgate(reader, kCardTypeEgate, 0xC0, "Axalto eGate", 255, 192, "Card Egate", "Card Egate") {}

std::unique_ptr<CCard> CCardEgate::Create(CReader* reader, const uint8_t* atr, size_t atrLength) {
  return std::make_unique<CCardEgate>(reader, atr, atrLength);
}

CK_RV CCardEgate::GetAtrList(char* buffer, size_t* size) {
  return CardGetAtrList(CardFamilyId::kEgate, buffer, size);
}

// The usual PKCS #11 two-call form: a null list asks for the number, and a short one fails but
// still reports it. With *count = 1 the caller gets CKR_BUFFER_TOO_SMALL and *count = 2, and the
// list is untouched.
CK_RV CCardEgate::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  constexpr CK_ULONG n = 2;
  if (list == nullptr) {
    *count = n;
    return CKR_OK;
  }
  if (*count < n) {
    Trace("Card Egate - Mechanism buffer too small");
    *count = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  list[0] = CKM_RSA_PKCS_KEY_PAIR_GEN;
  list[1] = CKM_RSA_X_509;
  *count = n;
  return CKR_OK;
}

CK_RV CCardEgate::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  if (type != CKM_RSA_X_509) {
    Trace("%s - Unsupported mechanism 0x%lx", mechanismWho_, type);
    return CKR_MECHANISM_INVALID;
  }
  // Key sizes are in bits, and the range matches the sizes GetKeyFileSize accepts.
  info->ulMinKeySize = 512;
  info->ulMaxKeySize = 2048;
  info->flags = 0x67B01;
  return CKR_OK;
}

// ----- the exchange --------------------------------------------------------------------

CK_RV CCardEgate::MapStatusWord(uint16_t sw) { return MapStatusWordWith(kCardOsStatusMap, sw); }

// A failed transfer is returned as it is; the status word is mapped only after a successful one.
// *sw is set in both cases and starts from 0, so a caller such as ComputeRsa can look at the raw
// word. ComputeRsa also needs MapStatusWord to give CKR_OK for 61xx, or it would stop before
// fetching its result.
CK_RV CCardEgate::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc,
                          uint8_t* response, size_t* responseLength, uint16_t* sw, uint32_t timeout) {
  uint16_t status = 0;
  const CK_RV rv = SendApdu(cla, ins, p1, p2, data, lc, response, responseLength, &status, timeout);
  if (sw != nullptr) *sw = status;
  if (rv != CKR_OK) return rv;
  return MapStatusWord(status);
}

CK_RV CCardEgate::SelectIdentifier(const uint8_t fid[2], bool last, bool sizeFromAnswer) {
  // Only the walk's last answer is fetched; the card answers with a header.
  const CardSelectForm form{.cla = cla_,
                            .responseCla = cla_,
                            .fetch = last ? CardFetch::kWaiting : CardFetch::kNever,
                            .fileSize = &CardHeaderFileSize};
  // A null size pointer leaves selectedFileSize_ describing the file selected before.
  return CardSelect(*this, form, 0x00, 0x00, fid, 2, sizeFromAnswer ? &selectedFileSize_ : nullptr);
}

// Sends one SELECT for each two-byte identifier: 3F 00 00 12 selects 3F00, then 0012, and only the
// second is marked last. An empty path succeeds without a command and keeps the current selection
// and size. An odd length would cut an identifier in half, so it is refused before anything is
// sent.
CK_RV CCardEgate::SelectWalk(const uint8_t* path, size_t length, bool sizeFromAnswer) {
  if (length == 0) return CKR_OK;
  if (path == nullptr || length % 2 != 0) return CKR_DEVICE_ERROR;
  for (size_t i = 0; i < length; i += 2) {
    const CK_RV rv = SelectIdentifier(path + i, i + 2 == length, sizeFromAnswer);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CCardEgate::Select(const CardPath& path) { return SelectWalk(path.bytes(), path.size(), true); }

// Because the size is not updated, selectedFileSize_ does not describe the application directory
// afterwards; call Select before reading or writing.
CK_RV CCardEgate::SelectApplication() {
  return SelectWalk(applicationPath_.GetData(), applicationPath_.GetLength(), false);
}

// Relative to the current directory, high byte first: 0x1012 goes out as 10 12. It uses the
// virtual Select, so it refreshes selectedFileSize_ and follows a derived driver's override.
CK_RV CCardEgate::SelectFid(uint16_t fid) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
  return Select(CardPath(bytes, sizeof bytes));
}

CK_RV CCardEgate::SelectAid(const uint8_t*, size_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

// Having no PIN counts as success: the command that follows is then left to the card's own access
// conditions.
CK_RV CCardEgate::PresentPinIfAny(PinRecord& pin, const char* failure) {
  if (!pin.HasPin()) return CKR_OK;
  const CK_RV rv = PresentPin(pin);
  if (rv != CKR_OK) Trace("%s - %s", who_, failure);
  return rv;
}

// ----- PINs and the security officer ------------------------------------------------

CK_RV CCardEgate::VerifyPin(PinRecord& pin) {
  if (!pin.HasPin()) return CKR_OK;
  // The officer's key goes as it is: the external-authentication key 1 of
  // the current directory.
  if (pin.pinBit == kPinBitSo)
    return Command(kClaProprietary, kInsVerifyKey, 0x00, 0x01, pin.pin, pin.length, nullptr, nullptr, nullptr,
                   kApduTimeout);
  // Other PINs go in the ISO VERIFY under the member's own class byte, with P2 naming the PIN.
  return Command(cla_, kInsVerify, 0x00, pin.reference, pin.pin, pin.length, nullptr, nullptr, nullptr,
                 kApduTimeout);
}

CK_RV CCardEgate::LogoutAll() {
  return Command(kClaProprietary, kInsLogout, kLogoutAll, 0x00, nullptr, 0, nullptr, nullptr, nullptr,
                 kApduTimeout);
}

// The values are joined with a first and no length or separator between them, so two 8-byte PINs
// give 16 data bytes. Any padding the card expects must already be in the records.
CK_RV CCardEgate::PinPairCommand(uint8_t cla, uint8_t ins, uint8_t reference, const PinRecord& a,
                                 const PinRecord& b) {
  CBuffer both;  // wiped when it goes
  if (both.Reserve(a.length + b.length) != CKR_OK || both.Set(a.pin, a.length) != CKR_OK ||
      both.Append(b.pin, b.length) != CKR_OK)
    return CKR_HOST_MEMORY;
  return Command(cla, ins, 0x00, reference, both.GetData(), both.GetLength(), nullptr, nullptr, nullptr,
                 kApduTimeout);
}

// P2 comes from the old PIN's record; the reference in newPin is not used.
CK_RV CCardEgate::ChangePin(PinRecord& oldPin, PinRecord& newPin) {
  return PinPairCommand(kClaProprietary, kInsChangeReferenceData, oldPin.reference, oldPin, newPin);
}

// P2 names the PIN being unblocked, so it comes from newPin; puk supplies only its bytes.
CK_RV CCardEgate::UnlockPin(PinRecord& puk, PinRecord& newPin) {
  return PinPairCommand(kClaProprietary, kInsResetRetryCounter, newPin.reference, puk, newPin);
}

// Each command asks for 8 bytes and the last piece is trimmed to what is still wanted: 20 bytes
// take three full answers, used as 8, 8 and 4. On failure, out may already hold the earlier
// pieces.
CK_RV CCardEgate::GetChallenge(uint8_t* out, size_t length) {
  if (length > 0 && out == nullptr) return CKR_ARGUMENTS_BAD;
  size_t done = 0;
  while (done < length) {
    uint8_t piece[8];
    // Capacity in, answer length out, so it has to be set again on each pass.
    size_t got = sizeof piece;
    CK_RV rv = Command(cla_, kInsGetChallenge, 0x00, 0x00, nullptr, 0, piece, &got, nullptr, kApduTimeout);
    // An answer without bytes would never fill the output.
    if (rv == CKR_OK && got == 0) rv = CKR_DEVICE_ERROR;
    if (rv == CKR_OK) {
      const size_t n = std::min(got, length - done);
      std::memcpy(out + done, piece, n);
      done += n;
    }
    // Wiped before the result is checked, so the failure path clears the piece too.
    WipeBytes(piece, sizeof piece);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CCardEgate::GenerateRandom(DataBlob& out) { return GetChallenge(out.data, out.count); }

// ----- reading and writing -----------------------------------------------------------

bool CCardEgate::ReadOffset(uint64_t offset, uint8_t* p1, uint8_t* p2) const {
  // P1 bit 8 would name a short file identifier.
  if (offset > 0x7FFF) return false;
  *p1 = static_cast<uint8_t>(offset >> 8);
  *p2 = static_cast<uint8_t>(offset);
  // For example, offset 0x1234 gives P1 12 and P2 34.
  return true;
}

// Reads the file selected last; of path only the index, the starting offset, is used.
// selectedFileSize_ must therefore belong to that file.
CK_RV CCardEgate::ReadSelected(const CardPath& path, DataBlob& data, uint32_t tlvCount) {
  return CardReadBinary(data, path.index, selectedFileSize_, tlvCount, readChunk_,
                        [&](uint64_t offset, uint8_t* out, size_t want, size_t* got) {
                          uint8_t p1 = 0;
                          uint8_t p2 = 0;
                          if (!ReadOffset(offset, &p1, &p2)) return CKR_DEVICE_ERROR;
                          *got = want;
                          return Command(cla_, kInsReadBinary, p1, p2, nullptr, 0, out, got, nullptr,
                                         kApduTimeout);
                        });
}

CK_RV CCardEgate::Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) {
  if (data.count > 0 && data.data == nullptr) return CKR_ARGUMENTS_BAD;
  // An empty path reads the current file.
  CK_RV rv = path.empty() ? CKR_OK : Select(path);
  if (rv != CKR_OK) return rv;
  // The PIN follows the selection because the officer's key belongs to the current directory;
  // presented earlier, it could go to another directory's key.
  rv = PresentPinIfAny(pin, "Failed to verify pin");
  if (rv != CKR_OK) return rv;
  return ReadSelected(path, data, tlvCount);
}

// Needs selectedFileSize_ to describe the target, so call it after Select or after
// CreateWithHeader, which sets the size itself.
CK_RV CCardEgate::UpdateBinary(uint32_t offset, const uint8_t* data, size_t length) {
  return CardUpdateBinary(
      offset, data, length, selectedFileSize_, writeChunk_, [&](uint64_t at, const uint8_t* bytes, size_t n) {
        // P1 bit 8 would name a short file identifier.
        if (at > 0x7FFF) return CKR_DEVICE_MEMORY;
        // The offset is split over P1 and P2: 384 goes out as 01 80.
        return Command(cla_, kInsUpdateBinary, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at), bytes,
                       n, nullptr, nullptr, nullptr, kApduTimeout);
      });
}

CK_RV CCardEgate::Write(const CardPath& path, const DataBlob& data, PinRecord& pin) {
  if (data.count > 0 && data.data == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = Select(path);
  if (rv != CKR_OK) {
    Trace("%s - Failed to select file", who_);
    return rv;
  }
  rv = PresentPinIfAny(pin, "Failed to verify pin");
  if (rv != CKR_OK) return rv;
  // path.index is the byte offset in the file where the data starts.
  rv = UpdateBinary(path.index, data.data, data.count);
  if (rv != CKR_OK) Trace("%s - Failed to write", who_);
  return rv;
}

// ----- signing and deciphering ----------------------------------------------------------

CK_RV CCardEgate::ComputeRsa(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin,
                             const DataBlob& in, DataBlob& out) {
  if ((in.count > 0 && in.data == nullptr) || (out.count > 0 && out.data == nullptr))
    return CKR_ARGUMENTS_BAD;
  // The card computes raw RSA only: any other block would be signed as it
  // stands.
  if (mechanism != CKM_RSA_X_509) {
    Trace("%s - Unsupported mechanism 0x%lx", mechanismWho_, mechanism);
    return CKR_MECHANISM_INVALID;
  }
  // The answer can be as long as the input block, so that much room is required before the card is
  // used. out.count is the capacity on entry and becomes the result's length only on success.
  if (out.count < in.count) {
    Trace("%s - Response buffer to small", who_);
    return CKR_BUFFER_TOO_SMALL;
  }
  // Never an empty block, and never more than two halves of one modulus.
  if (in.count == 0 || in.count > kMaxBlock) return CKR_DATA_LEN_RANGE;
  CK_RV rv = Select(key);
  if (rv != CKR_OK) {
    Trace("%s - Failed to select key file", who_);
    return rv;
  }
  rv = PresentPinIfAny(pin, "Failed to verify pin");
  if (rv != CKR_OK) return rv;
  uint8_t block[kMaxBlock];
  // The bytes are reversed in a copy, which leaves the caller's input as it was.
  std::memcpy(block, in.data, in.count);
  Reverse(block, in.count);
  const uint8_t k = static_cast<uint8_t>(key.index);
  uint16_t sw = 0;
  // The data length of a short APDU is one byte, at most 255, so a 256-byte block cannot go in one
  // command and is sent as two halves of 128.
  if (in.count < 256) {
    rv = Command(cla_, kInsInternalAuthenticate, 0x00, k, block, in.count, nullptr, nullptr, &sw,
                 kApduTimeoutCrypto);
  } else {
    const size_t half = in.count / 2;
    // This half only delivers data, so the ordinary timeout is enough; the last half gets the
    // longer one for the calculation.
    rv = Command(kClaChained, kInsInternalAuthenticate, 0x00, k, block, half, nullptr, nullptr, &sw,
                 kApduTimeout);
    if (rv != CKR_OK) {
      Trace("%s - Failed to send compute RSA data", who_);
      WipeBytes(block, sizeof block);
      return rv;
    }
    rv = Command(kClaLast, kInsInternalAuthenticate, 0x00, k, block + half, in.count - half, nullptr, nullptr,
                 &sw, kApduTimeoutCrypto);
  }
  WipeBytes(block, sizeof block);
  if (rv != CKR_OK) {
    Trace("%s - Failed to compute RSA", who_);
    return rv;
  }
  // 61xx says that a result is waiting for GET RESPONSE. Any other word, even a successful one,
  // leaves nothing to fetch.
  if (Sw1(sw) != 0x61) {
    Trace("%s - Bad response from compute RSA", who_);
    return CKR_FUNCTION_FAILED;
  }
  size_t got = in.count;
  rv = Command(cla_, kInsGetResponse, 0x00, 0x00, nullptr, 0, out.data, &got, nullptr, kApduTimeout);
  if (rv != CKR_OK) {
    Trace("%s - Failed to get data", who_);
    return rv;
  }
  // Back to most significant byte first, over the bytes received and not the whole output buffer.
  Reverse(out.data, got);
  out.count = static_cast<uint32_t>(got);
  return CKR_OK;
}

// Raw RSA, as in Sign: any padding is still in the output for the caller to remove.
CK_RV CCardEgate::Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin,
                          const DataBlob& in, DataBlob& out) {
  return ComputeRsa(mechanism, key, pin, in, out);
}

// The caller must supply the block already padded, since ComputeRsa adds nothing to it.
CK_RV CCardEgate::Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                       DataBlob& out) {
  return ComputeRsa(mechanism, key, pin, in, out);
}
