/*
 * Drives the card through short commands, leaving the loops over paths, files and chunks to shared
 * helpers that call back into this class. Each selection records the file's size in
 * selectedFileSize_, which Read and UpdateBinary use as their bound, so a file must be selected
 * before either transfers data. The try counters in tries_ are filled on demand by GetPinTriesLeft
 * and dropped again by VerifyPin and UnlockPin. A private-key operation selects the key, presents
 * the PIN, sends the block and then fetches the result with a separate command; signing and
 * deciphering share that path.
 */
#include "p11/card/drivers/card_snd.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/base/trace.h"
#include "p11/card/drivers/card_common.h"
#include "p11/card/drivers/card_status_maps.h"
#include "p11/card/iso7816.h"
#include "p11/card/reader.h"
#include "p11/card/status_words.h"

namespace {

constexpr uint8_t kClaIso = 0x00;
constexpr uint8_t kClaCard = 0x80;  // CHANGE, UNBLOCK, compute, challenge
constexpr uint8_t kInsUnblock = 0x22;
constexpr uint8_t kInsCompute = 0xDA;

constexpr size_t kAnswer = 256;
// A 2048-bit block, one byte more than a short command can carry, which is why Decrypt sends it in
// two parts.
constexpr size_t kLongestBlock = 256;
// Can't be mistaken for a real count, since 63Cx reports 15 at most.
constexpr uint8_t kUnknown = 0xFF;
constexpr uint8_t kDefaultTries = 3;
// Where the card's directory holds the two identifiers, and where the
// built-in one takes them.
constexpr size_t kIdLength = 20;
// The second identifier sits at 121 in the card's 164 bytes but at 116 in the 159 that replace
// them; the first is at 30 in both.
constexpr size_t kCardId1 = 30;
constexpr size_t kCardId2 = 121;
constexpr size_t kId1 = 30;
constexpr size_t kId2 = 116;

// The TBC80 map with a locked 63C0 in front.
constexpr auto kSndStatusTable =
    JoinStatusRules(std::array<StatusWordRule, 1>{{SwExact(0x63C0, CKR_PIN_LOCKED)}}, kTbc80StatusTable);
constexpr StatusWordMap kSndStatusMap{kSndStatusTable, CKR_DEVICE_ERROR};

// The size comes only from file parameters that start 80 02.
bool TaggedFileSize(const uint8_t* answer, size_t length, uint32_t* size) {
  // The length test covers the read of answer[5]. 80 02 01 00 gives 256; with other contents *size
  // is left untouched.
  if (length <= 5 || answer[2] != 0x80 || answer[3] != 0x02) return false;
  *size = static_cast<uint32_t>((answer[4] << 8) | answer[5]);
  return true;
}

}  // namespace

// Read works on a copy and puts the card's identifiers into it. A change to the layout has to keep
// kId1, kId2 and kDirectorySize in step.
const uint8_t CCardSND::kDirectory[kDirectorySize] = {
    0x30, 0x46, 0x30, 0x16, 0x0C, 0x0D, 0x6B, 0x65, 0x79, 0x20, 0x61, 0x75, 0x74, 0x20, 0x2B, 0x20,
    0x65, 0x6E, 0x63, 0x03, 0x02, 0x07, 0x80, 0x04, 0x01, 0x01, 0x30, 0x1E, 0x04, 0x14, 0x11, 0x11,
    0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
    0x11, 0x11, 0x03, 0x02, 0x02, 0x74, 0x03, 0x02, 0x03, 0xB8, 0xA1, 0x0C, 0x30, 0x0A, 0x30, 0x04,
    0x04, 0x02, 0x4B, 0x01, 0x02, 0x02, 0x04, 0x00, 0x30, 0x55, 0x30, 0x24, 0x0C, 0x08, 0x6B, 0x65,
    0x79, 0x20, 0x73, 0x69, 0x67, 0x6E, 0x03, 0x02, 0x07, 0x80, 0x02, 0x01, 0x01, 0x30, 0x11, 0x30,
    0x0F, 0x03, 0x02, 0x05, 0x20, 0xA2, 0x09, 0x04, 0x01, 0x02, 0x04, 0x01, 0x04, 0x04, 0x01, 0x05,
    0x30, 0x1F, 0x04, 0x14, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
    0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x03, 0x03, 0x06, 0x00, 0x40, 0x03, 0x02, 0x03,
    0xB8, 0xA1, 0x0C, 0x30, 0x0A, 0x30, 0x04, 0x04, 0x02, 0x4B, 0x02, 0x02, 0x02, 0x04, 0x00,
};

