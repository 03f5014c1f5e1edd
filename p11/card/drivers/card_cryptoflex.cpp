/*
 * Drives a Cryptoflex card on top of CCardEgate, narrowing it to selecting, reading, PIN
 * verification and change, and raw RSA with an existing key. Reads and key operations share one
 * order: Select the file, present the PIN if the record holds one, then send the command to what
 * is now selected. Sign and Decrypt are the same card operation, on blocks whose byte order is
 * reversed on the way in and out. Creation, deletion and random numbers go straight to CCard.
 */
#include "p11/card/drivers/card_cryptoflex.h"

#include <algorithm>
#include <cstring>

#include "common/base/trace.h"
#include "p11/card/card_drivers.h"
#include "p11/card/drivers/card_common.h"
#include "p11/card/iso7816.h"
#include "p11/card/status_words.h"

namespace {

constexpr uint8_t kClaProprietary = 0xF0;
constexpr uint8_t kChv = 0x01;
// One short command carries the block.
constexpr size_t kMaxBlock = 255;

}  // namespace

// The protected settings are handed through so that a derived model can supply its own type, class
// byte and trace names.
CCardCryptoflex::CCardCryptoflex(CReader* reader, uint32_t type, uint8_t cla, const char* model,
                                 const char* who, const char* mechanismWho)
    : CCardEgate(reader, type, cla, model, 255, 192, who, mechanismWho) {}

// The ATR is accepted to fit Create but not looked at; class byte C0 is fixed here.
CCardCryptoflex::CCardCryptoflex(CReader* reader, const uint8_t*, size_t)
    : CCardCryptoflex(reader, kCardTypeCryptoflex, 0xC0, "Cryptoflex", "Card Cryptoflex", "CardCryptoflex") {}

std::unique_ptr<CCard> CCardCryptoflex::Create(CReader* reader, const uint8_t* atr, size_t atrLength) {
  return std::make_unique<CCardCryptoflex>(reader, atr, atrLength);
}

CK_RV CCardCryptoflex::GetAtrList(char* buffer, size_t* size) {
  return CardGetAtrList(CardFamilyId::kCryptoflex, buffer, size);
}

CK_RV CCardCryptoflex::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  return CardRawRsaMechanismList(mechanismWho_, list, count);
}

// Minimum and maximum are both 1024, so a caller is offered that one modulus size.
CK_RV CCardCryptoflex::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  return CardRawRsaMechanismInfo(mechanismWho_, type, 1024, 1024, info);
}

CK_RV CCardCryptoflex::SelectAid(const uint8_t*, size_t) { return CKR_FUNCTION_FAILED; }

// The result of SelectApplication is dropped on purpose: the SELECT that follows decides, and its
// error is what the caller sees. The test is on length alone, so 3F00 takes this route too.
CK_RV CCardCryptoflex::Select(const CardPath& path) {
  // A bare identifier lives in the application.
  if (path.size() == 2) (void)SelectApplication();
  return CCardEgate::Select(path);
}

// The officer's record is refused before the check for an empty one, so it gives an error even
// without a PIN. For other records no PIN means success with nothing sent.
CK_RV CCardCryptoflex::VerifyPin(PinRecord& pin) {
  if (pin.pinBit == kPinBitSo) return CKR_FUNCTION_NOT_SUPPORTED;
  if (!pin.HasPin()) return CKR_OK;
  return Command(cla_, kInsVerify, 0x00, kChv, pin.pin, pin.length, nullptr, nullptr, nullptr, kApduTimeout);
}

// Goes out with class F0, unlike VerifyPin, which uses cla_.
CK_RV CCardCryptoflex::ChangePin(PinRecord& oldPin, PinRecord& newPin) {
  return PinPairCommand(kClaProprietary, kInsChangeReferenceData, kChv, oldPin, newPin);
}

