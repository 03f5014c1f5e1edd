// CardOS file and key management: creating files and key files, writing,
// generating and reading keys, deleting files and trees.
#include <algorithm>
#include <cstring>

#include "common/base/trace.h"
#include "p11/card/drivers/card_siemens.h"
#include "p11/card/iso7816.h"
#include "p11/card/status_words.h"

namespace {

constexpr uint8_t kInsLock = 0x76;
constexpr uint8_t kInsGenerate = 0x8C;
constexpr size_t kAnswer = 256;
constexpr uint32_t kAllRoom = 0xFFFFFFFF;
// A CRT key file; its body must fit.
constexpr uint32_t kCrtKeyFileSize = 512;
// The shortest GET DATA answer of a modulus: its bits and 1024 bits.
constexpr size_t kModulusAnswerMinimum = 130;

uint16_t LastFid(const CardPath& path) {
  const uint8_t* p = path.bytes();
  const size_t n = path.size();
  return static_cast<uint16_t>((p[n - 2] << 8) | p[n - 1]);
}

CardPath Shortened(const CardPath& path) {
  CardPath parent(path);
  parent.path.count = path.path.count - 2;
  return parent;
}

}  // namespace

// ----- file parameters and key bodies ------------------------------------------------------

uint8_t CCardSiemens::MapAccessCondition(uint8_t access) { return CardOsMapAccessCondition(access); }

CK_RV CCardSiemens::FormatHeader(uint8_t kind, uint16_t fid, uint32_t size,
                                 const uint8_t access[kFileAccessCount], const uint8_t* name,
                                 size_t nameLength, uint8_t* buffer, size_t* length) {
  return CardOsFormatHeader("Card Siemens", kind, fid, size, access, name, nameLength,
                            &CardOsMapAccessCondition, buffer, length);
}

CK_RV CCardSiemens::NormaliseNumber(bool toCard, const uint8_t* number, size_t length, uint8_t* out,
                                    size_t* outLength, bool computeShift) {
  return CardOsNormaliseNumber(toCard, number, length, out, outLength, computeShift);
}

uint8_t* CCardSiemens::AppendKeyComponent(const uint8_t* number, size_t length, uint8_t* position,
                                          size_t room, bool computeShift) {
  return CardOsAppendKeyComponent("Card Siemens", number, length, position, room, computeShift);
}

CK_RV CCardSiemens::FormatKey(const CardKeyRecord& key, uint8_t* buffer, size_t* length) {
  if (key.modulusBits < 512) {
    Trace("Card Siemens - Minimum key size is 512 bits (%d)", static_cast<int>(key.modulusBits));
    return CKR_DEVICE_ERROR;
  }
  if (buffer == nullptr || length == nullptr || *length < 8 || key.modulusBits > 0xFFFF) {
    Trace("CardSiemens - Failed to format key");
    return CKR_DEVICE_ERROR;
  }
  const bool crt = key.keyForm != kCardKeyFormPlain;
  uint8_t* end = buffer + *length;
  uint8_t* p = buffer + 2;
  *p++ = 0x05;
  *p++ = crt ? 0x91 : 0x90;
  *p++ = static_cast<uint8_t>(key.modulusBits >> 8);
  *p++ = static_cast<uint8_t>(key.modulusBits);
  *p++ = 0x00;
  *p++ = crt ? 0x06 : 0x04;
  auto add = [&](const auto& c, bool shift) {
    if (p == nullptr) return;
    p = AppendKeyComponent(c.value, c.length, p, static_cast<size_t>(end - p), shift);
  };
  if (crt) {
    add(key.prime2, true);
    add(key.prime1, false);
    add(key.coefficient, false);
    add(key.exponent2, true);
    add(key.exponent1, true);
  } else {
    add(key.modulus, true);
    add(key.privateExponent, true);
    add(key.auxiliary, true);
  }
  add(key.publicExponent, true);
  if (p == nullptr) {
    Trace("CardSiemens - Failed to format key");
    return CKR_DEVICE_ERROR;
  }
  const size_t n = static_cast<size_t>(p - buffer);
  buffer[0] = static_cast<uint8_t>((n - 2) >> 8);
  buffer[1] = static_cast<uint8_t>(n - 2);
  *length = n;
  return CKR_OK;
}

