/*
 * Drives several generations of one card system, whose type code and class byte come from the
 * version in the ATR or are fixed by a subclass. The type then steers the form of SELECT, the PIN
 * references, the officer's challenge, the mechanism list and the RSA commands. The PIN methods
 * record the tries left in tries_, which GetPinTriesLeft consults before it asks the card. Sign
 * goes either through Decrypt, used as a raw private-key operation, or through ComputeSignature.
 * Both select the key file, present the PIN, send the operation and then fetch a result that is
 * still waiting.
 */
#include "p11/card/drivers/card_setec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/base/trace.h"
#include "p11/card/card_drivers.h"
#include "p11/card/drivers/card_common.h"
#include "p11/card/drivers/card_setec_pkcs1.h"
#include "p11/card/drivers/card_status_maps.h"
#include "p11/card/iso7816.h"
#include "p11/card/reader.h"
#include "p11/card/status_words.h"

namespace {

constexpr size_t kAnswer = 256;
// The algorithm references of MANAGE SECURITY ENVIRONMENT: raw RSA, and
// PKCS #1 padding by the card.
constexpr uint8_t kAlgRaw = 0x00, kAlgPkcs1 = 0x02;

// The card's refusal of a security operation after the PIN was taken
// (SW1 69 or 6A, which the status map gives as a wrong PIN) is no wrong
// PIN: the operation failed.
CK_RV Refused(CK_RV rv) {
  // Other codes, CKR_OK included, pass through unchanged. The callers use this only after the PIN
  // step, so a PIN error from there still reaches the application as one.
  if (rv != CKR_PIN_INCORRECT) return rv;
  Trace("Card Setec - The card refused the operation");
  return CKR_FUNCTION_FAILED;
}

// The SetCOS map is the CardOS one with "file not found" a device error.
constexpr auto kSetecStatusTable =
    JoinStatusRules(std::array<StatusWordRule, 1>{{SwExact(0x6A82, CKR_DEVICE_ERROR)}}, kCardOsStatusTable);
constexpr StatusWordMap kSetecStatusMap{kSetecStatusTable, CKR_DEVICE_ERROR};

// What sets one generation apart for the rest of the driver: the type code that methods branch on
// and the class byte its commands carry.
struct Generation {
  uint32_t type;
  uint8_t cla;
};

// Type code and class byte of an OS version.
Generation GenerationOf(uint8_t major, uint8_t minor) {
  // The minor version counts in tens plus units, so 4.31 falls under 40 and gets class 80, while
  // 4.41 gets class 00. An unknown major version, 0 included, ends as the plain type.
  if (major == 3) return {kCardTypeSetCos34, 0xA0};
  if (major == 4 && minor < 40) return {kCardTypeSetCos43, 0x80};
  if (major == 4) return {kCardTypeSetCos44, 0x00};
  if (major == 5) return {kCardTypeSetCos50, 0x00};
  return {kCardTypePlain, 0x00};
}

// The slot of a PIN reference in tries_. References 81 and 82 are the local forms of 01 and 02 and
// have slots of their own; 4 means the reference is not tracked, and callers must check for it
// before indexing.
size_t PinIndex(uint8_t reference) {
  switch (reference) {
    case 0x01:
      return 0;
    case 0x02:
      return 1;
    case 0x81:
      return 2;
    case 0x82:
      return 3;
    default:
      return 4;
  }
}

}  // namespace

// ----- construction and identification ----------------------------------------

void CCardSetec::VersionFromAtr(const uint8_t* atr, size_t atrLength, uint8_t* major, uint8_t* minor) {
  *major = 0;
  *minor = 0;
  // The version stays 0.0 when there is no ATR or it is too short, and GenerationOf turns that
  // into the plain type.
  if (atr == nullptr || atrLength < 8) return;
  // The bound keeps seven more bytes after i within the ATR, which covers the reads up to i + 3.
  for (size_t i = 0; i + 7 < atrLength; ++i) {
    // Looks for a byte with low nibble 0 followed by one with high nibble 6; the first such pair
    // decides. If the two bytes after the pair's first and second are 10 and 44, the major version
    // is 4 and the minor is 4 * 10 + 1 = 41.
    if ((atr[i] & 0x0F) != 0 || (atr[i + 1] >> 4) != 6) continue;
    *major = static_cast<uint8_t>(atr[i + 3] >> 4);
    *minor = static_cast<uint8_t>((atr[i + 3] & 0x0F) * 10);
    // Before version 4 the units are left out, so a version byte of 34 gives 3.40 whatever the
    // byte before it holds.
    if (*major >= 4) *minor = static_cast<uint8_t>(*minor + (atr[i + 2] >> 4));
    return;
  }
}

