/*
 * Selects files, presents the PIN and runs raw RSA on the card, with Command sending one APDU and
 * mapping its status word for the steps after selection. SelectAid remembers the application name,
 * and file selection and the PIN check call it again without a name to bring that application
 * back. A selection leaves the file's size in selectedFileSize_, which bounds the reads and
 * updates that follow, so the file must be selected first. Decrypt and Sign present the PIN, send
 * the block with Compute and then fetch the waiting result with GET RESPONSE, in that order.
 */
#include "p11/card/drivers/card_proton.h"

#include <algorithm>
#include <cstring>

#include "common/base/trace.h"
#include "p11/card/drivers/card_common.h"
#include "p11/card/drivers/card_setec_pkcs1.h"
#include "p11/card/drivers/card_status_maps.h"
#include "p11/card/iso7816.h"
#include "p11/card/reader.h"
#include "p11/card/status_words.h"

namespace {

constexpr uint8_t kClaIso = 0x00;
constexpr uint8_t kClaCard = 0x80;  // SELECT, READ, UPDATE, compute, challenge
constexpr uint8_t kInsCompute = 0x54;

// The longest answer a short APDU can bring, and so the size of the buffer Decrypt reserves before
// it asks for the result.
constexpr size_t kAnswer = 256;
constexpr size_t kPinBlock = 8;
// The host pads signatures for the one key size the card has.
constexpr size_t kModulusBytes = 128;
// PIN-pad verification of BCD digits, 4 to 4 of them.
constexpr uint8_t kPinPadMode = CReader::kPinPadBcd | CReader::kPinPadVerify;
constexpr uint16_t kPinPadLengths = 0x0404;
constexpr uint16_t kSwNoInstruction = 0x6D00;

// The length to ask for in GET RESPONSE, from the low status byte: 6180 gives 128, and 6100 gives
// 256 because a zero there cannot mean an empty answer.
size_t AnswerLength(uint16_t sw) { return Sw2(sw) == 0 ? kAnswer : Sw2(sw); }

}  // namespace

CCardProton::CCardProton(CReader* reader) : CCard(reader) {
  type_ = kCardTypePlain;
  manufacturer_ = "Proton";
  model_ = "Prisma EP";
  osMajor_ = 0;
  osMinor_ = 0;
  // Both members are uint8_t, so the sizes passed here must not go above 255.
  readChunk_ = CardChunk(reader, 255);
  writeChunk_ = CardChunk(reader, 192);
}

std::unique_ptr<CCard> CCardProton::Create(CReader* reader, const uint8_t*, size_t) {
  return std::make_unique<CCardProton>(reader);
}

CK_RV CCardProton::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  return CardRawRsaMechanismList("CardProton", list, count);
}

CK_RV CCardProton::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  // The smallest and largest key size are both 1024 bits, which agrees with kModulusBytes (1024 /
  // 8 = 128), the length Sign pads to.
  return CardRawRsaMechanismInfo("CardProton", type, 1024, 1024, info);
}

CK_RV CCardProton::MapStatusWord(uint16_t sw) { return MapStatusWordWith(kPassportStatusMap, sw); }

CK_RV CCardProton::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc,
                           uint8_t* response, size_t* responseLength, uint16_t* sw, uint32_t timeout) {
  return CardMappedApdu(*this, cla, ins, p1, p2, data, lc, response, responseLength, sw, timeout);
}

// ----- selection ----------------------------------------------------------------------

CK_RV CCardProton::SelectAid(const uint8_t* aid, size_t length) {
  // A length of zero is a valid call: it selects the name stored earlier, which is how the other
  // methods return to the application. Only a non-zero length replaces the stored name.
  if (length > 0 && aid == nullptr) return CKR_ARGUMENTS_BAD;
  if (length > 0 && aid_.Set(aid, length) != CKR_OK) return CKR_HOST_MEMORY;
  return CardSelectName(*this, kClaIso, aid_.GetData(), aid_.GetLength());
}

CK_RV CCardProton::SelectCommand(uint8_t p1, const uint8_t* data, size_t lc) {
  // The SELECT in the card's class, its GET RESPONSE in the ISO one.
  return CardSelectWith(
      CardSelectForm{.cla = kClaCard, .responseCla = kClaIso}, p1, 0x00, data, lc, &selectedFileSize_,
      [&](uint8_t cla, uint8_t ins, uint8_t q1, uint8_t q2, const uint8_t* bytes, size_t n, uint8_t* response,
          size_t* length, uint16_t* sw) {
        // The length is capacity on the way in and byte count on the way out, so the first attempt
        // may overwrite it. The capacity is kept for the retry.
        const size_t room = *length;
        CK_RV rv = SendApdu(cla, ins, q1, q2, bytes, n, response, length, sw, kApduTimeout);
        // The same function also carries the GET RESPONSE of a selection, so the instruction is
        // checked: only a SELECT answered 6D00 is sent again.
        if (rv == CKR_OK && ins == kInsSelect && *sw == kSwNoInstruction) {
          // Another application has the card: the stored one again, then
          // once more.
          (void)SelectAid(nullptr, 0);
          *length = room;
          // The second answer stands whatever it is. There is no loop, so a card that keeps
          // answering 6D00 cannot hold the caller here.
          rv = SendApdu(cla, ins, q1, q2, bytes, n, response, length, sw, kApduTimeout);
        }
        return rv;
      },
      [&](uint16_t sw) { return MapStatusWord(sw); });
}