CK_RV CCardCryptoflex::UnlockPin(PinRecord&, PinRecord&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCardCryptoflex::Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) {
  if (data.count > 0 && data.data == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = Select(path);
  if (rv != CKR_OK) return rv;
  rv = PresentPinIfAny(pin, "Failed to verify pin");
  if (rv != CKR_OK) return rv;
  return ReadSelected(path, data, tlvCount);
}

CK_RV CCardCryptoflex::ReadKey(const CardPath&, CardKeyRecord&) { return CKR_FUNCTION_FAILED; }

// The mechanism is ignored: the block is used as given, with no padding added or removed.
// out.count is the capacity on entry and the result's length on success; error returns leave it
// unchanged.
CK_RV CCardCryptoflex::Decrypt(CK_MECHANISM_TYPE, const CardPath& key, PinRecord& pin, const DataBlob& in,
                               DataBlob& out) {
  if ((in.count > 0 && in.data == nullptr) || (out.count > 0 && out.data == nullptr))
    return CKR_ARGUMENTS_BAD;
  if (out.count < in.count) {
    Trace("Card Cryptoflex - Response buffer to small");
    return CKR_BUFFER_TOO_SMALL;
  }
  // Never an empty block, and never one cut to fit a short command.
  if (in.count == 0 || in.count > kMaxBlock) return CKR_DATA_LEN_RANGE;
  CK_RV rv = Select(key);
  if (rv != CKR_OK) {
    Trace("Card Cryptoflex - Failed to select key file");
    return rv;
  }
  rv = PresentPinIfAny(pin, "Failed to verify pin");
  if (rv != CKR_OK) return rv;
  uint8_t block[kMaxBlock];
  // The length check above keeps this copy within block. A block 00 01 FF is sent as FF 01 00. As
  // the input is fully copied first, in and out may share a buffer.
  std::reverse_copy(in.data, in.data + in.count, block);
  size_t got = in.count;
  uint16_t sw = 0;
  rv =
      Command(cla_, kInsInternalAuthenticate, 0x00, 0x00, block, in.count, out.data, &got, &sw, kApduTimeout);
  // Wiped before rv is judged, so a failed command leaves no copy of the block on the stack
  // either.
  WipeBytes(block, sizeof block);
  if (rv != CKR_OK) {
    Trace("Card Cryptoflex - Failed to compute RSA");
    return rv;
  }
  // The result may come with the command's own answer or be left waiting. Status 61 80 means 128
  // bytes to fetch, 61 00 means 256; success with neither data nor 61 is an error.
  if (got == 0) {
    if (Sw1(sw) != 0x61) {
      Trace("Card Cryptoflex - Bad response from compute RSA");
      return CKR_FUNCTION_FAILED;
    }
    // Clipped to the caller's capacity, since GET RESPONSE writes directly into out.
    got = std::min<size_t>(Sw2(sw) == 0 ? 256 : Sw2(sw), out.count);
    rv = Command(cla_, kInsGetResponse, 0x00, 0x00, nullptr, 0, out.data, &got, nullptr, kApduTimeout);
    if (rv != CKR_OK) {
      Trace("Card Cryptoflex - Failed to get data");
      return rv;
    }
  }
  // Back to the caller's byte order, over the bytes received rather than the whole buffer.
  std::reverse(out.data, out.data + got);
  out.count = static_cast<uint32_t>(got);
  return CKR_OK;
}

CK_RV CCardCryptoflex::Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin,
                            const DataBlob& in, DataBlob& out) {
  return Decrypt(mechanism, key, pin, in, out);
}

// What the card does not do: the base class's answers.
CK_RV CCardCryptoflex::CreateDF(uint32_t size, const DataBlob& name, const uint8_t access[kFileAccessCount],
                                PinRecord& so, const CardPath& path) {
  // The qualified call runs CCard's body directly, so an override in CCardEgate is bypassed; the
  // same holds for the functions below.
  return CCard::CreateDF(size, name, access, so, path);
}
CK_RV CCardCryptoflex::CreateEF(uint32_t size, const DataBlob& contents,
                                const uint8_t access[kFileAccessCount], PinRecord& so, const CardPath& path) {
  return CCard::CreateEF(size, contents, access, so, path);
}
CK_RV CCardCryptoflex::CreateSec(uint32_t size, const DataBlob& contents,
                                 const uint8_t access[kFileAccessCount], PinRecord& so, const CardPath& path,
                                 const char* puk) {
  return CCard::CreateSec(size, contents, access, so, path, puk);
}
CK_RV CCardCryptoflex::CreateKey(CardKeyRecord& key, const uint8_t access[kFileAccessCount], PinRecord& pin,
                                 const CardPath& path) {
  return CCard::CreateKey(key, access, pin, path);
}
CK_RV CCardCryptoflex::DeleteFile(const CardPath& path, PinRecord& pin) {
  return CCard::DeleteFile(path, pin);
}
CK_RV CCardCryptoflex::DeleteAllFiles(PinRecord& pin) { return CCard::DeleteAllFiles(pin); }
CK_RV CCardCryptoflex::GenerateRandom(DataBlob& out) { return CCard::GenerateRandom(out); }
CK_RV CCardCryptoflex::GetKeyFileSize(uint32_t keyLength, uint32_t* privateSize, uint32_t* publicSize) {
  return CCard::GetKeyFileSize(keyLength, privateSize, publicSize);
}
