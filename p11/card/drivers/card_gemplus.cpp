#include "p11/card/drivers/card_gemplus.h"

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

constexpr size_t kAnswer = 256;
// The DO'90 length is one byte.
constexpr size_t kHashMax = 254;
// Above this a signature input is a PKCS #1 block.
constexpr size_t kShortInput = 11;

// The CardOS exact words; then 61 and 6C fine, and the TBC80 tail.
constexpr auto kGemplusStatusTable = JoinStatusRules(
    kCardOsExactStatusTable,
    JoinStatusRules(std::array<StatusWordRule, 2>{{SwFirst(0x61, CKR_OK), SwFirst(0x6C, CKR_OK)}},
                    kIsoTailStatusTable));
constexpr StatusWordMap kGemplusStatusMap{kGemplusStatusTable, CKR_DEVICE_ERROR};

// A GPK answers SELECT with its file descriptor, 85 10 00 00 fid(2) type
// record-length size(2) and the access words: the size is at bytes 8 and 9
// there, where the file control parameters' place holds the identifier.
// Any other answer is read as file control parameters.
bool GpkFileSize(const uint8_t* answer, size_t length, uint32_t* size) {
  if (length >= 10 && answer[0] == 0x85 && answer[1] >= 8) {
    *size = static_cast<uint32_t>((answer[8] << 8) | answer[9]);
    return true;
  }
  return CardFcpFileSize(answer, length, size);
}

}  // namespace

// ----- construction and identification ----------------------------------------

CCardGemplus::CCardGemplus(CReader* reader, uint32_t type, const char* model) : CCard(reader) {
  type_ = type;
  manufacturer_ = "Gemplus";
  model_ = model;
  osMajor_ = 1;
  osMinor_ = 0;
  // GPK reads address 4-byte words: every piece but the last a whole number
  // of them, so that the next offset is a word offset too.
  readChunk_ = CardChunk(reader, 255, type == kCardTypeGpk ? 4 : 1);
  writeChunk_ = CardChunk(reader, 192);
}

CCardGemplus::CCardGemplus(CReader* reader) : CCardGemplus(reader, kCardTypeGpk, "GPK") {}

CCardGemXpresso::CCardGemXpresso(CReader* reader) : CCardGemplus(reader, kCardTypeGemXpresso, "GemXpresso") {}

std::unique_ptr<CCard> CCardGemplus::Make(CReader* reader, const uint8_t*, size_t) {
  return std::make_unique<CCardGemplus>(reader);
}

std::unique_ptr<CCard> CCardGemXpresso::Make(CReader* reader, const uint8_t*, size_t) {
  return std::make_unique<CCardGemXpresso>(reader);
}

std::unique_ptr<CCard> CCardGemplus::Create(CReader* reader, const uint8_t*, size_t) {
  auto xpresso = std::make_unique<CCardGemXpresso>(reader);
  if (xpresso->SelectAid(kAppletAid, sizeof kAppletAid) == CKR_OK) return xpresso;
  // The trial object must not close the card the GPK driver goes on with.
  xpresso->Detach();
  xpresso.reset();
  return std::make_unique<CCardGemplus>(reader);
}

// The GemXpresso applet signs a DigestInfo and nothing else: no raw RSA,
// no decryption. The GPK takes raw RSA blocks.
CK_RV CCardGemplus::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  return CardOneMechanismList("CardGemplus", IsGemXpresso() ? CKM_RSA_PKCS : CKM_RSA_X_509, list, count);
}

CK_RV CCardGemplus::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (!IsGemXpresso()) return CardRawRsaMechanismInfo("CardGemplus", type, 1024, 1024, info);
  return CardOneMechanismInfo("CardGemplus", CKM_RSA_PKCS, CKF_HW | CKF_SIGN | CKF_VERIFY, type, 1024, 1024,
                              info);
}

// ----- the exchange --------------------------------------------------------------------

CK_RV CCardGemplus::MapStatusWord(uint16_t sw) { return MapStatusWordWith(kGemplusStatusMap, sw); }

CK_RV CCardGemplus::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc,
                            uint8_t* response, size_t* responseLength, uint16_t* sw) {
  return CardMappedApdu(*this, cla, ins, p1, p2, data, lc, response, responseLength, sw, kApduTimeout);
}