CCardSND::CCardSND(CReader* reader) : CCard(reader) {
  type_ = kCardTypeCosmopolIc;
  manufacturer_ = "Oberthur";
  model_ = "CosmopolIC";
  osMajor_ = 2;
  osMinor_ = 40;  // 2.4.0
  readChunk_ = CardChunk(reader, 252, 4);
  writeChunk_ = CardChunk(reader, 192, 4);
}

std::unique_ptr<CCard> CCardSND::Create(CReader* reader, const uint8_t*, size_t) {
  // The ATR is ignored: each card is given the same version.
  return std::make_unique<CCardSND>(reader);
}

CK_RV CCardSND::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  return CardRawRsaMechanismList("CardSND", list, count);
}

CK_RV CCardSND::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  return CardRawRsaMechanismInfo("CardSND", type, 1024, 2048, info);
}

CK_RV CCardSND::MapStatusWord(uint16_t sw) { return MapStatusWordWith(kSndStatusMap, sw); }

CK_RV CCardSND::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc,
                        uint8_t* response, size_t* responseLength, uint16_t* sw) {
  return CardMappedApdu(*this, cla, ins, p1, p2, data, lc, response, responseLength, sw, kApduTimeout);
}

// ----- selection ----------------------------------------------------------------------

CK_RV CCardSND::SelectAid(const uint8_t* aid, size_t length) {
  // A length of 0 keeps the stored identifier and selects it again, which is how Select returns to
  // the application. Any other length replaces the stored one first.
  if (length > 0 && aid == nullptr) return CKR_ARGUMENTS_BAD;
  if (length > 0 && aid_.Set(aid, length) != CKR_OK) return CKR_HOST_MEMORY;
  return CardSelectName(*this, kClaIso, aid_.GetData(), aid_.GetLength());
}

CK_RV CCardSND::SelectCommand(uint8_t p1, const uint8_t* data, size_t lc) {
  // Cleared first, so that a selection that fails or names no size can't leave the previous file's
  // size as the bound for reads and writes.
  selectedFileSize_ = 0;
  // Nothing the map refuses is fetched (9Fxx but 9F00).
  const CardSelectForm form{.judgeFirst = true, .fileSize = &TaggedFileSize};
  return CardSelect(*this, form, p1, 0x00, data, lc, &selectedFileSize_);
}

CK_RV CCardSND::Select(const CardPath& path) {
  // The result of selecting the application again is dropped, so a failure there does not by
  // itself end the path selection.
  return CardSelectPath(
      path, false, [&](uint8_t p1, const uint8_t* data, size_t lc) { return SelectCommand(p1, data, lc); },
      [&] { (void)SelectAid(nullptr, 0); });
}

// ----- PINs -----------------------------------------------------------------------------

void CCardSND::SetPinTriesLeft(const PinRecord& pin, uint8_t count) {
  // References 1 to 3 map to slots 0 to 2; a count for another reference is silently discarded.
  if (pin.reference >= 1 && pin.reference <= 3) tries_[pin.reference - 1] = count;
}

uint32_t CCardSND::GetPinTriesLeft(const PinRecord& pin) {
  // A reference without a slot gets the default, and the card is not asked.
  if (pin.reference < 1 || pin.reference > 3) return kDefaultTries;
  uint8_t& cached = tries_[pin.reference - 1];
  if (cached != kUnknown) return cached;
  uint16_t sw = 0;
  // A VERIFY without data asks for the counter and does not use up a try.
  const CK_RV rv = Command(kClaIso, kInsVerify, 0x00, pin.reference, nullptr, 0, nullptr, nullptr, &sw);
  uint8_t count = kDefaultTries;
  // 63C2 means two tries are left. Other answers keep the default of 3, unless the PIN turns out
  // to be blocked; whichever count results is cached, so the card is not asked again until the
  // slot is dropped.
  if (Sw1(sw) == 0x63 && (Sw2(sw) & 0xF0) == 0xC0) count = Sw2(sw) & 0x0F;
  // A blocked PIN has no tries left, whatever the card calls it.
  if (rv == CKR_PIN_LOCKED) count = 0;
  SetPinTriesLeft(pin, count);
  return count;
}