// ----- creating files -------------------------------------------------------------------

CK_RV CCardSiemens::SelectParent(const CardPath& path, size_t minimum, uint16_t* fid) {
  if (path.size() < minimum || path.size() < 2) {
    Trace("Card Siemens - Bad file path");
    return CKR_DEVICE_ERROR;
  }
  *fid = LastFid(path);
  const CardPath parent = Shortened(path);
  if (parent.empty()) return CKR_OK;
  const CK_RV rv = Select(parent);
  if (rv != CKR_OK) Trace("Card Siemens - Failed to select current directory");
  return rv;
}

CK_RV CCardSiemens::CreateWithParameters(uint8_t kind, uint16_t fid, uint32_t size,
                                         const uint8_t access[kFileAccessCount], const uint8_t* name,
                                         size_t nameLength) {
  uint8_t header[kCardHeaderRoom];
  size_t n = sizeof header;
  CK_RV rv = FormatHeader(kind, fid, size, access, name, nameLength, header, &n);
  if (rv != CKR_OK) {
    Trace("Card Siemens - Failed to format header");
    return rv;
  }
  rv = Command(kInsCreateFile, 0x00, 0x00, header, n, nullptr, nullptr, nullptr, kApduTimeoutCreate);
  // The new file is the selected one now, so its content is written
  // against its own size, not its parent's.
  if (rv == CKR_OK) selectedFileSize_ = size;
  if (rv != CKR_OK && rv != CKR_X_FILE_INCOMPATIBLE) Trace("Card Siemens - Failed to create file header");
  return rv;
}