CK_RV CCardProton::Select(const CardPath& path) {
  // The master file goes with its identifier as data.
  return CardSelectPath(
      path, true, [&](uint8_t p1, const uint8_t* data, size_t lc) { return SelectCommand(p1, data, lc); },
      [&] { (void)SelectAid(nullptr, 0); });
}

// ----- PINs -----------------------------------------------------------------------------

void CCardProton::FormatPinBlock(const PinRecord& pin, uint8_t block[8]) {
  // Filling with FF first gives the unused tail its F nibbles, which the digit count below depends
  // on when the PIN is shorter than seven bytes.
  std::memset(block, 0xFF, kPinBlock);
  const size_t bytes = std::min<size_t>(pin.length, kPinBlock - 1);
  if (bytes > 0) std::memcpy(block + 1, pin.pin, bytes);
  // Digits: the seven bytes' nibbles less the trailing F nibbles.
  size_t digits = 2 * (kPinBlock - 1);
  // Walks back from the last byte and stops at the first nibble that is not F. With PIN bytes 12
  // 34 FF FF FF, five bytes of FF take 14 down to 4 and the 4 of 34 ends the loop, so the block
  // starts with 24. With 12 34 5F the count is 5, and with no digits at all it is 0.
  for (size_t i = kPinBlock - 1; i >= 1 && digits > 0; --i) {
    if ((block[i] & 0x0F) != 0x0F) break;
    --digits;
    if ((block[i] >> 4) != 0x0F) break;
    --digits;
  }
  block[0] = static_cast<uint8_t>(0x20 + digits);
}

CK_RV CCardProton::VerifyPin(PinRecord& pin) {
  // The security officer's record is refused before anything is sent, and a record without a PIN
  // counts as success, also without a command.
  if (pin.pinBit == kPinBitSo) return CKR_FUNCTION_FAILED;
  if (!pin.HasPin()) return CKR_OK;
  const bool pinPad = reader_ != nullptr && reader_->hasPinPad();
  // The application SELECT must not go to the PIN pad.
  if (pinPad) reader_->SetPinPadMode(0);
  (void)SelectAid(nullptr, 0);
  uint8_t block[kPinBlock];
  if (pinPad) {
    std::memset(block, 0xFF, sizeof block);
    // 24 is what FormatPinBlock would write for four digits. It is fixed here because the pad is
    // set to accept exactly four and the host never sees them.
    block[0] = 0x24;
    reader_->SetPinPadMode(kPinPadMode);
    reader_->SetPinPadLengths(kPinPadLengths);
    // The digits go after the block's first byte, which stays 24.
    reader_->SetPinPadPosition(1);
  } else {
    FormatPinBlock(pin, block);
  }
  const CK_RV rv = Command(kClaIso, kInsVerify, 0x00, pin.reference, block, sizeof block, nullptr, nullptr,
                           nullptr, kApduTimeout);
  // Without a PIN pad the block holds the PIN in the clear, so it is wiped before the result is
  // looked at, on failure as well as on success.
  WipeBytes(block, sizeof block);
  return rv;
}