CK_RV CCardGemplus::SelectAid(const uint8_t* aid, size_t length) {
  if (length > 0 && aid == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = CardSelectName(*this, kClaIso, aid, length);
  if (rv != CKR_OK) return rv;
  // Also an empty AID: the card's default application is the current one.
  if (aid_.Set(aid, length) != CKR_OK) return CKR_HOST_MEMORY;
  return CKR_OK;
}

CK_RV CCardGemplus::SelectCommand(uint8_t p1, const uint8_t* data, size_t lc) {
  // 6Cxx fetched too, and nothing the map refuses (9Fxx but 9F00).
  const CardSelectForm form{.fetch = CardFetch::kWaitingOr6C,
                            .judgeFirst = true,
                            .fileSize = IsGemXpresso() ? &CardFcpFileSize : &GpkFileSize};
  return CardSelect(*this, form, p1, 0x00, data, lc, &selectedFileSize_);
}

CK_RV CCardGemplus::Select(const CardPath& path) {
  if (IsGemXpresso()) {
    // The stored AID again (Set copies from inside the buffer safely).
    (void)SelectAid(aid_.GetData(), aid_.GetLength());
  }
  // The master file goes by its identifier.
  return CardSelectPath(
      path, true, [&](uint8_t p1, const uint8_t* data, size_t lc) { return SelectCommand(p1, data, lc); },
      [&] { (void)SelectAid(nullptr, 0); });
}

// ----- PINs -----------------------------------------------------------------------------

CK_RV CCardGemplus::VerifyPin(PinRecord& pin) {
  if (pin.pinBit == kPinBitSo) return CKR_FUNCTION_NOT_SUPPORTED;
  if (!pin.HasPin()) return CKR_OK;
  return Command(kClaIso, kInsVerify, 0x00, pin.reference, pin.pin, pin.length, nullptr, nullptr, nullptr);
}

CK_RV CCardGemplus::ChangePin(PinRecord& oldPin, PinRecord& newPin) {
  CBuffer both;  // wiped when it goes
  if (both.Reserve(oldPin.length + newPin.length) != CKR_OK ||
      both.Set(oldPin.pin, oldPin.length) != CKR_OK || both.Append(newPin.pin, newPin.length) != CKR_OK)
    return CKR_HOST_MEMORY;
  return Command(kClaIso, kInsChangeReferenceData, 0x00, oldPin.reference, both.GetData(), both.GetLength(),
                 nullptr, nullptr, nullptr);
}

CK_RV CCardGemplus::UnlockPin(PinRecord&, PinRecord&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCardGemplus::GetChallenge(uint8_t* out, size_t length) {
  return CardGetChallenge(out, length, 8, [&](uint8_t* piece, size_t* got) {
    return Command(kClaIso, kInsGetChallenge, 0x00, 0x00, nullptr, 0, piece, got, nullptr);
  });
}

// ----- reading and writing -----------------------------------------------------------

CK_RV CCardGemplus::Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) {
  CK_RV rv = CardSelectToRead(*this, path, data, pin);
  if (rv != CKR_OK) return rv;
  const bool words = !IsGemXpresso();
  // A GPK offset that is no word offset cannot be asked for.
  if (words && path.index % 4 != 0) return CKR_DEVICE_ERROR;
  return CardReadBinary(data, path.index, selectedFileSize_, tlvCount, readChunk_,
                        [&](uint64_t offset, uint8_t* out, size_t want, size_t* got) {
                          const uint64_t at = words ? offset / 4 : offset;
                          // P1 bit 8 would name a short file identifier.
                          if ((words && offset % 4 != 0) || at > 0x7FFF) return CKR_DEVICE_ERROR;
                          *got = want;
                          return Command(kClaIso, kInsReadBinary, static_cast<uint8_t>(at >> 8),
                                         static_cast<uint8_t>(at), nullptr, 0, out, got, nullptr);
                        });
}

CK_RV CCardGemplus::ReadKey(const CardPath&, CardKeyRecord&) { return CKR_FUNCTION_FAILED; }

CK_RV CCardGemplus::UpdateBinary(uint32_t offset, const uint8_t* data, size_t length) {
  return CardUpdateBinary(offset, data, length, selectedFileSize_, writeChunk_,
                          [&](uint64_t at, const uint8_t* bytes, size_t n) {
                            if (at > 0x7FFF) return CKR_DEVICE_MEMORY;
                            return Command(kClaIso, kInsUpdateBinary, static_cast<uint8_t>(at >> 8),
                                           static_cast<uint8_t>(at), bytes, n, nullptr, nullptr, nullptr);
                          });
}

CK_RV CCardGemplus::Write(const CardPath& path, const DataBlob& data, PinRecord& pin) {
  return CardWriteFile(
      *this, "Card Gemplus", path, data, pin,
      [&](uint32_t offset, const uint8_t* bytes, size_t n) { return UpdateBinary(offset, bytes, n); });
}

// ----- the private-key operations ---------------------------------------------------------

CK_RV CCardGemplus::Decrypt(CK_MECHANISM_TYPE, const CardPath& key, PinRecord& pin, const DataBlob& in,
                            DataBlob& out) {
  return CardGpkKeyOperation(
      *this, "Card Gemplus", key, pin, in, out,
      [&](uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc, uint8_t* response,
          size_t* length) { return Command(cla, ins, p1, p2, data, lc, response, length, nullptr); });
}

CK_RV CCardGemplus::Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                         DataBlob& out) {
  if (IsGemXpresso()) return SignGemXpresso(mechanism, key, pin, in, out);
  return Decrypt(mechanism, key, pin, in, out);
}