CK_RV CCardSND::VerifyPin(PinRecord& pin) {
  // Nothing is sent without a PIN, so the cached count stays valid.
  if (!pin.HasPin()) return CKR_OK;
  const CK_RV rv =
      Command(kClaIso, kInsVerify, 0x00, pin.reference, pin.pin, pin.length, nullptr, nullptr, nullptr);
  // The PIN itself stays with its record: nothing of it is kept here.
  SetPinTriesLeft(pin, kUnknown);
  // Success and failure can both move the card's counter, so the cached one was dropped in either
  // case and the next question goes to the card.
  return rv;
}

CK_RV CCardSND::Join(const PinRecord& first, const PinRecord& second, CBuffer& both) {
  // Room for both is reserved first, so that appending the second need not move the first. The two
  // stand back to back with no separator: 4 and 6 digits make 10 bytes.
  if (both.Reserve(first.length + second.length) != CKR_OK || both.Set(first.pin, first.length) != CKR_OK ||
      both.Append(second.pin, second.length) != CKR_OK)
    return CKR_HOST_MEMORY;
  return CKR_OK;
}

CK_RV CCardSND::ChangePin(PinRecord& oldPin, PinRecord& newPin) {
  // A refused old PIN ends the change before the new one is sent. The command below carries the
  // old PIN again, in front of the new.
  CK_RV rv = PresentPin(oldPin);
  if (rv != CKR_OK) return rv;
  CBuffer both;
  rv = Join(oldPin, newPin, both);
  if (rv != CKR_OK) return rv;
  return Command(kClaCard, kInsChangeReferenceData, 0x00, oldPin.reference, both.GetData(), both.GetLength(),
                 nullptr, nullptr, nullptr);
}

CK_RV CCardSND::UnlockPin(PinRecord& puk, PinRecord& newPin) {
  CBuffer both;
  CK_RV rv = Join(puk, newPin, both);
  if (rv != CKR_OK) return rv;
  uint16_t sw = 0;
  // SendApdu rather than Command, because two status words below get a meaning of their own before
  // the map is asked.
  rv = SendApdu(kClaCard, kInsUnblock, 0x00, newPin.reference, both.GetData(), both.GetLength(), nullptr,
                nullptr, &sw, kApduTimeout);
  // Dropped even when the exchange failed, since the card may have reset the counter already. The
  // slot is the new PIN's, not the PUK's.
  SetPinTriesLeft(newPin, kUnknown);
  if (rv != CKR_OK) return rv;
  if (sw == 0x6A80) return CKR_PIN_INVALID;
  if (sw == 0x6985) return CKR_FUNCTION_FAILED;
  return MapStatusWord(sw);
}

CK_RV CCardSND::GetChallenge(uint8_t* out, size_t length) {
  return CardGetChallenge(out, length, 256, [&](uint8_t* piece, size_t* got) {
    return Command(kClaCard, kInsGetChallenge, 0x00, 0x00, nullptr, 0, piece, got, nullptr);
  });
}

// ----- reading and writing -----------------------------------------------------------

CK_RV CCardSND::Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) {
  // This selection also sets selectedFileSize_, which bounds the read that follows.
  CK_RV rv = CardSelectToRead(*this, path, data, pin);
  if (rv != CKR_OK) return rv;
  rv = CardReadBinary(data, path.index, selectedFileSize_, tlvCount, readChunk_,
                      [&](uint64_t offset, uint8_t* out, size_t want, size_t* got) {
                        // P1 bit 8 would name a short file identifier.
                        if (offset > 0x7FFF) return CKR_DEVICE_ERROR;
                        *got = want;
                        // The offset is split over P1 and P2: 0x0123 goes out as 01 and 23.
                        return Command(kClaIso, kInsReadBinary, static_cast<uint8_t>(offset >> 8),
                                       static_cast<uint8_t>(offset), nullptr, 0, out, got, nullptr);
                      });
  if (rv != CKR_OK) return rv;
  const uint8_t* p = path.bytes();
  // Only a complete 164-byte read is replaced. A partial one passes through as the card gave it,
  // because the identifiers could not be relied on to be there.
  if (path.size() == 2 && p[0] == 0x44 && p[1] == 0x01 && data.count == kCardDirectorySize) {
    uint8_t directory[kDirectorySize];
    std::memcpy(directory, kDirectory, sizeof directory);
    // Both identifiers are lifted out before data is overwritten: the second one's source, bytes
    // 121 to 140, lies inside the 159 bytes copied back. The 164 bytes already read leave room for
    // those.
    std::memcpy(directory + kId1, data.data + kCardId1, kIdLength);
    std::memcpy(directory + kId2, data.data + kCardId2, kIdLength);
    std::memcpy(data.data, directory, sizeof directory);
    data.count = kDirectorySize;
  }
  return CKR_OK;
}

