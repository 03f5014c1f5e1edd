// The CardOS driver: identification, PINs and the officer's
// challenge-response, reading, signing and deciphering.
#include "p11/card/drivers/card_siemens.h"

#include <algorithm>
#include <cstring>

#include "common/base/trace.h"
#include "p11/card/card_drivers.h"
#include "p11/card/drivers/card_common.h"
#include "p11/card/iso7816.h"
#include "p11/card/status_words.h"

namespace {

constexpr size_t kAnswer = 256;

// SW2 of a 61xx status gives how many bytes still wait on the card; FetchResult collects them.
bool WaitingAnswer(uint16_t sw) { return Sw1(sw) == 0x61; }

}  // namespace

// ----- construction and identification ----------------------------------------

CCardSiemens::CCardSiemens(CReader* reader, const uint8_t* atr, size_t atrLength)
    : CCardOsFamily(reader, "Card Siemens", "CardSiemens") {
  type_ = kCardTypeCardOs;
  manufacturer_ = "Siemens";
  model_ = "CardOS";
  osMajor_ = 4;
  osMinor_ = 1;
  // The length test keeps the read of atr[4] inside the ATR. The minor number packs two digits, so
  // 1 stands for 0.1, 20 for 2.0 and 30 for 3.0; an ATR that matches neither value, or none at
  // all, leaves 4.0.1.
  if (atr != nullptr && atrLength >= 5 && atr[2] == 0x18) {
    if (atr[4] == 0xFF) osMinor_ = 20;
    if (atr[4] == 0x02) osMinor_ = 30;
  }
}

std::unique_ptr<CCard> CCardSiemens::Create(CReader* reader, const uint8_t* atr, size_t atrLength) {
  return std::make_unique<CCardSiemens>(reader, atr, atrLength);
}

CK_RV CCardSiemens::GetAtrList(char* buffer, size_t* size) {
  return CardGetAtrList(CardFamilyId::kCardOs, buffer, size);
}

CK_RV CCardSiemens::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  return CardRawRsaMechanismList("CardSiemens", list, count);
}

CK_RV CCardSiemens::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  // A 1024-bit key means blocks of 128 bytes, which fit one short command even with the extra 00
  // of the decipher form.
  return CardRawRsaMechanismInfo("CardSiemens", type, 1024, 1024, info);
}

// ----- the exchange --------------------------------------------------------------------

CK_RV CCardSiemens::MapStatusWord(uint16_t sw) { return MapStatusWordWith(kCardOsStatusMap, sw); }

// ----- PINs and the security officer ------------------------------------------------

CK_RV CCardSiemens::VerifyPin(PinRecord& pin) {
  // A record without a PIN counts as presented and nothing is sent, so it is left to the card to
  // refuse whatever comes next.
  if (!pin.HasPin()) return CKR_OK;
  if (pin.pinBit != kPinBitSo)
    return Command(kInsVerify, 0x00, pin.reference, pin.pin, pin.length, nullptr, nullptr, nullptr,
                   kApduTimeout);
  // The officer proves knowledge of the secret by answering a challenge; the other PINs go to the
  // card in a plain VERIFY.
  return AnswerChallenge(pin, 0x01, false);
}

CK_RV CCardSiemens::ChangePin(PinRecord& oldPin, PinRecord& newPin) {
  return PinPairCommand(kInsChangeReferenceData, oldPin.reference, oldPin, newPin);
}

CK_RV CCardSiemens::UnlockPin(PinRecord& puk, PinRecord& newPin) {
  // The reference comes from the new PIN, since that is the one being reset; the PUK record
  // supplies only its value. ChangePin takes it from the old PIN instead.
  return PinPairCommand(kInsResetRetryCounter, newPin.reference, puk, newPin);
}

// ----- signing and deciphering ----------------------------------------------------------

CK_RV CCardSiemens::SetEnvironment(uint8_t p1, uint8_t p2, uint8_t keyReference) {
  // Tag 83, length 1, then the key reference: the data object that names the key for the
  // operations that follow.
  const uint8_t env[] = {0x83, 0x01, keyReference};
  return Command(kInsMse, p1, p2, env, sizeof env, nullptr, nullptr, nullptr, kApduTimeout);
}