CCardSetec::CCardSetec(CReader* reader, const uint8_t* atr, size_t atrLength)
    : CCardOsFamily(reader, "Card Setec", "CardSetec") {
  manufacturer_ = "Setec";
  model_ = "SetCOS";
  // The version must be read before GenerationOf, which derives type and class from it.
  VersionFromAtr(atr, atrLength, &osMajor_, &osMinor_);
  const Generation g = GenerationOf(osMajor_, osMinor_);
  type_ = g.type;
  cla_ = g.cla;
}

CCardSetec::CCardSetec(CReader* reader, const uint8_t* atr, size_t atrLength, uint32_t type, uint8_t cla,
                       uint8_t defaultMajor, uint8_t defaultMinor)
    : CCardSetec(reader, atr, atrLength) {
  // The delegated constructor has already set type and class from the ATR; the subclass's values
  // replace them. The version read from the ATR is kept, and the default is used only when none
  // was found.
  type_ = type;
  cla_ = cla;
  if (osMajor_ == 0) {
    osMajor_ = defaultMajor;
    osMinor_ = defaultMinor;
  }
}

CCardSetec34::CCardSetec34(CReader* reader, const uint8_t* atr, size_t atrLength)
    : CCardSetec(reader, atr, atrLength, kCardTypeSetCos34, 0xA0, 3, 40) {}
CCardSetec43::CCardSetec43(CReader* reader, const uint8_t* atr, size_t atrLength)
    : CCardSetec(reader, atr, atrLength, kCardTypeSetCos43, 0x80, 4, 31) {}
CCardSetec44::CCardSetec44(CReader* reader, const uint8_t* atr, size_t atrLength)
    : CCardSetec(reader, atr, atrLength, kCardTypeSetCos44, 0x00, 4, 41) {}
CCardSetec50::CCardSetec50(CReader* reader, const uint8_t* atr, size_t atrLength)
    : CCardSetec(reader, atr, atrLength, kCardTypeSetCos50, 0x00, 5, 1) {}

std::unique_ptr<CCard> CCardSetec::CreateGeneric(CReader* reader, const uint8_t* atr, size_t atrLength) {
  // Builds the base class whatever the version, so unlike Create it also yields a driver for a
  // card of unknown generation, with the plain type and class 00.
  return std::make_unique<CCardSetec>(reader, atr, atrLength);
}
std::unique_ptr<CCard> CCardSetec34::Make(CReader* reader, const uint8_t* atr, size_t atrLength) {
  return std::make_unique<CCardSetec34>(reader, atr, atrLength);
}
std::unique_ptr<CCard> CCardSetec43::Make(CReader* reader, const uint8_t* atr, size_t atrLength) {
  return std::make_unique<CCardSetec43>(reader, atr, atrLength);
}
std::unique_ptr<CCard> CCardSetec44::Make(CReader* reader, const uint8_t* atr, size_t atrLength) {
  return std::make_unique<CCardSetec44>(reader, atr, atrLength);
}
std::unique_ptr<CCard> CCardSetec50::Make(CReader* reader, const uint8_t* atr, size_t atrLength) {
  return std::make_unique<CCardSetec50>(reader, atr, atrLength);
}

