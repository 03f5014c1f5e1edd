// The CardOS driver's files and keys: key bodies, secret-object files, key
// files, generating and reading keys.
#include <algorithm>
#include <cstring>

#include "common/base/trace.h"
#include "p11/card/drivers/card_siemens.h"
#include "p11/card/iso7816.h"
#include "p11/card/status_words.h"

namespace {

// The longest answer to a short command; a length byte of 00 stands for it.
constexpr size_t kAnswer = 256;
// A CRT key file; its body must fit.
constexpr uint32_t kCrtKeyFileSize = 512;
// The shortest GET DATA answer of a modulus: its bits and 1024 bits.
constexpr size_t kModulusAnswerMinimum = 130;

}  // namespace

// ----- file parameters and key bodies ------------------------------------------------------

CK_RV CCardSiemens::FormatKey(const CardKeyRecord& key, uint8_t* buffer, size_t* length) {
  // Too short a key is the body's to refuse first.
  if (key.modulusBits >= 512 &&
      (buffer == nullptr || length == nullptr || *length < 8 || key.modulusBits > 0xFFFF)) {
    Trace("CardSiemens - Failed to format key");
    return CKR_DEVICE_ERROR;
  }
  // A key under 512 bits gets here even with a null buffer or length, so FormatKeyBody has to
  // refuse it before it touches either.
  return FormatKeyBody(key, true, buffer, length);
}

// ----- creating files -------------------------------------------------------------------

CK_RV CCardSiemens::CreateObjectFile(uint32_t size, const DataBlob& contents,
                                     const uint8_t access[kFileAccessCount], PinRecord&,
                                     const CardPath& path) {
  // Lock reads access[1] at the end, so a missing access list is refused before anything is
  // created.
  if (access == nullptr || (contents.count > 0 && contents.data == nullptr)) return CKR_ARGUMENTS_BAD;
  uint16_t fid = 0;
  CK_RV rv = SelectParent(path, 4, &fid);
  if (rv != CKR_OK) return rv;
  // A size of 0 means as large as the contents: 40 bytes make a 40-byte file. An explicit size of
  // 32 for the same contents is refused below, still before the file exists.
  if (size == 0) size = contents.count;
  if (size < contents.count) {
    Trace("Card Siemens - File too small (%d bytes needed)", static_cast<int>(contents.count));
    return CKR_DEVICE_ERROR;
  }
  rv = CreateWithParameters(kCardFileSec, fid, size, access, nullptr, 0);
  if (rv != CKR_OK) return rv;
  rv = UpdateBinary(0, contents.data, contents.count);
  if (rv != CKR_OK) {
    Trace("Card Siemens - Failed to write file content");
    return rv;
  }
  // The lock comes last, once the content has been written.
  return Lock(0x02, fid, access[1]);
}

// ----- key files -------------------------------------------------------------------------

CK_RV CCardSiemens::CreateKey(CardKeyRecord& key, const uint8_t access[kFileAccessCount], PinRecord&,
                              const CardPath& path) {
  if (access == nullptr) return CKR_ARGUMENTS_BAD;
  uint16_t fid = 0;
  CK_RV rv = SelectParent(path, 4, &fid);
  if (rv != CKR_OK) return rv;
  // The default is stored in the caller's record, so the size chosen here and the body formatted
  // from that record follow the same form.
  if (key.keyForm == 0) key.keyForm = kCardKeyFormCrt;
  const bool generate = key.generateOnCard != 0;
  // Held in 64 bits so that a huge modulusBits can't wrap round and pass the limit below. A plain
  // 1024-bit key with a 3-byte exponent needs 128 * 3 + 20 + 3 = 407 bytes.
  uint64_t size = kCrtKeyFileSize;
  if (key.keyForm == kCardKeyFormPlain)
    size = static_cast<uint64_t>(key.modulusBits / 8) * 3 + 20 + key.publicExponent.length;
  if (size > 0xFFFF) return CKR_DEVICE_ERROR;
  // A written key is formatted before anything is created.
  CBuffer body;  // key material: wiped when it goes
  size_t bodyLength = 0;
  if (!generate) {
    rv = FormatKeyFile(key, static_cast<size_t>(size), body, &bodyLength);
    if (rv != CKR_OK) return rv;
  }
  rv = CreateWithParameters(kCardFileKey, fid, static_cast<uint32_t>(size), access, nullptr, 0);
  if (rv != CKR_OK) return rv;
  // A generated key has no body to write: the card fills the file, and GenerateKey puts the public
  // half into key.
  if (generate) {
    rv = GenerateKey(path, key);
    if (rv != CKR_OK) Trace("Card Siemens - Failed to generate key");
    return rv;
  }
  return WriteKeyFile(path, body.GetData(), bodyLength);
}