CK_RV CCardSiemens::Lock(uint8_t p1, uint16_t fid, uint8_t access) {
  const uint8_t id[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
  const CK_RV rv =
      Command(kInsLock, p1, MapAccessCondition(access), id, 2, nullptr, nullptr, nullptr, kApduTimeout);
  if (rv != CKR_OK) Trace("Card Siemens - Failed to lock file");
  return rv;
}

CK_RV CCardSiemens::CreateDF(uint32_t size, const DataBlob& name, const uint8_t access[kFileAccessCount],
                             PinRecord&, const CardPath& path) {
  if (access == nullptr || (name.count > 0 && name.data == nullptr)) return CKR_ARGUMENTS_BAD;
  uint16_t fid = 0;
  CK_RV rv = SelectParent(path, 2, &fid);
  if (rv != CKR_OK) return rv;
  if ((size == 0 || size == kAllRoom) && selectedFileSize_ > 128) size = selectedFileSize_ - 128;
  rv = CreateWithParameters(kCardFileDf, fid, size, access, name.data, name.count);
  if (rv == CKR_X_FILE_INCOMPATIBLE) {
    Trace("Card Siemens - Failed to create DF, but we ignore this error");
    return CKR_OK;
  }
  return rv;
}

CK_RV CCardSiemens::CreateEF(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                             PinRecord&, const CardPath& path) {
  if (access == nullptr || (contents.count > 0 && contents.data == nullptr)) return CKR_ARGUMENTS_BAD;
  uint16_t fid = 0;
  CK_RV rv = SelectParent(path, 4, &fid);
  if (rv != CKR_OK) return rv;
  uint64_t wanted = size;
  if (size == 0) wanted = contents.count;
  // "All" of a parent too small to give anything: what the contents need.
  if (size == kAllRoom) wanted = selectedFileSize_ > 64 ? selectedFileSize_ - 64 : contents.count;
  if (wanted < contents.count) {
    Trace("Card Siemens - File too small (%d bytes needed)", static_cast<int>(contents.count));
    return CKR_DEVICE_ERROR;
  }
  const uint64_t rounded = CardOsRoundFileSize(wanted);
  if (rounded > 0xFFFF) {
    Trace("Card Siemens - Failed to format header");
    return CKR_DEVICE_ERROR;
  }
  rv = CreateWithParameters(kCardFileEf, fid, static_cast<uint32_t>(rounded), access, nullptr, 0);
  if (rv != CKR_OK) return rv;
  rv = UpdateBinary(0, contents.data, contents.count);
  if (rv != CKR_OK) {
    Trace("Card Siemens - Failed to write file content");
    return rv;
  }
  if (access[1] == kFileAccessAlways) return CKR_OK;
  return Lock(0x03, fid, access[1]);
}

CK_RV CCardSiemens::CreateObjectFile(uint32_t size, const DataBlob& contents,
                                     const uint8_t access[kFileAccessCount], PinRecord&,
                                     const CardPath& path) {
  if (access == nullptr || (contents.count > 0 && contents.data == nullptr)) return CKR_ARGUMENTS_BAD;
  uint16_t fid = 0;
  CK_RV rv = SelectParent(path, 4, &fid);
  if (rv != CKR_OK) return rv;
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
  return Lock(0x02, fid, access[1]);
}

// ----- key files -------------------------------------------------------------------------

CK_RV CCardSiemens::CreateKey(CardKeyRecord& key, const uint8_t access[kFileAccessCount], PinRecord&,
                              const CardPath& path) {
  if (access == nullptr) return CKR_ARGUMENTS_BAD;
  uint16_t fid = 0;
  CK_RV rv = SelectParent(path, 4, &fid);
  if (rv != CKR_OK) return rv;
  if (key.keyForm == 0) key.keyForm = kCardKeyFormCrt;
  const bool generate = key.generateOnCard != 0;
  uint64_t size = kCrtKeyFileSize;
  if (key.keyForm == kCardKeyFormPlain)
    size = static_cast<uint64_t>(key.modulusBits / 8) * 3 + 20 + key.publicExponent.length;
  if (size > 0xFFFF) return CKR_DEVICE_ERROR;
  // A written key is formatted before anything is created.
  CBuffer body;  // key material: wiped when it goes
  size_t bodyLength = 0;
  if (!generate) {
    if (body.Reserve(static_cast<size_t>(size)) != CKR_OK) return CKR_HOST_MEMORY;
    std::memset(body.GetData(), 0, static_cast<size_t>(size));
    bodyLength = static_cast<size_t>(size);
    rv = FormatKey(key, body.GetData(), &bodyLength);
    if (rv != CKR_OK) {
      Trace("Card Siemens - Format key failed");
      return rv;
    }
  }
  rv = CreateWithParameters(kCardFileKey, fid, static_cast<uint32_t>(size), access, nullptr, 0);
  if (rv != CKR_OK) return rv;
  if (generate) {
    rv = GenerateKey(path, key);
    if (rv != CKR_OK) Trace("Card Siemens - Failed to generate key");
    return rv;
  }
  return WriteKeyFile(path, body.GetData(), bodyLength);
}

CK_RV CCardSiemens::WriteKeyFile(const CardPath&, const uint8_t* body, size_t length) {
  if (body == nullptr || length < 2) return CKR_DEVICE_ERROR;
  // The length prefix lands last, so a torn write leaves no usable key.
  CK_RV rv = UpdateBinary(2, body + 2, length - 2);
  if (rv == CKR_OK) rv = UpdateBinary(0, body, 2);
  if (rv != CKR_OK) Trace("Card Siemens - Failed to write key");
  return rv;
}

CK_RV CCardSiemens::GenerateKey(const CardPath& path, CardKeyRecord& key) {
  const size_t e = key.publicExponent.length;
  if (e > 4) {
    Trace("Card Siemens - Public exponent too big");
    return CKR_DEVICE_ERROR;
  }
  if (e == 0 || key.modulusBits > 0xFFFF) return CKR_DEVICE_ERROR;
  const bool crt = key.keyForm != kCardKeyFormPlain;
  uint8_t data[12] = {0x05,
                      static_cast<uint8_t>(crt ? 0x91 : 0x90),
                      static_cast<uint8_t>(key.modulusBits >> 8),
                      static_cast<uint8_t>(key.modulusBits),
                      0x00,
                      static_cast<uint8_t>(crt ? 0x06 : 0x04),
                      static_cast<uint8_t>(e + 1),
                      0x00};
  std::memcpy(data + 8, key.publicExponent.value, e);
  CK_RV rv =
      Command(kInsGenerate, 0x03, 0x00, data, 8 + e, nullptr, nullptr, nullptr, kApduTimeoutKeyGeneration);
  if (rv != CKR_OK) {
    Trace("Card Siemens - Failed to generate key");
    return rv;
  }
  rv = ReadKey(path, key);
  if (rv != CKR_OK) Trace("Card Siemens - Failed to read modulus");
  return rv;
}

CK_RV CCardSiemens::ReadKeyComponent(uint8_t component, size_t minimum, uint8_t* value, size_t capacity,
                                     size_t* length, uint32_t* bits, const char* askFailure,
                                     const char* illegal) {
  uint16_t sw = 0;
  CK_RV rv = SendApdu(cla_, kInsGetData, 0x01, component, nullptr, 0, nullptr, nullptr, &sw, kApduTimeout);
  if (rv != CKR_OK || Sw1(sw) != 0x6C) {
    Trace("CardSiemens - %s", askFailure);
    return CKR_DEVICE_ERROR;
  }
  uint8_t answer[kAnswer];
  size_t got = Sw2(sw) == 0 ? kAnswer : Sw2(sw);
  rv = Command(kInsGetData, 0x01, component, nullptr, 0, answer, &got, nullptr, kApduTimeout);
  if (rv != CKR_OK) {
    Trace("CardSiemens - Failed to read modulus");
    return rv;
  }
  // The length in bits names whole bytes, and only those that came.
  const size_t n = got >= 2 ? (static_cast<size_t>((answer[0] << 8) | answer[1]) + 7) / 8 : 0;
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
  key.keyType = kCardKeyTypeRsa;
  CK_RV rv = Select(path);
  if (rv != CKR_OK) {
    Trace("CardSiemens - Key object not found");
    return rv;
  }
  size_t n = 0;
  uint32_t bits = 0;
  rv = ReadKeyComponent(0x01, kModulusAnswerMinimum, key.modulus.value, key.modulus.kCapacity, &n, &bits,
                        "Failed to ask modulus length", "Illegal response when reading modulus");
  if (rv != CKR_OK) return rv;
  key.modulus.length = static_cast<uint32_t>(n);
  key.modulusBits = bits;
  rv = ReadKeyComponent(0x02, 3, key.publicExponent.value, key.publicExponent.kCapacity, &n, &bits,
                        "Failed to ask public exponent length", "Illegal response reading public exponent");
  if (rv != CKR_OK) return rv;
  key.publicExponent.length = static_cast<uint32_t>(n);
  return CKR_OK;
}

// ----- deleting ----------------------------------------------------------------------------

CK_RV CCardSiemens::DeleteFile(const CardPath& path, PinRecord& pin) {
  return CardOsDeleteFile("Card Siemens", *this, path, pin);
}

CK_RV CCardSiemens::DeleteByPath(const CardPath& path) {
  return CardOsDeleteByPath(
      path, [&](const CardPath& parent) { return Select(parent); },
      [&](const uint8_t* id) {
        return Command(kInsDeleteFile, 0x00, 0x00, id, 2, nullptr, nullptr, nullptr, kApduTimeoutCreate);
      });
}

CK_RV CCardSiemens::DeleteTree(const CardPath& path) {
  return CardOsDeleteTree(
      "Card Siemens", path, 0, kMaxTreeDepth,
      [&](uint8_t ins, uint8_t p2, uint8_t* out, size_t* got, uint16_t* sw) {
        return SendApdu(cla_, ins, 0x00, p2, nullptr, 0, out, got, sw, kApduTimeout);
      },
      [&](const CardPath& p) { return Select(p); }, [&](const CardPath& p) { return DeleteByPath(p); },
      [&](uint16_t sw) { return MapStatusWord(sw); });
}

CK_RV CCardSiemens::DeleteAllFiles(PinRecord& pin) {
  return CardOsDeleteAllFiles("Card Siemens", *this, pin);
}