std::unique_ptr<CCard> CCardSetec::Create(CReader* reader, const uint8_t* atr, size_t atrLength) {
  uint8_t major = 0;
  uint8_t minor = 0;
  VersionFromAtr(atr, atrLength, &major, &minor);
  // Picks the subclass by the same version rule the constructors use. A version outside the known
  // generations gives nullptr, which the caller has to handle.
  switch (GenerationOf(major, minor).type) {
    case kCardTypeSetCos34:
      return CCardSetec34::Make(reader, atr, atrLength);
    case kCardTypeSetCos43:
      return CCardSetec43::Make(reader, atr, atrLength);
    case kCardTypeSetCos44:
      return CCardSetec44::Make(reader, atr, atrLength);
    case kCardTypeSetCos50:
      return CCardSetec50::Make(reader, atr, atrLength);
    default:
      return nullptr;
  }
}

CK_RV CCardSetec::GetAtrList(char* buffer, size_t* size) {
  return CardGetAtrList(CardFamilyId::kSetCos, buffer, size);
}

// ----- mechanisms ------------------------------------------------------------------

CK_RV CCardSetec::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  // Type 4.4 alone also lists CKM_RSA_PKCS. GetMechanismInfo applies the same condition, and the
  // two must change together.
  const CK_ULONG n = type_ == kCardTypeSetCos44 ? 2 : 1;
  if (list == nullptr) {
    *count = n;
    return CKR_OK;
  }
  // A null list above asks only for the count. Here a list that is too small gets nothing written
  // to it, and the needed count is returned.
  if (*count < n) {
    Trace("CardSetec - Mechanism buffer too small");
    *count = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  list[0] = CKM_RSA_X_509;
  if (n == 2) list[1] = CKM_RSA_PKCS;
  *count = n;
  return CKR_OK;
}

CK_RV CCardSetec::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  if (type != CKM_RSA_X_509 && !(type == CKM_RSA_PKCS && type_ == kCardTypeSetCos44)) {
    Trace("CardSetec - Unsupported mechanism 0x%lx", type);
    return CKR_MECHANISM_INVALID;
  }
  info->ulMinKeySize = 512;
  info->ulMaxKeySize = 1024;
  info->flags = 0x67B01;
  return CKR_OK;
}

// ----- the exchange --------------------------------------------------------------------

CK_RV CCardSetec::MapStatusWord(uint16_t sw) { return MapStatusWordWith(kSetecStatusMap, sw); }

CardSelectForm CCardSetec::SelectForm() const {
  // Type 3.4 takes the file size from a file header, the others from file control parameters, so
  // the parser must follow the type.
  return CardSelectForm{.cla = cla_,
                        .responseCla = cla_,
                        .fetch = CardFetch::kWaitingOr6C,
                        .fileSize = type_ == kCardTypeSetCos34 ? &CardHeaderFileSize : &CardFcpFileSize};
}

// ----- PINs and the security officer ------------------------------------------------

CK_RV CCardSetec::PinTriedAnswer(const PinRecord& pin, uint16_t sw, CK_RV rv) {
  // Keeps the stored tries in step with the card: success restores 3, and 63C2 stores 2. When no
  // status word arrived the callers' initial 0 matches nothing here, and the stored count stays as
  // it was.
  if (sw == kSwOk) StorePinTries(pin, 3);
  if ((sw & 0xFFF0) == 0x63C0) StorePinTries(pin, sw & 0x0F);
  // 6A80 overrides the mapped code: the card objected to the PIN's form, not to its value.
  if (sw == 0x6A80) return CKR_PIN_INVALID;
  return rv;
}

uint8_t CCardSetec::PinReference(const PinRecord& pin) const {
  // On 4.4 a local PIN has bit 8 set in its reference: 01 becomes 81. The tries are stored under
  // this final reference, so a local and a global PIN with the same number do not share a count.
  if (type_ == kCardTypeSetCos44 && pin.local) return static_cast<uint8_t>(pin.reference | 0x80);
  return pin.reference;
}

void CCardSetec::StorePinTries(const PinRecord& pin, uint32_t count) {
  const size_t i = PinIndex(PinReference(pin));
  // Capped at FE because FF in a slot means the count is not known yet.
  if (i < 4) tries_[i] = static_cast<uint8_t>(std::min<uint32_t>(count, 0xFE));
}