CK_RV CCardSiemens::GenerateKey(const CardPath& path, CardKeyRecord& key) {
  const size_t e = key.publicExponent.length;
  if (e > 4) {
    Trace("Card Siemens - Public exponent too big");
    return CKR_DEVICE_ERROR;
  }
  // The exponent is an input to generation, so the record must already carry one of 1 to 4 bytes.
  if (e == 0 || key.modulusBits > 0xFFFF) return CKR_DEVICE_ERROR;
  CK_RV rv = GenerateKeyCommand(key);
  if (rv != CKR_OK) {
    Trace("Card Siemens - Failed to generate key");
    return rv;
  }
  // Reading the key back replaces the modulus, its bit count and the exponent in the record with
  // what the card holds.
  rv = ReadKey(path, key);
  if (rv != CKR_OK) Trace("Card Siemens - Failed to read modulus");
  return rv;
}

CK_RV CCardSiemens::ReadKeyComponent(uint8_t component, size_t minimum, uint8_t* value, size_t capacity,
                                     size_t* length, uint32_t* bits, const char* askFailure,
                                     const char* illegal) {
  uint16_t sw = 0;
  // Sent without asking for an answer, so that the card replies 6Cxx with the exact length.
  // SendApdu hands over the raw status word, and a status other than 6Cxx counts as a failure
  // here.
  CK_RV rv = SendApdu(cla_, kInsGetData, 0x01, component, nullptr, 0, nullptr, nullptr, &sw, kApduTimeout);
  if (rv != CKR_OK || Sw1(sw) != 0x6C) {
    Trace("CardSiemens - %s", askFailure);
    return CKR_DEVICE_ERROR;
  }
  uint8_t answer[kAnswer];
  // 6C82 asks for 130 bytes; 6C00 stands for 256, which is just what answer holds.
  size_t got = Sw2(sw) == 0 ? kAnswer : Sw2(sw);
  rv = Command(kInsGetData, 0x01, component, nullptr, 0, answer, &got, nullptr, kApduTimeout);
  if (rv != CKR_OK) {
    Trace("CardSiemens - Failed to read modulus");
    return rv;
  }
  // The length in bits names whole bytes, and only those that came.
  const size_t n = got >= 2 ? (static_cast<size_t>((answer[0] << 8) | answer[1]) + 7) / 8 : 0;
  // n is 0 when fewer than two bytes came, and testing that first keeps got - 2 from wrapping. A
  // 1024-bit modulus answers 04 00 and 128 bytes: got is 130, n is 128, and both limits hold.
  if (got < minimum || n == 0 || n > got - 2 || n > capacity) {
    Trace("CardSiemens - %s", illegal);
    return CKR_DEVICE_ERROR;
  }
  std::memcpy(value, answer + 2, n);
  *length = n;
  *bits = static_cast<uint32_t>((answer[0] << 8) | answer[1]);
  return CKR_OK;
}

CK_RV CCardSiemens::ReadKey(const CardPath& path, CardKeyRecord& key) {
  CK_RV rv = SelectKeyFile(path, key);
  if (rv != CKR_OK) return rv;
  size_t n = 0;
  uint32_t bits = 0;
  rv = ReadKeyComponent(0x01, kModulusAnswerMinimum, key.modulus.value, key.modulus.kCapacity, &n, &bits,
                        "Failed to ask modulus length", "Illegal response when reading modulus");
  if (rv != CKR_OK) return rv;
  key.modulus.length = static_cast<uint32_t>(n);
  // Stored before the next call, which reuses bits for the exponent's own length.
  key.modulusBits = bits;
  // The minimum of 3 is the two-byte bit count and at least one byte of exponent. A count of 17
  // bits rounds up to 3 bytes.
  rv = ReadKeyComponent(0x02, 3, key.publicExponent.value, key.publicExponent.kCapacity, &n, &bits,
                        "Failed to ask public exponent length", "Illegal response reading public exponent");
  if (rv != CKR_OK) return rv;
  key.publicExponent.length = static_cast<uint32_t>(n);
  return CKR_OK;
}