CK_RV CCardSiemens::SecurityOperation(uint8_t p1, uint8_t p2, const uint8_t* data, size_t length,
                                      DataBlob& out, uint16_t* sw) {
  // out.count is the capacity on entry, cut to the 256 bytes a short answer can hold.
  size_t got = std::min<size_t>(out.count, kAnswer);
  const CK_RV rv = Command(kInsPso, p1, p2, data, length, out.data, &got, sw, kApduTimeoutCrypto);
  // A failure leaves out.count at 0, so a caller that wants to try another form must save the
  // capacity first and put it back.
  out.count = rv == CKR_OK ? static_cast<uint32_t>(got) : 0;
  return rv;
}

CK_RV CCardSiemens::FetchResult(uint16_t sw, DataBlob& out, const char* tooSmall, const char* failure) {
  // Without a 61xx the answer is already in out with its count set, and both stay as they are.
  // With one, out.count must be the capacity again when this is called.
  if (!WaitingAnswer(sw)) return CKR_OK;
  // SW2 is a single byte, so 00 stands for 256: 6180 means 128 bytes wait and 6100 means 256.
  const size_t waiting = Sw2(sw) == 0 ? kAnswer : Sw2(sw);
  // Checked before GET RESPONSE is sent, so an answer that is too long is never fetched in part.
  if (waiting > out.count) {
    Trace("Card Siemens - %s", tooSmall);
    return CKR_BUFFER_TOO_SMALL;
  }
  size_t got = waiting;
  const CK_RV rv = Command(kInsGetResponse, 0x00, 0x00, nullptr, 0, out.data, &got, nullptr, kApduTimeout);
  if (rv != CKR_OK) {
    Trace("Card Siemens - %s", failure);
    return rv;
  }
  out.count = static_cast<uint32_t>(got);
  return CKR_OK;
}

CK_RV CCardSiemens::DecipherForm(const CardPath& key, PinRecord* pin, const DataBlob& in, DataBlob& out,
                                 uint16_t* sw) {
  // The caller must have held in.count to kMaxBlock. With the 00 in front, 254 bytes become 255,
  // the most a short command carries.
  uint8_t block[kMaxBlock + 1];
  block[0] = 0x00;
  std::memcpy(block + 1, in.data, in.count);
  CK_RV rv = SetEnvironment(0x01, 0xB8, static_cast<uint8_t>(key.index));
  if (rv != CKR_OK) {
    Trace("Card Siemens - Failed to set security environment");
  } else {
    // The environment is set before the PIN is presented, and a refused PIN keeps the operation
    // from running.
    if (pin != nullptr) rv = PresentPinIfAny(*pin, "Failed to verify pin");
    if (rv == CKR_OK) rv = SecurityOperation(0x80, 0x86, block, in.count + 1, out, sw);
    if (rv != CKR_OK) Trace("Card Siemens - Failed to perform security operation");
  }
  // Reached on success and on failure alike, so no copy of the block stays on the stack.
  WipeBytes(block, sizeof block);
  return rv;
}

