/*
 * Builds ISO 7816 command APDUs, exchanges them with a card through a reader, and offers helpers
 * for ATR matching, DES and TLV lengths. SendApduGetResponse rests on SendApdu, which rests on
 * Transmit, which hands the bytes to reader_. The CK_RV of these calls tells whether the exchange
 * worked, while the card's own verdict comes back in sw, so a caller has to look at both. Reading,
 * writing, signing and VerifyPin are refused here with CKR_FUNCTION_NOT_SUPPORTED. reader_ may be
 * null and is tested before each use.
 */
#include "p11/card/card.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/crypto/des.h"
#include "p11/card/iso7816.h"
#include "p11/card/reader.h"
#include "p11/card/status_words.h"

CCard::CCard(CReader* reader) : reader_(reader) {}

CCard::~CCard() {
  // Uses the reader but does not delete it, so the reader has to outlive this object. A destructor
  // cannot report the result, hence it is dropped.
  if (reader_ != nullptr) (void)reader_->ConnectAndCloseCard();
  applicationPath_.Clear();
}

CK_RV CCard::Initialize(const uint8_t*, size_t) { return CKR_OK; }

CK_RV CCard::Finalize() { return CKR_OK; }

CK_RV CCard::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  static constexpr CK_MECHANISM_TYPE kOwn[] = {CKM_RSA_PKCS};
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG n = std::size(kOwn);
  // A null list is a size query: it skips both this test and the copy, and gets the count with
  // CKR_OK.
  if (list != nullptr && *count < n) {
    Trace("Card - Mechanism buffer too small");
    *count = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (list != nullptr) std::copy(std::begin(kOwn), std::end(kOwn), list);
  *count = n;
  return CKR_OK;
}

CK_RV CCard::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  if (type != CKM_RSA_PKCS) {
    Trace("Card - Unsupported mechanism 0x%lx", type);
    return CKR_MECHANISM_INVALID;
  }
  // Equal bounds: 1024 bits is the one RSA key size announced.
  info->ulMinKeySize = 1024;
  info->ulMaxKeySize = 1024;
  info->flags = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;
  return CKR_OK;
}