CK_RV CCardProton::ChangePin(PinRecord&, PinRecord&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCardProton::UnlockPin(PinRecord&, PinRecord&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCardProton::GetChallenge(uint8_t* out, size_t length) {
  return CardGetChallenge(out, length, 8, [&](uint8_t* piece, size_t* got) {
    // One GET CHALLENGE for each piece; the 8 above is the largest piece asked of the card.
    return Command(kClaCard, kInsGetChallenge, 0x00, 0x00, nullptr, 0, piece, got, nullptr, kApduTimeout);
  });
}

// ----- reading and writing -----------------------------------------------------------

CK_RV CCardProton::Read(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) {
  // This has to come first: selectedFileSize_ in the call below is the size of the file selected
  // here.
  CK_RV rv = CardSelectToRead(*this, path, data, pin);
  if (rv != CKR_OK) return rv;
  return CardReadBinary(data, path.index, selectedFileSize_, tlvCount, readChunk_,
                        [&](uint64_t offset, uint8_t* out, size_t want, size_t* got) {
                          // P1 bit 8 would name a short file identifier.
                          if (offset > 0x7FFF) return CKR_DEVICE_ERROR;
                          *got = want;
                          // The offset is split over P1 and P2, high byte first: offset 0123 goes
                          // as P1 01 and P2 23.
                          return Command(kClaCard, kInsReadBinary, static_cast<uint8_t>(offset >> 8),
                                         static_cast<uint8_t>(offset), nullptr, 0, out, got, nullptr,
                                         kApduTimeout);
                        });
}

CK_RV CCardProton::UpdateBinary(uint32_t offset, const uint8_t* data, size_t length) {
  return CardUpdateBinary(
      offset, data, length, selectedFileSize_, writeChunk_, [&](uint64_t at, const uint8_t* bytes, size_t n) {
        // The same 15-bit limit as in Read, reported as a lack of card memory because this is a
        // write.
        if (at > 0x7FFF) return CKR_DEVICE_MEMORY;
        return Command(kClaCard, kInsUpdateBinary, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at),
                       bytes, n, nullptr, nullptr, nullptr, kApduTimeout);
      });
}

CK_RV CCardProton::Write(const CardPath& path, const DataBlob& data, PinRecord& pin) {
  return CardWriteFile(
      *this, "Card Proton", path, data, pin,
      [&](uint32_t offset, const uint8_t* bytes, size_t n) { return UpdateBinary(offset, bytes, n); });
}

// ----- the private-key operations ---------------------------------------------------------

CK_RV CCardProton::Compute(const CardPath& key, const uint8_t* data, size_t length, uint16_t* sw) {
  // An empty path has no last byte, and size() - 1 below would wrap around.
  if (key.empty()) return CKR_KEY_HANDLE_INVALID;
  const uint8_t reference = key.bytes()[key.size() - 1];
  // No response buffer is passed: the result stays on the card, and the caller derives its length
  // from *sw and fetches it with GET RESPONSE.
  const CK_RV rv =
      Command(kClaCard, kInsCompute, 0x00, reference, data, length, nullptr, nullptr, sw, kApduTimeoutCrypto);
  if (rv != CKR_OK) Trace("Card Proton - Failed to perform security operation");
  return rv;
}

CK_RV CCardProton::Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin,
                           const DataBlob& in, DataBlob& out) {
  if ((in.count > 0 && in.data == nullptr) || (out.count > 0 && out.data == nullptr))
    return CKR_ARGUMENTS_BAD;
  CK_RV rv = PresentPin(pin);
  if (rv != CKR_OK) {
    Trace("Card Proton - Failed to verify pin");
    return rv;
  }
  uint16_t sw = 0;
  rv = Compute(key, in.data, in.count, &sw);
  if (rv != CKR_OK) return rv;
  CBuffer work;  // the plain block, wiped when it goes
  if (work.Reserve(kAnswer) != CKR_OK) return CKR_HOST_MEMORY;
  size_t got = AnswerLength(sw);
  // Nothing may be sent between Compute and this command, since GET RESPONSE returns the data of
  // the command just before it.
  rv = Command(kClaIso, kInsGetResponse, 0x00, 0x00, nullptr, 0, work.GetData(), &got, nullptr, kApduTimeout);
  if (rv != CKR_OK) {
    Trace("Card Proton - Failed to get data");
    return rv;
  }
  size_t start = 0;
  // Only CKM_RSA_PKCS strips padding. For other mechanisms start stays 0 and the whole block is
  // returned.
  if (mechanism == CKM_RSA_PKCS && !SetecRemovePkcs1Type2(work.GetData(), got, &start)) {
    Trace("Card Setec - Failed to remove PKCS1 padding");
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  const size_t length = got - start;
  if (length > out.count) {
    Trace("Card Proton - Data buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  if (length > 0) std::memcpy(out.data, work.GetData() + start, length);
  out.count = static_cast<uint32_t>(length);
  return CKR_OK;
}

CK_RV CCardProton::Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                        DataBlob& out) {
  if ((in.count > 0 && in.data == nullptr) || (out.count > 0 && out.data == nullptr))
    return CKR_ARGUMENTS_BAD;
  uint8_t padded[kModulusBytes];
  const uint8_t* block = in.data;
  size_t length = in.count;
  // CKM_RSA_PKCS turns the input into a full 128-byte block on the host. With another mechanism
  // the caller's bytes go to the card as they are.
  if (mechanism == CKM_RSA_PKCS) {
    if (!SetecPadPkcs1Type1(in.data, in.count, padded, sizeof padded)) {
      Trace("Card Proton - Failed to add padding");
      return CKR_DATA_LEN_RANGE;
    }
    block = padded;
    length = sizeof padded;
  }
  CK_RV rv = PresentPin(pin);
  if (rv != CKR_OK) {
    Trace("Card Proton - Failed to verify pin");
    return rv;
  }
  uint16_t sw = 0;
  rv = Compute(key, block, length, &sw);
  if (rv != CKR_OK) return rv;
  size_t got = AnswerLength(sw);
  // Checked before the fetch because the card's answer is written straight into the caller's
  // buffer. out.count is its capacity until success, when it becomes the signature's length.
  if (got > out.count) {
    Trace("Card Proton - Signature buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  rv = Command(kClaIso, kInsGetResponse, 0x00, 0x00, nullptr, 0, out.data, &got, nullptr, kApduTimeout);
  if (rv != CKR_OK) {
    Trace("Card Proton - Failed to get signature");
    return rv;
  }
  out.count = static_cast<uint32_t>(got);
  return CKR_OK;
}