uint32_t CCardSetec::GetPinTriesLeft(const PinRecord& pin) {
  const uint8_t ref = PinReference(pin);
  const size_t i = PinIndex(ref);
  // An untracked reference is reported with 3 tries, without asking the card.
  if (i >= 4) return 3;
  if (tries_[i] < 0xFF) return tries_[i];
  uint32_t count = 3;
  // The PIN's own directory, if it has one, is selected first because the reference is looked up
  // there. This changes the card's current file, so callers must not count on an earlier
  // selection.
  if (pin.pinPath.empty() || Select(pin.pinPath) == CKR_OK) {
    uint16_t sw = 0;
    // A VERIFY without data asks for the retry counter and does not use up a try. An answer of
    // 63C1 gives 1; any answer not handled below leaves the count at 3.
    if (SendApdu(cla_, kInsVerify, 0x00, ref, nullptr, 0, nullptr, nullptr, &sw, kApduTimeout) == CKR_OK) {
      if ((sw & 0xFFF0) == 0x63C0) count = sw & 0x0F;
      // A blocked PIN has no tries left, not three.
      if (sw == 0x6983) count = 0;
    }
  }
  // Once stored, the count is answered from memory until a later PIN operation changes it.
  StorePinTries(pin, count);
  return count;
}

CK_RV CCardSetec::VerifyPin(PinRecord& pin) {
  if (!pin.HasPin()) return CKR_OK;
  // Before 4.4 the encrypted challenge goes after a 00 byte, to key 00.
  if (pin.pinBit == kPinBitSo) {
    // Type 4.4 uses key 01 and no leading byte; the other types take the other form.
    const bool setcos44 = type_ == kCardTypeSetCos44;
    return AnswerChallenge(pin, setcos44 ? 0x01 : 0x00, !setcos44);
  }
  uint16_t sw = 0;
  const CK_RV rv =
      Command(kInsVerify, 0x00, PinReference(pin), pin.pin, pin.length, nullptr, nullptr, &sw, kApduTimeout);
  return PinTriedAnswer(pin, sw, rv);
}

CK_RV CCardSetec::ChangePin(PinRecord& oldPin, PinRecord& newPin) {
  uint16_t sw = 0;
  const CK_RV rv = PinPairCommand(kInsChangeReferenceData, PinReference(oldPin), oldPin, newPin, &sw);
  // The card counted the old PIN as a try.
  return PinTriedAnswer(oldPin, sw, rv);
}

CK_RV CCardSetec::UnlockPin(PinRecord& puk, PinRecord& newPin) {
  uint16_t sw = 0;
  const CK_RV rv = PinPairCommand(kInsResetRetryCounter, PinReference(newPin), puk, newPin, &sw);
  // An unblocked PIN has its tries back.
  if (sw == kSwOk) StorePinTries(newPin, 3);
  if (sw == 0x6A80) return CKR_PIN_INVALID;
  if (sw == 0x6985) return CKR_FUNCTION_FAILED;
  return rv;
}

// ----- signing and deciphering ----------------------------------------------------------