// Reading a key back is not supported; the record is left as it was.
CK_RV CCardSND::ReadKey(const CardPath&, CardKeyRecord&) { return CKR_FUNCTION_FAILED; }

CK_RV CCardSND::UpdateBinary(uint32_t offset, const uint8_t* data, size_t length) {
  return CardUpdateBinary(offset, data, length, selectedFileSize_, writeChunk_,
                          [&](uint64_t at, const uint8_t* bytes, size_t n) {
                            // The same limit as in Read, reported here as a lack of card memory.
                            if (at > 0x7FFF) return CKR_DEVICE_MEMORY;
                            return Command(kClaIso, kInsUpdateBinary, static_cast<uint8_t>(at >> 8),
                                           static_cast<uint8_t>(at), bytes, n, nullptr, nullptr, nullptr);
                          });
}

CK_RV CCardSND::Write(const CardPath& path, const DataBlob& data, PinRecord& pin) {
  // The writes go through the virtual UpdateBinary, so a derived class can change how they are
  // made.
  return CardWriteFile(
      *this, "Card SND", path, data, pin,
      [&](uint32_t offset, const uint8_t* bytes, size_t n) { return UpdateBinary(offset, bytes, n); });
}

// ----- the private-key operation -------------------------------------------------------

CK_RV CCardSND::Decrypt(CK_MECHANISM_TYPE, const CardPath& key, PinRecord& pin, const DataBlob& in,
                        DataBlob& out) {
  if ((in.count > 0 && in.data == nullptr) || (out.count > 0 && out.data == nullptr))
    return CKR_ARGUMENTS_BAD;
  // Refused before the card is used, as the result can be as long as the input.
  if (out.count < in.count) {
    Trace("Card SND - Response buffer to small");
    return CKR_BUFFER_TOO_SMALL;
  }
  CK_RV rv = Select(key);
  if (rv == CKR_OK) rv = PresentPin(pin);
  if (rv != CKR_OK) {
    Trace("Card SND - Failed to verify pin");
    return rv;
  }
  if (in.count > kLongestBlock) {
    Trace("Card SND - Key length not supported");
    return CKR_FUNCTION_FAILED;
  }
  if (in.count == kLongestBlock) {
    // With 256 bytes, 255 go first under P2 01 and the last one follows under P2 02. A shorter
    // block goes whole under P2 00.
    rv = Command(kClaCard, kInsCompute, 0x01, 0x01, in.data, in.count - 1, nullptr, nullptr, nullptr);
    if (rv != CKR_OK) {
      Trace("Card SND - Failed to compute RSA (first)");
      return rv;
    }
    rv = Command(kClaCard, kInsCompute, 0x01, 0x02, in.data + in.count - 1, 1, nullptr, nullptr, nullptr);
    if (rv != CKR_OK) {
      Trace("Card SND - Failed to compute RSA (second)");
      return rv;
    }
  } else {
    rv = Command(kClaCard, kInsCompute, 0x01, 0x00, in.data, in.count, nullptr, nullptr, nullptr);
    if (rv != CKR_OK) {
      Trace("Card SND - Failed to compute RSA");
      return rv;
    }
  }
  // Le is the input length's low byte: 00 asks for 256.
  size_t got = std::min<size_t>(in.count % 256 == 0 ? kAnswer : in.count % 256, out.count);
  // The compute commands take no answer, so the result is always fetched here. For 128 bytes of
  // input 128 are asked for; for 256 the remainder is 0, which stands for 256. out.count caps
  // either.
  rv = Command(kClaIso, kInsGetResponse, 0x00, 0x00, nullptr, 0, out.data, &got, nullptr);
  if (rv != CKR_OK) {
    Trace("Card SND - Failed to get computed data");
    return rv;
  }
  out.count = static_cast<uint32_t>(got);
  return CKR_OK;
}

CK_RV CCardSND::Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                     DataBlob& out) {
  // The raw operation is the same in both directions. No padding is added here, so in must already
  // be the full block.
  return Decrypt(mechanism, key, pin, in, out);
}