// CKM_RSA_PKCS: the DigestInfo as it is. A raw block longer than a short
// input must be 00 01, at least eight FF, 00 and the DigestInfo; anything
// else would have the card sign an empty or other payload.
CK_RV CCardGemplus::SignPayload(CK_MECHANISM_TYPE mechanism, const DataBlob& in, const uint8_t** payload,
                                size_t* length) const {
  if (in.count == 0) return CKR_DATA_LEN_RANGE;
  if (in.count <= kShortInput || (mechanism == CKM_RSA_PKCS && in.count <= kHashMax)) {
    *payload = in.data;
    *length = in.count;
    return CKR_OK;
  }
  const uint8_t* b = in.data;
  size_t i = 2;
  while (i < in.count && b[i] == 0xFF) ++i;
  const bool formed = b[0] == 0x00 && b[1] == 0x01 && i >= 10 && i < in.count && b[i] == 0x00;
  const size_t n = formed ? in.count - i - 1 : 0;
  if (n == 0 || n > kHashMax) {
    Trace("Card Gemplus - Bad signature block");
    return CKR_DATA_LEN_RANGE;
  }
  *payload = b + i + 1;
  *length = n;
  return CKR_OK;
}

CK_RV CCardGemplus::SignGemXpresso(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin,
                                   const DataBlob& in, DataBlob& out) {
  if ((in.count > 0 && in.data == nullptr) || (out.count > 0 && out.data == nullptr))
    return CKR_ARGUMENTS_BAD;
  const uint8_t* payload = nullptr;
  size_t length = 0;
  CK_RV rv = SignPayload(mechanism, in, &payload, &length);
  if (rv != CKR_OK) return rv;
  rv = SelectAid(aid_.GetData(), aid_.GetLength());
  if (rv == CKR_OK) rv = PresentPin(pin);
  if (rv != CKR_OK) {
    Trace("Card Gemplus - Failed to verify pin");
    return rv;
  }
  const uint8_t env[] = {0x80, 0x01, 0x03, 0x84, 0x01, static_cast<uint8_t>(key.index)};
  rv = Command(kClaIso, kInsMse, 0x41, 0xB6, env, sizeof env, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    Trace("Card Gemplus - Failed to select mse");
    return rv;
  }
  uint8_t hash[kHashMax + 2];
  hash[0] = 0x90;
  hash[1] = static_cast<uint8_t>(length);
  std::memcpy(hash + 2, payload, length);
  rv = Command(kClaIso, kInsPso, 0x90, 0xA0, hash, length + 2, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    Trace("Card Gemplus - Failed to send hash");
    return rv;
  }
  rv = Command(kClaIso, kInsPso, 0x9E, 0x9A, nullptr, 0, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    Trace("Card Gemplus - Failed to compute");
    return rv;
  }
  size_t got = std::min<size_t>(out.count, kAnswer);
  rv = Command(kClaIso, kInsGetResponse, 0x00, 0x00, nullptr, 0, out.data, &got, nullptr);
  if (rv != CKR_OK) {
    Trace("Card Gemplus - Failed to get computed data");
    return rv;
  }
  out.count = static_cast<uint32_t>(got);
  return CKR_OK;
}