CK_RV CCardSetec::Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin,
                          const DataBlob& in, DataBlob& out) {
  if ((in.count > 0 && in.data == nullptr) || (out.count > 0 && out.data == nullptr))
    return CKR_ARGUMENTS_BAD;
  if (mechanism != CKM_RSA_PKCS && mechanism != CKM_RSA_X_509) {
    Trace("CardSetec - Unsupported mechanism 0x%lx", mechanism);
    return CKR_MECHANISM_INVALID;
  }
  // The last two bytes of the path are the key file's identifier, so a shorter path cannot name a
  // key. An empty input is refused as well.
  if (key.size() < 2 || in.count == 0 || in.count > 1024) return CKR_DEVICE_ERROR;
  CK_RV rv = Select(key);
  if (rv != CKR_OK) {
    Trace("Card Setec - Failed to select key file");
    return rv;
  }
  rv = PresentPinIfAny(pin, "Failed to verify pin");
  if (rv != CKR_OK) return rv;
  CBuffer work;  // wiped when it goes
  // One buffer holds both the command and the answer. A 128-byte input needs 130 bytes for the
  // command, but the answer may take up to 258, so the larger of the two is reserved.
  const size_t room = std::max<size_t>(in.count + 2, kAnswer + 2);
  if (work.Reserve(room) != CKR_OK) return CKR_HOST_MEMORY;
  uint8_t* w = work.GetData();
  size_t got = room;
  uint16_t sw = 0;
  const bool rsaCommand = type_ == kCardTypeSetCos34 || type_ == kCardTypeSetCos43;
  if (rsaCommand) {
    // This form puts a length byte and a 00 before the data; the length counts the 00, so 128
    // bytes of input go as 81 00 and the data.
    w[0] = static_cast<uint8_t>(in.count + 1);
    w[1] = 0x00;
    std::memcpy(w + 2, in.data, in.count);
    got = kAnswer + 2;
    rv = Command(kInsCardOsRsaKey, 0x00, 0x00, w, in.count + 2, w, &got, &sw, kApduTimeoutCrypto);
    if (rv != CKR_OK) {
      Trace("Card Setec - Failed to compute RSA");
      rv = Refused(rv);
    }
  } else {
    const uint8_t* p = key.bytes() + key.size() - 2;
    // Two data objects: 80 with the algorithm reference, raw RSA here, and 81 with the two-byte
    // identifier of the key file. This must precede the operation, which itself names no key.
    const uint8_t env[] = {0x80, 0x01, 0x00, 0x81, 0x02, p[0], p[1]};
    rv = Command(kInsMse, 0x41, 0xB8, env, sizeof env, nullptr, nullptr, nullptr, kApduTimeout);
    if (rv != CKR_OK) {
      Trace("Card Setec - Failed to set security environment");
      return Refused(rv);
    }
    // The data to decipher is preceded by a padding indicator byte, so 128 bytes of input become
    // 129.
    w[0] = 0x00;
    std::memcpy(w + 1, in.data, in.count);
    got = kAnswer;
    rv = Command(kInsPso, 0x80, 0x86, w, in.count + 1, w, &got, &sw, kApduTimeoutCrypto);
    if (rv != CKR_OK) {
      Trace("Card Setec - Failed to perform security operation");
      rv = Refused(rv);
    }
  }
  if (rv != CKR_OK) return rv;
  // A successful answer other than 9000 means the result is still on the card, and SW2 tells its
  // length, with 00 for 256. After 9000 the data is already in w.
  if (sw != kSwOk) {
    got = Sw2(sw) == 0 ? kAnswer : Sw2(sw);
    rv = Command(kInsGetResponse, 0x00, 0x00, nullptr, 0, w, &got, nullptr, kApduTimeout);
    if (rv != CKR_OK) {
      Trace("Card Setec - Failed to get data");
      return rv;
    }
  }
  const uint8_t* result = w;
  if (rsaCommand) {
    // The answer of the older command form has two bytes before the block, so 130 bytes leave 128.
    // The check keeps the subtraction from wrapping.
    if (got < 2) return CKR_DEVICE_ERROR;
    result += 2;
    got -= 2;
  }
  if (mechanism == CKM_RSA_PKCS) {
    size_t start = 0;
    if (!SetecRemovePkcs1Type2(result, got, &start)) {
      Trace("Card Setec - Failed to remove PKCS1 padding");
      return CKR_ENCRYPTED_DATA_INVALID;
    }
    result += start;
    got -= start;
  }
  // Compared after the padding is gone, so the caller needs room only for the plain data. On this
  // error neither out.data nor out.count is changed.
  if (got > out.count) {
    Trace("Card Setec - Response buffer to small");
    return CKR_BUFFER_TOO_SMALL;
  }
  if (got > 0) std::memcpy(out.data, result, got);
  out.count = static_cast<uint32_t>(got);
  return CKR_OK;
}