CK_RV CCardSiemens::Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                         DataBlob& out) {
  if ((in.count > 0 && in.data == nullptr) || (out.count > 0 && out.data == nullptr))
    return CKR_ARGUMENTS_BAD;
  // Every form carries the block in one short command, with 00 in front
  // for the decipher form; nothing is ever sent empty or cut.
  if (in.count == 0 || in.count > kMaxBlock) return CKR_DATA_LEN_RANGE;
  // Zero means there is no payload to try, and the second attempt below is then skipped.
  size_t payload = 0;
  if (mechanism == CKM_RSA_X_509 && in.count > 11) {
    // A PKCS #1 block: its payload follows the first 00 from byte 2 on. A
    // block without one has no payload to fall back on.
    const uint8_t* separator = static_cast<const uint8_t*>(std::memchr(in.data + 2, 0x00, in.count - 2));
    // A 00 in the last byte would leave an empty payload, so it is refused like a missing one.
    // This happens before the card is touched.
    if (separator == nullptr || separator + 1 == in.data + in.count) {
      Trace("Card Siemens - No payload in the block");
      return CKR_DATA_LEN_RANGE;
    }
    // In a 128-byte block whose 00 stands at index 92, payload is 93 and the last 35 bytes are
    // what the second attempt sends.
    payload = static_cast<size_t>(separator + 1 - in.data);
  }
  CK_RV rv = Select(key);
  if (rv != CKR_OK) {
    Trace("Card Siemens - Failed to select key path");
    return rv;
  }
  rv = PresentPinIfAny(pin, "Failed to verify pin");
  if (rv != CKR_OK) return rv;
  const uint8_t reference = static_cast<uint8_t>(key.index);
  rv = SetEnvironment(0x41, 0xB6, reference);
  if (rv != CKR_OK) {
    Trace("Card Siemens - Failed to set security environment");
    return rv;
  }
  // Each failed attempt sets out.count to 0; the saved value gives the next one the full buffer.
  const uint32_t capacity = out.count;
  uint16_t sw = 0;
  // The whole block first, then the payload after its padding, then the
  // block deciphered.
  rv = SecurityOperation(0x9E, 0x9A, in.data, in.count, out, &sw);
  if (rv != CKR_OK && payload > 0) {
    out.count = capacity;
    rv = PresentPinIfAny(pin, "Failed to verify pin");
    if (rv == CKR_OK) rv = SecurityOperation(0x9E, 0x9A, in.data + payload, in.count - payload, out, &sw);
  }
  if (rv != CKR_OK) {
    out.count = capacity;
    rv = DecipherForm(key, &pin, in, out, &sw);
  }
  if (rv != CKR_OK) return rv;
  // SecurityOperation has replaced the count with the bytes it received, while FetchResult needs
  // the room there is. Without a 61xx the count is already the signature's length and must stay.
  if (WaitingAnswer(sw)) out.count = capacity;
  return FetchResult(sw, out, "Signature buffer too small", "Failed to get signature");
}

CK_RV CCardSiemens::Decrypt(CK_MECHANISM_TYPE, const CardPath& key, PinRecord& pin, const DataBlob& in,
                            DataBlob& out) {
  if ((in.count > 0 && in.data == nullptr) || (out.count > 0 && out.data == nullptr))
    return CKR_ARGUMENTS_BAD;
  // The result of a raw RSA operation can be as long as its input, so a smaller buffer is refused
  // before the card is used.
  if (in.count > out.count) {
    Trace("Card Siemens - Response buffer to small");
    return CKR_BUFFER_TOO_SMALL;
  }
  if (in.count == 0 || in.count > kMaxBlock) return CKR_DATA_LEN_RANGE;
  CK_RV rv = Select(key);
  if (rv != CKR_OK) {
    Trace("Card Siemens - Failed to select key file");
    return rv;
  }
  rv = PresentPinIfAny(pin, "Failed to verify pin");
  if (rv != CKR_OK) return rv;
  // The signature operation is tried first here too: raw RSA applies the private key in the same
  // way to sign and to decipher.
  rv = SetEnvironment(0x01, 0xB6, static_cast<uint8_t>(key.index));
  if (rv != CKR_OK) {
    Trace("Card Siemens - Failed to set security environment");
    return rv;
  }
  const uint32_t capacity = out.count;
  uint16_t sw = 0;
  rv = SecurityOperation(0x9E, 0x9A, in.data, in.count, out, &sw);
  if (rv != CKR_OK) {
    Trace("Card Siemens - Failed to perform security operation");
    out.count = capacity;
    // The null pin means the one presented above is not sent again. DecipherForm sets its own
    // environment, replacing the one chosen for the first attempt.
    rv = DecipherForm(key, nullptr, in, out, &sw);
  }
  if (rv != CKR_OK) return rv;
  // As in Sign, only an answer still waiting on the card needs the capacity back.
  if (WaitingAnswer(sw)) out.count = capacity;
  return FetchResult(sw, out, "Response buffer to small", "Failed to get data");
}
