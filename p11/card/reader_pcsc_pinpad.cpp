// PIN entry on the reader's own key pad: the feature query and the verify
// and modify structures of the PC/SC pin-pad interface, each followed by the
// card command whose PIN blocks the reader fills in.
#include <cstring>
#include <new>
#include <vector>

#include "common/base/trace.h"
#include "p11/card/card_settings.h"
#include "p11/card/reader_pcsc.h"

using pcsc::DWORD;
using pcsc::LONG;

namespace {

constexpr DWORD kFeatureBufferSize = 256;
// One tag byte, one length byte and a four-byte control code.
constexpr size_t kTlvSize = 6;
constexpr size_t kApduHeader = 5;
// Size of the fixed part, and so the offset of the card command: the length field at 15 takes four
// bytes, giving 19. For modify it sits at 20, giving 24.
constexpr size_t kVerifyHeader = 19;
constexpr size_t kModifyHeader = 24;
constexpr size_t kAnswerExtra = 10;
// The structure holds a PIN block size in four bits.
constexpr size_t kPinBlockLimit = 15;
// The high byte is the minimum of 4 digits, the low byte the maximum of 8.
constexpr uint16_t kDefaultPinLengths = 0x0408;

constexpr uint8_t kFormatBcd = 0x01;
constexpr uint8_t kFormatAscii = 0x02;
constexpr uint8_t kFormatPositionInBytes = 0x80;
constexpr uint8_t kValidationKey = 0x02;
constexpr uint8_t kConfirmNewEnterOld = 0x03;

// Writing byte by byte keeps the result independent of host byte order and lets fields sit at odd
// offsets such as s + 5.
void PutLittle16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void PutLittle32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

bool CReaderPCSC::CheckPinPad() {
  if (!CardSettingsGet().checkPinPad) return false;
  Trace("PCSC - Check pin pad ...");
  uint8_t features[kFeatureBufferSize] = {};
  DWORD returned = 0;
  LONG rc = CardControl(card_, pcsc::kGetFeatureRequest, nullptr, 0, features, sizeof features, &returned);
  if (rc != pcsc::kSuccess) {
    Trace("PCSC - No pin pad features: '%s'", PcscErrorText(rc).c_str());
    return false;
  }
  // The size check keeps the walk below inside the buffer. A partial entry is refused because the
  // walk counts back from the end and would read every entry shifted.
  if (returned > sizeof features || returned % kTlvSize != 0) {
    Trace("PCSC - Bad pin pad features returned (%d not multiple of %d bytes)", static_cast<int>(returned),
          static_cast<int>(kTlvSize));
    return false;
  }
  Trace("PCSC - Get pin pad features returned %d bytes", static_cast<int>(returned));
  // Goes from the last entry to the first, so if a tag occurs twice, the one nearer the start is
  // stored last and wins. With 12 bytes returned it reads offset 6, then 0.
  for (size_t at = returned; at >= kTlvSize; at -= kTlvSize) {
    const uint8_t* tlv = features + at - kTlvSize;
    if (tlv[1] != 4) continue;
    // The code arrives high byte first, unlike the structure fields: 01 02 03 04 gives 0x01020304.
    uint32_t code = (static_cast<uint32_t>(tlv[2]) << 24) | (tlv[3] << 16) | (tlv[4] << 8) | tlv[5];
    if (tlv[0] == pcsc::kFeatureVerifyPinDirect) verifyCode_ = code;
    if (tlv[0] == pcsc::kFeatureModifyPinDirect) modifyCode_ = code;
  }
  Trace("PCSC - Check pin pad ... done");
  return true;
}

CK_RV CReaderPCSC::VerifyPinPad(const uint8_t* apdu, size_t length, uint8_t* response,
                                size_t* responseLength) {
  return PinPadCall(false, apdu, length, response, responseLength);
}

CK_RV CReaderPCSC::ModifyPinPad(const uint8_t* apdu, size_t length, uint8_t* response,
                                size_t* responseLength) {
  return PinPadCall(true, apdu, length, response, responseLength);
}

CK_RV CReaderPCSC::UnblockPinPad(const uint8_t*, size_t, uint8_t*, size_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// The structure is built field by field in the reader's byte order. A
// command without its header, or with PIN blocks the structure cannot
// describe, is refused before it reaches the reader.
CK_RV CReaderPCSC::PinPadCall(bool modify, const uint8_t* apdu, size_t length, uint8_t* response,
                              size_t* responseLength) {
  const char* what = modify ? "modify" : "verify";
  if (length < kApduHeader) return CKR_ARGUMENTS_BAD;
  // A modify command carries two PIN blocks of equal size, old then new: 21 bytes give (21 - 5) /
  // 2 = 8. A verify command of 13 bytes also gives 8.
  size_t block = modify ? (length - kApduHeader) / 2 : length - kApduHeader;
  if (block > kPinBlockLimit) return CKR_PIN_LEN_RANGE;
  // For example, an ASCII PIN at position 5 ends up as 0x02 | 0x80 | 0x28 = 0xAA.
  uint8_t format = (pinPadMode_ & kPinPadBcd) != 0 ? kFormatBcd : kFormatAscii;
  // A PIN after control bytes: its position in bytes (bit 7), bits 6 to 3.
  if (pinPadPosition_ > 0)
    format |= static_cast<uint8_t>(kFormatPositionInBytes | (pinPadPosition_ & 0x0F) << 3);
  uint16_t lengths = pinPadLengths_ != 0 ? pinPadLengths_ : kDefaultPinLengths;
  uint16_t language = LanguageId();
  size_t header = modify ? kModifyHeader : kVerifyHeader;
  std::vector<uint8_t> structure;
  std::vector<uint8_t> answer;
  try {
    // The zero fill is part of the message: fields not set below, such as the two timeouts at the
    // start, reach the reader as zero.
    structure.assign(header + length, 0);
    answer.assign(*responseLength + kAnswerExtra, 0);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  uint8_t* s = structure.data();
  s[2] = format;
  s[3] = static_cast<uint8_t>(block);
  if (modify) {
    // The new PIN's block starts right after the old one, so its offset equals the block size; the
    // old one's offset, s[5], stays zero.
    s[6] = static_cast<uint8_t>(block);
    PutLittle16(s + 7, lengths);
    s[9] = kConfirmNewEnterOld;
    s[10] = kValidationKey;
    s[11] = 0x03;
    PutLittle16(s + 12, language);
    PutLittle32(s + 20, static_cast<uint32_t>(length));
  } else {
    PutLittle16(s + 5, lengths);
    s[7] = kValidationKey;
    s[8] = 0xFF;
    PutLittle16(s + 9, language);
    PutLittle32(s + 15, static_cast<uint32_t>(length));
  }
  std::memcpy(s + header, apdu, length);
  DWORD returned = 0;
  // CheckPinPad stores these control codes, so it has to run first.
  LONG rc = CardControl(card_, modify ? modifyCode_ : verifyCode_, structure.data(), structure.size(),
                        answer.data(), answer.size(), &returned);
  if (rc != pcsc::kSuccess) {
    Trace("PCSC - Failed to call %s pin: '%s'", what, PcscErrorText(rc).c_str());
    return CKR_DEVICE_ERROR;
  }
  // Only a bare 64 01 becomes CKR_CANCEL. Other card status words come back with CKR_OK, so the
  // caller must still examine the response bytes.
  if (returned == 2 && answer[0] == 0x64 && answer[1] == 0x01) {
    Trace("PCSC - Failed to call %s pin: 'CANCEL'", what);
    return CKR_CANCEL;
  }
  // On entry responseLength is the caller's capacity, on success the count copied; a longer answer
  // is cut to fit.
  size_t n = returned < *responseLength ? returned : *responseLength;
  if (n > answer.size()) n = answer.size();
  std::memcpy(response, answer.data(), n);
  *responseLength = n;
  return CKR_OK;
}