CK_RV CCardSetec::Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                       DataBlob& out) {
  if ((in.count > 0 && in.data == nullptr) || (out.count > 0 && out.data == nullptr))
    return CKR_ARGUMENTS_BAD;
  // A key that may not decipher takes a whole block through the signing
  // operation, without the card's padding.
  const bool decipher = keyUsage() == 0 || (keyUsage() & kAccessDecrypt) != 0;
  if (mechanism == CKM_RSA_X_509) {
    // The raw RSA private-key operation is the same for signing and deciphering, so a key allowed
    // to decipher can produce the signature through Decrypt.
    return decipher ? Decrypt(CKM_RSA_X_509, key, pin, in, out)
                    : ComputeSignature(key, pin, in, out, kAlgRaw);
  }
  if (mechanism != CKM_RSA_PKCS) {
    Trace("Card Setec - Unsupported mechanism 0x%lx", mechanism);
    return CKR_MECHANISM_INVALID;
  }
  // The handler hands over an output of exactly the modulus length k, so
  // the block length and the choice between padding here and on the card
  // come from k.
  const size_t k = out.count;
  // Also guards the division below.
  if (k == 0) return CKR_BUFFER_TOO_SMALL;
  // With k = 128, 51 bytes give 39 and leave the padding to the card, while 52 bytes give 40 and
  // are padded here. The 64-bit product cannot overflow for any 32-bit count.
  if (static_cast<uint64_t>(in.count) * 100 / k >= 40) {
    CBuffer block;
    if (block.Reserve(k) != CKR_OK) return CKR_HOST_MEMORY;
    if (!SetecPadPkcs1Type1(in.data, in.count, block.GetData(), k)) {
      Trace("EngineRsa - Failed to pad data, data too big");
      return CKR_DATA_LEN_RANGE;
    }
    // Points into block without owning it, so block must outlive both calls below.
    const DataBlob padded{static_cast<uint32_t>(k), block.GetData()};
    return decipher ? Decrypt(CKM_RSA_X_509, key, pin, padded, out)
                    : ComputeSignature(key, pin, padded, out, kAlgRaw);
  }
  return ComputeSignature(key, pin, in, out, kAlgPkcs1);
}

CK_RV CCardSetec::ComputeSignature(const CardPath& key, PinRecord& pin, const DataBlob& in, DataBlob& out,
                                   uint8_t algorithm) {
  if (key.size() < 2) return CKR_DEVICE_ERROR;
  CK_RV rv = Select(key);
  if (rv != CKR_OK) {
    Trace("Card Setec - Failed to select key file");
    return rv;
  }
  rv = PresentPinIfAny(pin, "Failed to verify pin");
  if (rv != CKR_OK) return rv;
  const uint8_t* p = key.bytes() + key.size() - 2;
  // Built as in Decrypt, but sent to the signature template B6 and with the caller's algorithm:
  // raw for a block that is already full, PKCS #1 when the card is to pad.
  const uint8_t env[] = {0x80, 0x01, algorithm, 0x81, 0x02, p[0], p[1]};
  rv = Command(kInsMse, 0x41, 0xB6, env, sizeof env, nullptr, nullptr, nullptr, kApduTimeout);
  if (rv != CKR_OK) {
    Trace("Card Setec - Failed to set security environment");
    return Refused(rv);
  }
  uint8_t answer[kAnswer];
  size_t got = sizeof answer;
  uint16_t sw = 0;
  rv = Command(kInsPso, 0x9E, 0x9A, in.data, in.count, answer, &got, &sw, kApduTimeoutCrypto);
  if (rv != CKR_OK) {
    Trace("Card Setec - Failed to perform security operation");
    return Refused(rv);
  }
  if (sw != kSwOk) {
    got = Sw2(sw) == 0 ? kAnswer : Sw2(sw);
    // Refuses a result that will not fit before fetching it. The check after this block covers an
    // answer that came at once with 9000.
    if (got > out.count) {
      Trace("Card Setec - Signature buffer too small");
      return CKR_BUFFER_TOO_SMALL;
    }
    rv = Command(kInsGetResponse, 0x00, 0x00, nullptr, 0, answer, &got, nullptr, kApduTimeout);
    if (rv != CKR_OK) {
      Trace("Card Setec - Failed to get signature");
      return rv;
    }
  }
  if (got > out.count) {
    Trace("Card Setec - Signature buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  // The signature passes through the local buffer, so the caller's memory is written only once the
  // length is known to fit.
  std::memcpy(out.data, answer, got);
  out.count = static_cast<uint32_t>(got);
  return CKR_OK;
}