// b4 b5 as five digits, then b0..b3 big-endian as ten.
CK_RV CCard::GetSerialNumber(char* text, size_t* length) {
  if (text == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
  // The 15 characters are written without a terminating NUL, so the caller must go by *length.
  if (*length < 15) return CKR_BUFFER_TOO_SMALL;
  static const uint8_t kSerialFile[] = {0x3F, 0x00, 0x00, 0x02};
  uint8_t bytes[8] = {};
  DataBlob data{sizeof bytes, bytes};
  PinRecord none;
  // Depends on Read; with the one defined below, its CKR_FUNCTION_NOT_SUPPORTED is passed on.
  CK_RV rv = Read(CardPath(kSerialFile, sizeof kSerialFile), data, none, 0);
  if (rv != CKR_OK) return rv;
  // Eight bytes are asked for but only the first six are used, so a shorter answer of six or seven
  // still does.
  if (data.count < 6) return CKR_DEVICE_ERROR;
  const unsigned low = (static_cast<unsigned>(bytes[4]) << 8) | bytes[5];
  const unsigned long high = (static_cast<unsigned long>(bytes[0]) << 24) |
                             (static_cast<unsigned long>(bytes[1]) << 16) |
                             (static_cast<unsigned long>(bytes[2]) << 8) | bytes[3];
  char digits[16];
  // The largest values, 65535 and 4294967295, just fill 5 and 10 digits, so the text is 15
  // characters for any input. Bytes 00 01 E2 40 00 07 give low 7 and high 123456, hence
  // "000070000123456".
  std::snprintf(digits, sizeof digits, "%05u%010lu", low, high);
  std::memcpy(text, digits, 15);
  *length = 15;
  return CKR_OK;
}

CK_RV CCard::SetApplicationPath(const uint8_t* path, size_t length) {
  return applicationPath_.Set(path, length);
}

namespace {

// Shared refusal: traces which operation was asked for and returns the code that tells the caller
// it does not exist here.
CK_RV NotSupported(const char* text) {
  Trace("%s", text);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

CK_RV CCard::SelectAid(const uint8_t*, size_t) { return NotSupported("Card - Select AID not supported"); }
CK_RV CCard::Select(const CardPath&) { return NotSupported("Card - Select not supported"); }
// A fixed answer; the card is not asked, so the number does not fall after a wrong PIN.
uint32_t CCard::GetPinTriesLeft(const PinRecord&) { return 3; }
CK_RV CCard::VerifyPin(PinRecord&) { return NotSupported("Card - Verify pin not supported"); }
CK_RV CCard::LogoutAll() { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CCard::ChangePin(PinRecord&, PinRecord&) { return NotSupported("Card - Change pin not supported"); }
CK_RV CCard::UnlockPin(PinRecord&, PinRecord&) { return NotSupported("Card - Unlock pin not supported"); }
CK_RV CCard::CreateDF(uint32_t, const DataBlob&, const uint8_t*, PinRecord&, const CardPath&) {
  return NotSupported("Card - Create DF not supported");
}
CK_RV CCard::CreateEF(uint32_t, const DataBlob&, const uint8_t*, PinRecord&, const CardPath&) {
  return NotSupported("Card - Create EF not supported");
}
CK_RV CCard::CreateSec(uint32_t, const DataBlob&, const uint8_t*, PinRecord&, const CardPath&, const char*) {
  return NotSupported("Card - Create Sec not supported");
}
CK_RV CCard::CreateKey(CardKeyRecord&, const uint8_t*, PinRecord&, const CardPath&) {
  return NotSupported("Card - Create key not supported");
}
CK_RV CCard::DeleteFile(const CardPath&, PinRecord&) {
  return NotSupported("Card - Delete file not supported");
}
CK_RV CCard::DeleteAllFiles(PinRecord&) { return NotSupported("Card - Delete all files not supported"); }
CK_RV CCard::Read(const CardPath&, DataBlob&, PinRecord&, uint32_t) {
  return NotSupported("Card - Read not supported");
}
CK_RV CCard::ReadKey(const CardPath&, CardKeyRecord&) {
  return NotSupported("Card - Read key not supported");
}
CK_RV CCard::Write(const CardPath&, const DataBlob&, PinRecord&) {
  return NotSupported("Card - Write not supported");
}
CK_RV CCard::Decrypt(CK_MECHANISM_TYPE, const CardPath&, PinRecord&, const DataBlob&, DataBlob&) {
  return NotSupported("Card - Decrypt not supported");
}
CK_RV CCard::Sign(CK_MECHANISM_TYPE, const CardPath&, PinRecord&, const DataBlob&, DataBlob&) {
  return NotSupported("Card - Sign not supported");
}
CK_RV CCard::SeedRandom(const DataBlob&) { return NotSupported("Card - Seed random not supported"); }
CK_RV CCard::GenerateRandom(DataBlob&) { return NotSupported("Card - Generate random not supported"); }
CK_RV CCard::GetKeyFileSize(uint32_t, uint32_t*, uint32_t*) { return CKR_FUNCTION_FAILED; }

CK_RV CCard::SendApdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t lc,
                      uint8_t* response, size_t* responseLength, uint16_t* sw, uint32_t timeout) {
  // The extended length field has two bytes, so 65535 is the most it can carry.
  if (lc >= 65536) {
    Trace("Card - Too much data (%d bytes)", static_cast<int>(lc));
    return CKR_DEVICE_ERROR;
  }
  if (lc > 0 && data == nullptr) return CKR_ARGUMENTS_BAD;
  // Both pointers are needed to get data back. Without them the answer's data is dropped and only
  // the status words are kept.
  const bool wantResponse = response != nullptr && responseLength != nullptr;
  const size_t expected = wantResponse ? *responseLength : 0;
  if (expected > 65536) return CKR_ARGUMENTS_BAD;
  // The command and then the response share one buffer, wiped when it goes
  // (commands carry PINs).
  size_t size = std::max<size_t>(258, lc + 15);
  // The lc + 15 above covers four header bytes, up to three length bytes, the data and up to two
  // Le bytes. An answer needs two bytes more than its data, for the status words.
  if (wantResponse) size = std::max(size, expected + 2);
  CBuffer work;
  if (work.Reserve(size) != CKR_OK) return CKR_HOST_MEMORY;
  uint8_t* apdu = work.GetData();
  size_t n = 0;
  apdu[n++] = cla;
  apdu[n++] = ins;
  apdu[n++] = p1;
  apdu[n++] = p2;
  // Up to 255 bytes take a one-byte length: 200 goes out as C8. From 256 on a zero byte announces
  // two length bytes: 300 goes out as 00 01 2C.
  const bool extended = lc >= 256;
  if (lc > 0) {
    if (extended) {
      apdu[n++] = 0x00;
      apdu[n++] = static_cast<uint8_t>(lc >> 8);
    }
    apdu[n++] = static_cast<uint8_t>(lc);
    std::memcpy(apdu + n, data, lc);
    n += lc;
  }
  // Le 00 asks for 256 (or 65536) bytes: any length from 256 up becomes 00.
  const bool t1 = reader_ != nullptr && reader_->protocol() == 1;
  // A command with data gets an Le only under T=1. Otherwise the card announces its answer in the
  // status words, and SendApduGetResponse fetches it.
  if (wantResponse && (lc == 0 || t1)) {
    // An extended command has a two-byte Le: 300 becomes 01 2C and 65536 becomes 00 00. In a short
    // command 300 becomes the single byte 00.
    if (lc > 0 && extended) apdu[n++] = expected >= 65536 ? 0 : static_cast<uint8_t>(expected >> 8);
    apdu[n++] = expected >= 256 && !(lc > 0 && extended) ? 0 : static_cast<uint8_t>(expected);
  }
  DataBlob command{static_cast<uint32_t>(n), apdu};
  // The answer overwrites the command in the same memory, so apdu cannot be sent again after
  // Transmit; a repeat has to be built anew from the caller's data.
  uint8_t* answer = apdu;
  // The whole buffer takes the answer: a card that sends more than asked
  // is cut below, not refused by the reader.
  DataBlob received{static_cast<uint32_t>(size), answer};
  CK_RV rv = Transmit(command, received, timeout);
  if (rv != CKR_OK) return rv;
  // Even an answer without data has two status bytes; without this test the subtraction below
  // would wrap.
  if (received.count < 2 || received.count > size) {
    Trace("Card - Illegal response from card");
    return CKR_DEVICE_ERROR;
  }
  const size_t dataBytes = received.count - 2;
  // The last two bytes are the status, high byte first: 90 00 becomes 0x9000.
  if (sw != nullptr) *sw = static_cast<uint16_t>((answer[dataBytes] << 8) | answer[dataBytes + 1]);
  if (wantResponse) {
    // Data beyond the caller's room is cut without an error; *responseLength gives the bytes
    // really copied.
    const size_t copy = std::min(dataBytes, expected);
    std::memmove(response, answer, copy);
    *responseLength = copy;
  }
  return CKR_OK;
}

namespace {

void AppendHex(std::string& line, const uint8_t* bytes, size_t n, bool blanks) {
  char two[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, blanks ? "%.2x " : "%.2x", bytes[i]);
    line += two;
  }
}

constexpr size_t kTraceLimit = 258;

}  // namespace

CK_RV CCard::Transmit(const DataBlob& command, DataBlob& response, uint32_t timeout) {
  if (reader_ == nullptr || command.data == nullptr || response.data == nullptr) return CKR_GENERAL_ERROR;
  const bool tracing = TraceIsOn();
  const bool select = command.count > 1 && command.data[1] == kInsSelect;
  if (tracing) {
    std::string line;
    // In a command built by SendApdu the data starts at the sixth byte or later, so these five
    // show the header and length but no PIN. Only SELECT, whose data names a file or application,
    // is traced further.
    AppendHex(line, command.data, std::min<size_t>(command.count, 5), true);
    if (select && command.count > 5)
      AppendHex(line, command.data + 5, std::min<size_t>(command.count, kTraceLimit) - 5, false);
    Trace("   %s", line.c_str());
  }
  size_t length = response.count;
  CK_RV rv = reader_->ConnectAndTransmit(command.data, command.count, response.data, &length, timeout);
  // Keeps the count within the caller's buffer even if the reader reports more than it was
  // offered.
  if (rv == CKR_OK && length > response.count) length = response.count;
  if (tracing) {
    std::string line;
    if (rv != CKR_OK) {
      line = "reader error";
    } else if (select) {
      AppendHex(line, response.data, std::min(length, kTraceLimit), false);
    } else {
      // For commands other than SELECT only the status words are traced, as the data may be
      // confidential.
      AppendHex(line, response.data + (length >= 2 ? length - 2 : 0), std::min<size_t>(length, 2), false);
    }
    if (rv == CKR_OK) {
      char count[24];
      std::snprintf(count, sizeof count, " (0x%.2x)", static_cast<unsigned>(length));
      line += count;
    }
    Trace("     -> %s", line.c_str());
  }
  // On failure response.count keeps the offered size, so it must not be read as a number of
  // received bytes.
  if (rv == CKR_OK) response.count = static_cast<uint32_t>(length);
  return rv;
}

CK_RV CCard::SendApduGetResponse(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data,
                                 size_t lc, uint8_t* response, size_t* responseLength, uint16_t* sw,
                                 uint32_t timeout) {
  uint16_t status = 0;
  const bool wantResponse = response != nullptr && responseLength != nullptr;
  const size_t capacity = wantResponse ? *responseLength : 0;
  size_t got = capacity;
  CK_RV rv = SendApdu(cla, ins, p1, p2, data, lc, response, wantResponse ? &got : nullptr, &status, timeout);
  if (rv != CKR_OK) return rv;
  if (!wantResponse) got = 0;
  // Status 6C means a wrong Le, with the right one in the second byte: 6C 10 repeats the command
  // with 16, and 6C 00 with 256.
  if (wantResponse && Sw1(status) == 0x6C) {
    // Once more with the length the card named; what exceeds the caller's
    // room is dropped.
    const size_t named = Sw2(status) == 0 ? 256 : Sw2(status);
    CBuffer again;
    if (again.Reserve(named) != CKR_OK) return CKR_HOST_MEMORY;
    size_t n = named;
    rv = SendApdu(cla, ins, p1, p2, data, lc, again.GetData(), &n, &status, timeout);
    if (rv != CKR_OK) return rv;
    // The repeat went to a buffer of the card's size, since the caller's may be smaller. Its
    // status replaces the first one and is what the loop below looks at.
    got = std::min(n, capacity);
    std::memcpy(response, again.GetData(), got);
  }
  // A T=0 card leaves the answer waiting; bounded, as a card may say so for
  // ever.
  for (int round = 0; wantResponse && round < 256 && got < capacity; ++round) {
    // 61 xx announces xx more bytes and may recur after each part. 9F xx is taken that way only
    // while no data has arrived.
    const bool more = Sw1(status) == 0x61 || (Sw1(status) == 0x9F && got == 0);
    if (!more) break;
    size_t want = Sw2(status) == 0 ? 256 : Sw2(status);
    // With room for 24 bytes, 10 received and status 61 10, the card offers 16 but only 14 are
    // requested.
    want = std::min(want, capacity - got);
    size_t n = want;
    rv = SendApdu(cla, kInsGetResponse, 0x00, 0x00, nullptr, 0, response + got, &n, &status, timeout);
    if (rv != CKR_OK) return rv;
    got += n;
    // An empty answer makes no progress, so asking again could only use up the rounds.
    if (n == 0) break;
  }
  if (wantResponse) *responseLength = got;
  // This is the status of the last command sent. If the room filled up first it can still be 61
  // xx, which tells the caller that the card holds more.
  if (sw != nullptr) *sw = status;
  return CKR_OK;
}

CK_RV CCard::GetModel(CK_UTF8CHAR* field, size_t size) const {
  FillBlankField(model_, std::strlen(model_), field, size);
  return CKR_OK;
}

CK_RV CCard::GetManufacturer(CK_UTF8CHAR* field, size_t size) const {
  FillBlankField(manufacturer_, std::strlen(manufacturer_), field, size);
  return CKR_OK;
}

CK_RV CCard::GetVersion(uint8_t* major, uint8_t* minor) const {
  if (major != nullptr) *major = osMajor_;
  if (minor != nullptr) *minor = osMinor_;
  return CKR_OK;
}

CK_RV CCard::PresentPin(PinRecord& pin) {
  // With a PIN pad whose mode lacks kPinPadVerify, VerifyPin is not called, so CKR_OK alone does
  // not tell that the card has checked a PIN.
  if (reader_ != nullptr && reader_->hasPinPad() && (reader_->pinPadMode() & CReader::kPinPadVerify) == 0) {
    return CKR_OK;
  }
  return VerifyPin(pin);
}

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Folds only a to f; other characters stay as they are and so remain wildcards in MatchAtr.
char FoldHex(char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Compares at most n characters of two hex texts, ignoring case. A position counts only if both
// sides hold a hex digit, so "3B..18" matches "3b6518" but not "3b6519". The shorter text decides
// how far the comparison goes, and an empty pattern matches any text as long as n is not 0.
bool CCard::MatchAtr(const char* pattern, const char* text, size_t n) {
  if (n == 0 || pattern == nullptr || text == nullptr) return false;
  bool patternEnded = false;
  bool textEnded = false;
  for (size_t i = 0; i < n; ++i) {
    // Past a text's end every position is a wildcard, and nothing more of
    // it is read.
    if (!patternEnded && pattern[i] == '\0') patternEnded = true;
    if (!textEnded && text[i] == '\0') textEnded = true;
    if (patternEnded || textEnded) return true;
    const char a = FoldHex(pattern[i]);
    const char b = FoldHex(text[i]);
    if (IsHexDigit(a) && IsHexDigit(b) && a != b) return false;
  }
  return true;
}

// Works in place on whole blocks and adds no padding, so the caller has to pad. With chain it is
// CBC starting from a zero block, without it ECB. Each call starts the chain afresh: data split
// over two calls does not give the result of one call.
CK_RV CCard::DesCrypt(uint8_t* data, size_t length, const uint8_t* key, size_t keyLength, bool encrypt,
                      bool chain) {
  if (length % kDesBlockLength != 0) {
    Trace("Card - Bad data, not multiple of 8 bytes");
    return CKR_DEVICE_ERROR;
  }
  if (keyLength != 8 && keyLength != 16 && keyLength != 24) {
    Trace("Card - Bad key, not 8, 16 or 24 bytes");
    return CKR_DEVICE_ERROR;
  }
  // Comes after the length tests, so empty data with a wrong key length is still an error, while
  // null pointers are accepted here.
  if (length == 0) return CKR_OK;
  if (data == nullptr || key == nullptr) return CKR_ARGUMENTS_BAD;
  Des3Context context;
  if (Des3SetKey(&context, key, keyLength) != 0) return CKR_DEVICE_ERROR;
  uint8_t chaining[kDesBlockLength] = {};
  uint8_t block[kDesBlockLength];
  const int direction = encrypt ? kDesEncrypt : kDesDecrypt;
  for (size_t at = 0; at < length; at += kDesBlockLength) {
    uint8_t* p = data + at;
    if (encrypt) {
      if (chain) {
        // Mixes in the previous ciphertext block before encrypting; for the first block that is
        // all zeros and changes nothing.
        for (size_t i = 0; i < kDesBlockLength; ++i) p[i] ^= chaining[i];
      }
      Des3EcbBlock(&context, direction, block, p);
      std::memcpy(p, block, kDesBlockLength);
      std::memcpy(chaining, block, kDesBlockLength);
    } else {
      // Decryption overwrites p, but the next block needs this ciphertext for its XOR, so it is
      // saved first.
      uint8_t cipher[kDesBlockLength];
      std::memcpy(cipher, p, kDesBlockLength);
      Des3EcbBlock(&context, direction, block, p);
      if (chain) {
        for (size_t i = 0; i < kDesBlockLength; ++i) block[i] ^= chaining[i];
      }
      std::memcpy(p, block, kDesBlockLength);
      std::memcpy(chaining, cipher, kDesBlockLength);
    }
  }
  // The context holds the key schedule, and block the last output, which is plaintext after
  // decrypting.
  WipeBytes(&context, sizeof context);
  WipeBytes(block, sizeof block);
  WipeBytes(chaining, sizeof chaining);
  return CKR_OK;
}

// Adds up the sizes, headers included, of up to count consecutive TLVs with one-byte tags. Only
// headers are read, so the total may exceed available: from the first five bytes of a file a
// caller can learn how much to read. The result is 0 when the first header cannot be used.
size_t CCard::GetTlvLength(const uint8_t* bytes, size_t available, uint32_t count) {
  size_t total = 0;
  while (bytes != nullptr && available > 2 && count > 0) {
    // FF FF in place of a tag and length ends the list; what was added up so far is returned.
    if (bytes[0] == 0xFF && bytes[1] == 0xFF) break;
    const uint8_t l = bytes[1];
    size_t length = 0;
    // The header counts too: 30 03 gives 5, 30 81 90 gives 144 + 3 = 147, and 30 82 01 00 gives
    // 256 + 4 = 260.
    if (l == 0x81) {
      if (available < 3) break;
      length = static_cast<size_t>(bytes[2]) + 3;
    } else if (l == 0x82) {
      if (available < 4) break;
      length = ((static_cast<size_t>(bytes[2]) << 8) | bytes[3]) + 4;
    } else if (l > 0x82 || l == 0x00) {
      break;
    } else {
      length = static_cast<size_t>(l) + 2;
    }
    total += length;
    // Stops before stepping past the given bytes, which also keeps the subtraction below from
    // wrapping.
    if (count <= 1 || length >= available) break;
    bytes += length;
    available -= length;
    --count;
  }
  return total;
}
