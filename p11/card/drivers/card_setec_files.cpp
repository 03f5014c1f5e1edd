// The SetCOS drivers' files and keys: key bodies, PIN and key files filled
// with the officer's secrets, key files, generating and reading keys, and
// the file parameters, files, keys and master-file deletion of SetCOS 4.4.
#include <algorithm>
#include <cstring>

#include "common/base/trace.h"
#include "p11/card/drivers/card_setec.h"
#include "p11/card/iso7816.h"
#include "p11/card/status_words.h"

namespace {

// Creates secret and key files on SetCOS cards, writes or generates the keys in them and reads the
// public parts back. CreateSec runs through PrepareSec, which selects the parent and fills the
// officer's secrets into a private copy of the contents before a file is made. CreateKey formats a
// given key first, then selects the parent, creates the file from a header and hands over to
// WriteKeyFile or GenerateKey, the latter ending in ReadKey. Virtual calls let CCardSetec44 supply
// its own encodings within that order, while type_ picks the branch inside shared methods. Many
// commands act on the card's current file, so the selecting or creating step must come before
// them.
constexpr size_t kAnswer = 256;

// True for n = 0 as well, so callers check that the placeholder lies inside the contents before
// asking.
bool AllFf(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

// The unblocking code goes into a placeholder of eight FF bytes; without one
// the placeholder is refused rather than filled from the officer's key.
CK_RV FillPuk(uint8_t* placeholder, const char* puk) {
  // Null and empty count alike as no code. The error travels back through PrepareSec, so CreateSec
  // stops before it has created any file.
  if (puk == nullptr || puk[0] == '\0') {
    Trace("Card Setec - No unblocking code given, the PIN file is not personalised");
    return CKR_PIN_INVALID;
  }
  // A code longer than eight characters is cut to eight. A shorter one leaves the rest of the
  // placeholder at FF: "123456" becomes six digit bytes followed by FF FF. The terminating zero is
  // not copied.
  const size_t n = std::min<size_t>(std::strlen(puk), 8);
  std::memcpy(placeholder, puk, n);
  return CKR_OK;
}

// The officer's key into 16 placeholder bytes: PIN bytes 0 to 7, then 8 to
// 15 (0 to 7 again for a shorter PIN).
void FillKey(uint8_t* placeholder, const PinRecord& so) {
  // Eight PIN bytes are copied without looking at the length, so callers must have checked that
  // so.length is at least 8.
  std::memcpy(placeholder, so.pin, 8);
  // A PIN of 8 to 15 bytes yields its first eight bytes twice, so with 12 bytes the last four play
  // no part. From 16 on, the two halves differ.
  std::memcpy(placeholder + 8, so.pin + (so.length >= 16 ? 8 : 0), 8);
}

}  // namespace

// ----- file parameters ---------------------------------------------------------------

CK_RV CCardSetec::AppendAccessRule(uint8_t, uint8_t, uint8_t*, size_t*, size_t) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// The flag follows type_, not the class. CCardSetec44 has its own override, so the 4.4 test counts
// just for an object of another class that carries that type code.
CK_RV CCardSetec::FormatKey(const CardKeyRecord& key, uint8_t* buffer, size_t* length) {
  return FormatKeyBody(key, type_ == kCardTypeSetCos43 || type_ == kCardTypeSetCos44, buffer, length);
}

// ----- creating files -------------------------------------------------------------------

CK_RV CCardSetec::FillSecPlaceholders(uint16_t fid, uint8_t* contents, size_t length, const PinRecord& so,
                                      const char* puk, uint8_t* kind) {
  *kind = 0x00;
  // The branch decides which file identifiers are known and where their secrets sit. Contents of
  // an unknown identifier stay as given, with CKR_OK and kind 00.
  if (type_ == kCardTypeSetCos44) {
    if (fid == 0x0001 || fid == 0x0002) {
      *kind = 0x01;
      // The code occupies bytes 9 to 16, hence the minimum of 17. If those bytes are not all FF,
      // the contents already hold a value there and it is kept.
      if (length >= 17 && so.length >= 8 && AllFf(contents + 9, 8)) return FillPuk(contents + 9, puk);
    } else if (fid == 0x0080) {
      *kind = 0x02;
      // The key goes into bytes 1 to 16, whatever they held: unlike the unblocking code, it needs
      // no FF placeholder.
      if (length >= 24 && so.length >= 8) FillKey(contents + 1, so);
    }
    return CKR_OK;
  }
  // The other generations use different identifiers and offsets: the unblocking code at bytes 13
  // to 20 (21 bytes needed) and the officer's key at bytes 3 to 18 (19 needed).
  if (fid == 0x0000 || fid == 0x0040) {
    if (length >= 21 && so.length >= 8 && AllFf(contents + 13, 8)) return FillPuk(contents + 13, puk);
  } else if (fid == 0x0080) {
    if (length >= 19 && so.length >= 8) FillKey(contents + 3, so);
  }
  return CKR_OK;
}

CK_RV CCardSetec::PrepareSec(uint32_t* size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                             const PinRecord& so, const CardPath& path, const char* puk, CBuffer& filled,
                             uint16_t* fid, uint8_t* kind) {
  // Rejecting a null access array here lets both CreateSec methods use its entries later without a
  // test of their own.
  if (access == nullptr || (contents.count > 0 && contents.data == nullptr)) return CKR_ARGUMENTS_BAD;
  CK_RV rv = SelectParent(path, 4, fid);
  if (rv != CKR_OK) return rv;
  // Only a size of 0 is replaced. A larger size given by the caller stands, which leaves room in
  // the file beyond the contents.
  if (*size == 0) *size = contents.count;
  // The secrets are filled into this copy, so the caller's contents keep their placeholders.
  if (filled.Set(contents.data, contents.count) != CKR_OK) return CKR_HOST_MEMORY;
  // The identifier SelectParent took from the path chooses the layout, so this cannot run before
  // the selection.
  return FillSecPlaceholders(*fid, filled.GetData(), filled.GetLength(), so, puk, kind);
}

CK_RV CCardSetec::CreateSec(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                            PinRecord& so, const CardPath& path, const char* puk) {
  CBuffer filled;  // holds officer secrets: wiped when it goes
  uint16_t fid = 0;
  uint8_t kind = 0;
  CK_RV rv = PrepareSec(&size, contents, access, so, path, puk, filled, &fid, &kind);
  if (rv != CKR_OK) return rv;
  rv = CreateWithParameters(kCardFileSec, fid, size, access, nullptr, 0);
  if (rv != CKR_OK) return rv;
  // Without contents the file is created but nothing is written to it.
  if (filled.GetLength() > 0) {
    rv = UpdateBinary(0, filled.GetData(), filled.GetLength());
    if (rv != CKR_OK) {
      Trace("Card Setec - Failed to write file content");
      return rv;
    }
  }
  // The update condition is set last, once the contents are in. A file that anyone may update
  // needs no such step.
  if (access[1] == kFileAccessAlways) return CKR_OK;
  return Lock(0x02, fid, access[1]);
}

CK_RV CCardSetec::CreateFileFromHeader(const CardPath& path, const uint8_t* header, size_t length,
                                       bool* taken) {
  uint16_t sw = 0;
  const CK_RV rv =
      Command(kInsCreateFile, 0x00, 0x00, header, length, nullptr, nullptr, &sw, kApduTimeoutCreate);
  // Status 6982 to a create is read as a file already standing there. sw starts at 0, so a command
  // that brought no status leaves taken false.
  if (taken != nullptr) *taken = sw == 0x6982;
  // If the standing file can be selected, it is erased and reused, and the result of the erase
  // replaces the refusal. If it cannot be selected, the create's own error goes back to the
  // caller.
  if (sw == 0x6982 && Select(path) == CKR_OK) {
    const CK_RV erased =
        Command(kInsEraseBinary, 0x80, 0x00, nullptr, 0, nullptr, nullptr, nullptr, kApduTimeoutCreate);
    if (erased != CKR_OK) Trace("Card Setec - Failed to erase file");
    return erased;
  }
  return rv;
}

// ----- key files -------------------------------------------------------------------------

CK_RV CCardSetec::CreateKey(CardKeyRecord& key, const uint8_t access[kFileAccessCount], PinRecord&,
                            const CardPath& path) {
  if (access == nullptr) return CKR_ARGUMENTS_BAD;
  if (path.size() < 4) {
    Trace("Card Setec - Bad file path");
    return CKR_DEVICE_ERROR;
  }
  // An unset form becomes CRT in the caller's record, so the size below and the formatting see the
  // same choice.
  if (key.keyForm == 0) key.keyForm = kCardKeyFormCrt;
  const bool generate = key.generateOnCard != 0;
  // This test comes before any command, so an unsupported request leaves the card as it was.
  if (generate && type_ != kCardTypeSetCos43 && type_ != kCardTypeSetCos44) {
    Trace("Card Setec - Onboard key generation not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  // The size grows with the key plus a fixed allowance. For 1024 bits and a 3-byte exponent, the
  // plain form takes 128 * 3 + 3 + 20 = 407 bytes and the CRT form 64 * 5 + 3 + 26 = 349.
  uint64_t size = 0;
  if (key.keyForm == kCardKeyFormPlain) {
    size = static_cast<uint64_t>(key.modulusBits / 8) * 3 + key.publicExponent.length + 20;
  } else {
    size = static_cast<uint64_t>(key.modulusBits / 16) * 5 + key.publicExponent.length + 26;
  }
  // On this type the file has one fixed size, whatever the key's length or form.
  if (type_ == kCardTypeSetCos44) size = 512;
  if (size > 0xFFFF) return CKR_DEVICE_ERROR;
  // A written key is formatted before anything goes to the card.
  CBuffer body;  // key material: wiped when it goes
  size_t bodyLength = 0;
  if (!generate) {
    const CK_RV rv = FormatKeyFile(key, static_cast<size_t>(size), body, &bodyLength);
    if (rv != CKR_OK) return rv;
  }
  uint16_t fid = 0;
  // The parent must be the current directory when the create command goes out, as the new file is
  // made inside it.
  CK_RV rv = SelectParent(path, 4, &fid);
  if (rv != CKR_OK) return rv;
  uint8_t header[kCardHeaderRoom];
  size_t n = sizeof header;
  rv = FormatHeader(kCardFileKey, fid, static_cast<uint32_t>(size), access, nullptr, 0, header, &n);
  if (rv != CKR_OK) {
    Trace("Card Setec - Failed to format header");
    return rv;
  }
  bool taken = false;
  // The path is passed along so that a file already in the way can be selected and erased. taken
  // is kept for KeyRefused, which needs it even when the erase succeeded.
  rv = CreateFileFromHeader(path, header, n, &taken);
  if (rv != CKR_OK) {
    Trace("Card Setec - Failed to create file header");
    return rv;
  }
  // The key file is now the one being worked on, so the remembered size is set to match it.
  selectedFileSize_ = static_cast<uint32_t>(size);
  if (generate) {
    rv = GenerateKey(path, key);
    if (rv != CKR_OK) Trace("Card Setec - Failed to generate key");
  } else {
    rv = WriteKeyFile(path, body.GetData(), bodyLength);
    if (rv != CKR_OK) Trace("Card Setec - Failed to write key");
  }
  // Both the written and the generated key end here, so a refusal is never reported as a wrong
  // PIN.
  return KeyRefused(rv, taken);
}

// The card refusing the key (a status word the map gives as a wrong PIN)
// is no wrong PIN. When a file the card would not let the user replace
// stands in the key's place, the security officer may make the key there.
CK_RV CCardSetec::KeyRefused(CK_RV rv, bool fileTaken) {
  // Success and other errors pass through unchanged; just the code for a wrong PIN is translated.
  if (rv != CKR_PIN_INCORRECT) return rv;
  if (fileTaken) {
    Trace("Card Setec - A file stands in the key's place: the security officer may replace it");
    return CKR_USER_NOT_LOGGED_IN;
  }
  Trace("Card Setec - The card refused the key");
  return CKR_FUNCTION_FAILED;
}

// Accepts exponents of 1 to 4 bytes; 65537 takes 3. After the command, ReadKey fills the record
// from the card, so the caller gets the modulus that was generated.
CK_RV CCardSetec::GenerateKey(const CardPath& path, CardKeyRecord& key) {
  const size_t e = key.publicExponent.length;
  if (e >= 5) {
    Trace("Card Setec - Public exponent too big");
    return CKR_DEVICE_ERROR;
  }
  if (e == 0) return CKR_DEVICE_ERROR;
  CK_RV rv = GenerateKeyCommand(key);
  if (rv != CKR_OK) return rv;
  rv = ReadKey(path, key);
  if (rv != CKR_OK) Trace("Card Setec - Failed to read modulus");
  return rv;
}

// Two protocols, chosen by type_: SetCOS 4.4 answers GET DATA directly, while the others announce
// the answer's length and have it fetched. Either way the buffer ends up holding the bare value
// from its first byte.
CK_RV CCardSetec::ReadKeyComponent(uint8_t component, uint8_t* buffer, size_t* length, size_t capacity) {
  if (buffer == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
  uint16_t sw = 0;
  if (type_ == kCardTypeSetCos44) {
    // got carries the room in the buffer into the command and the number of bytes received out of
    // it.
    size_t got = std::min(capacity, kAnswer);
    if (SendApdu(cla_, kInsGetData, 0x01, component, nullptr, 0, buffer, &got, &sw, kApduTimeout) != CKR_OK) {
      Trace("CardSetec - Failed to ask key component length");
      return CKR_DEVICE_ERROR;
    }
    // 6Cxx means the length asked for was wrong and xx is the right one, so the same command is
    // repeated with it. An xx of 00 stands for 256, and the buffer's capacity still limits the
    // request.
    if (Sw1(sw) == 0x6C) {
      got = std::min<size_t>(Sw2(sw) == 0 ? kAnswer : Sw2(sw), capacity);
      if (SendApdu(cla_, kInsGetData, 0x01, component, nullptr, 0, buffer, &got, &sw, kApduTimeout) !=
          CKR_OK) {
        // A failed repeat must not pass on a status left over from before; 0 is not success, so
        // the check below turns it into an error.
        sw = 0;
      }
    }
    if (sw != kSwOk) {
      Trace("CardSetec - Failed to read key component");
      return CKR_DEVICE_ERROR;
    }
    if (got >= 3) {
      // The length in bits, bounded by what came.
      const size_t bits = static_cast<size_t>((buffer[0] << 8) | buffer[1]);
      // 04 00 in front means 1024 bits, so 128 bytes follow and got is 130. Rounding up keeps a
      // partly used byte: 17 bits take 3 bytes. The two other bounds keep a wrong length from
      // reading past the answer or overfilling the buffer.
      const size_t n = std::min({(bits + 7) / 8, got - 2, capacity});
      // Source and target overlap by all but two bytes, which memmove allows and memcpy does not.
      std::memmove(buffer, buffer + 2, n);
      got = n;
    }
    *length = got;
    return CKR_OK;
  }
  // No answer buffer is offered here: the expected status is 61xx, with xx the number of bytes
  // waiting. Even a plain success status counts as an error, as there would be nothing to fetch.
  if (SendApdu(cla_, kInsCardOsRsaKey, 0x01, component, nullptr, 0, nullptr, nullptr, &sw, kApduTimeout) !=
          CKR_OK ||
      Sw1(sw) != 0x61) {
    Trace("CardSetec - Illegal response when reading key component");
    return CKR_DEVICE_ERROR;
  }
  // 61 00 announces 256 bytes, so a zero is not taken as an empty answer.
  size_t got = std::min<size_t>(Sw2(sw) == 0 ? kAnswer : Sw2(sw), capacity);
  const CK_RV rv = Command(kInsGetResponse, 0x00, 0x00, nullptr, 0, buffer, &got, nullptr, kApduTimeout);
  if (rv != CKR_OK) {
    Trace("CardSetec - Failed to read key component");
    return rv;
  }
  if (got >= 3) {
    size_t n = got - 1;
    // The first byte of the answer is not part of the number, so the conversion starts one byte in
    // and writes its result to the start of the same buffer. n comes back as the number's length.
    if (NormaliseNumber(false, buffer + 1, got - 1, buffer, &n, false) != CKR_OK) {
      Trace("CardSetec - Failed to read key component");
      return CKR_DEVICE_ERROR;
    }
    got = n;
  }
  *length = got;
  return CKR_OK;
}

// Selects the key file itself, so it works whatever was current before. Component 01 is the
// modulus and 02 the public exponent. If the second read fails, the record already holds the new
// modulus.
CK_RV CCardSetec::ReadKey(const CardPath& path, CardKeyRecord& key) {
  CK_RV rv = SelectKeyFile(path, key);
  if (rv != CKR_OK) return rv;
  size_t n = 0;
  rv = ReadKeyComponent(0x01, key.modulus.value, &n, 513);
  if (rv != CKR_OK) {
    Trace("CardSetec - Failed to read modulus");
    return rv;
  }
  key.modulus.length = static_cast<uint32_t>(n);
  // The bit count is derived from the bytes received and replaces the one requested, so it is a
  // multiple of 8: 128 bytes give 1024.
  key.modulusBits = static_cast<uint32_t>(n * 8);
  rv = ReadKeyComponent(0x02, key.publicExponent.value, &n, key.publicExponent.kCapacity);
  if (rv != CKR_OK) {
    Trace("CardSetec - Failed to read public exponent");
    return rv;
  }
  key.publicExponent.length = static_cast<uint32_t>(n);
  return CKR_OK;
}

// ----- SetCOS 4.4 ---------------------------------------------------------------------------

uint8_t CCardSetec44::MapAccessCondition(uint8_t access) {
  switch (access) {
    case 0x01:
      return 0x01;
    case 0x02:
      return 0x82;
    case kFileAccessSo:
      return 0x21;
    default:
      return 0x00;
  }
}

// Adds one rule at position *length and moves *length past it. On an error, or when no rule is
// due, *length stays put, so calls can be chained on one buffer.
CK_RV CCardSetec44::AppendAccessRule(uint8_t operation, uint8_t access, uint8_t* buffer, size_t* length,
                                     size_t capacity) {
  if (buffer == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
  size_t n = *length;
  if (access == kFileAccessNever) return CKR_OK;
  if (access == kFileAccessAlways) {
    if (n + 2 > capacity) return CKR_DEVICE_ERROR;
    // A rule open to everyone has two bytes and names no condition: operation 06 gives 01 06.
    buffer[n++] = 0x01;
    buffer[n++] = operation;
    *length = n;
    return CKR_OK;
  }
  // An access byte the card has no code for gets no rule, which the card
  // takes as "never".
  if (access != kFileAccessSo && access != 0x01 && access != 0x02) {
    Trace("Card Setec - No access code for 0x%02x, the operation is never allowed", access);
    return CKR_OK;
  }
  if (n + 3 > capacity) return CKR_DEVICE_ERROR;
  // A guarded rule has three bytes, ending in the condition. For operation 06, PIN 01 gives 02 06
  // 01 and the officer 22 06 21.
  buffer[n++] = access == kFileAccessSo ? 0x22 : 0x02;
  buffer[n++] = operation;
  buffer[n++] = MapAccessCondition(access);
  *length = n;
  return CKR_OK;
}

CK_RV CCardSetec44::FormatHeader(uint8_t kind, uint16_t fid, uint32_t size,
                                 const uint8_t access[kFileAccessCount], const uint8_t* name,
                                 size_t nameLength, uint8_t* buffer, size_t* length) {
  // *length is the buffer's room on entry and the header's length on return. The minimum matters
  // because put does not check bounds: the longest header, a directory with a 16-byte name, comes
  // to 52 bytes.
  if (buffer == nullptr || length == nullptr || *length < kCardHeaderRoom) {
    Trace("Card Setec - We need 64 bytes for header");
    return CKR_DEVICE_ERROR;
  }
  if (size > 0xFFFF) {
    Trace("Card Setec - File size %u does not fit", size);
    return CKR_DEVICE_ERROR;
  }
  const size_t capacity = *length;
  // The first two bytes are kept free for the outer tag and length, which are known only at the
  // end.
  size_t n = 2;
  auto put = [&](std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) buffer[n++] = b;
  };
  // Sizes and identifiers go high byte first, so 512 bytes become 81 02 02 00.
  put({0x81, 0x02, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
  if (kind == kCardFileDf) put({0x82, 0x01, 0x38});
  if (kind == kCardFileEf) put({0x82, 0x01, 0x01});
  if (kind == kCardFileSec) put({0x82, 0x05, 0x0A, 0x41, 0x00, 0x1C, 0x02});
  if (kind == kCardFileKey) put({0x82, 0x01, 0x11});
  put({0x83, 0x02, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)});
  if (kind == kCardFileDf && name != nullptr && nameLength > 0) {
    const size_t cut = std::min<size_t>(nameLength, 16);
    put({0x84, static_cast<uint8_t>(cut)});
    std::memcpy(buffer + n, name, cut);
    n += cut;
  }
  if (kind == kCardFileKey) {
    const uint8_t a2 = access[2];
    if (a2 != 0x01 && a2 != 0x02 && a2 != kFileAccessSo) {
      // The key file's rule needs a PIN or the officer; no code stands for
      // anything else, and 00 would not mean "never".
      Trace("Card Setec - No access code for the key file (0x%02x)", a2);
      return CKR_ARGUMENTS_BAD;
    }
    put({0x86, 0x08, 0x84, 0x02, 0x46, 0x2A, MapAccessCondition(a2), 0x82, 0x01, 0xCA});
  } else {
    // The rules are written first, two bytes further on, and their tag and length filled in
    // afterwards, because the number of rules depends on the access bytes. An EF with officer for
    // 40, PIN 01 for 06 and everyone for 01 takes 3 + 3 + 2 bytes, hence 86 08.
    const size_t rules = n + 2;
    size_t m = rules;
    CK_RV rv = CKR_OK;
    if (kind == kCardFileDf) {
      if (rv == CKR_OK) rv = AppendAccessRule(0x40, access[4], buffer, &m, capacity);
      // This rule is fixed: operation 01 in a directory is open to everyone, whatever the access
      // array says.
      if (rv == CKR_OK) rv = AppendAccessRule(0x01, kFileAccessAlways, buffer, &m, capacity);
      if (rv == CKR_OK) rv = AppendAccessRule(0x06, access[3], buffer, &m, capacity);
    } else if (kind == kCardFileSec) {
      if (rv == CKR_OK) rv = AppendAccessRule(0x40, access[4], buffer, &m, capacity);
      if (rv == CKR_OK) rv = AppendAccessRule(0x02, access[1], buffer, &m, capacity);
    } else {
      if (rv == CKR_OK) rv = AppendAccessRule(0x40, access[4], buffer, &m, capacity);
      if (rv == CKR_OK) rv = AppendAccessRule(0x06, access[1], buffer, &m, capacity);
      if (rv == CKR_OK) rv = AppendAccessRule(0x01, access[0], buffer, &m, capacity);
    }
    if (rv != CKR_OK) return rv;
    buffer[n] = 0x86;
    buffer[n + 1] = static_cast<uint8_t>(m - rules);
    n = m;
  }
  // Eleven bytes may still follow: three for the life cycle entry and eight for a directory's last
  // entry, both forms of which have the same length.
  if (n + 3 + 8 > capacity) return CKR_DEVICE_ERROR;
  // Directories and key files start with life cycle byte 07, the others with 01. That is why
  // CreateEF and CreateSec send ACTIVATE FILE afterwards and the key path does not.
  const bool directory = kind == kCardFileDf || kind == kCardFileKey;
  put({0x8A, 0x01, static_cast<uint8_t>(directory ? 0x07 : 0x01)});
  if (kind == kCardFileDf) {
    if (fid == 0x3F00) {
      put({0xA5, 0x06, 0xC1, 0x01, 0x82, 0xC2, 0x01, 0x81});
    } else {
      put({0xA5, 0x06, 0xC1, 0x02, 0x01, 0x81, 0xC2, 0x00});
    }
  }
  buffer[0] = 0x6F;
  // The outer length leaves out its own two bytes: a key file's header of 26 bytes carries 18 hex,
  // which is 24.
  buffer[1] = static_cast<uint8_t>(n - 2);
  *length = n;
  return CKR_OK;
}

CK_RV CCardSetec44::CreateEF(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                             PinRecord&, const CardPath& path) {
  uint16_t fid = 0;
  CK_RV rv = CreateElementary(size, contents, access, path, 128, &fid);
  if (rv != CKR_OK) return rv;
  // Activation comes after the contents have been handed over. If it fails, the caller gets the
  // error although the file already exists on the card.
  rv = Command(kInsActivateFile, 0x00, 0x00, nullptr, 0, nullptr, nullptr, nullptr, kApduTimeoutCreate);
  if (rv != CKR_OK) Trace("Card Setec - Failed to activate file");
  return rv;
}

CK_RV CCardSetec44::CreateSec(uint32_t size, const DataBlob& contents, const uint8_t access[kFileAccessCount],
                              PinRecord& so, const CardPath& path, const char* puk) {
  CBuffer filled;  // officer secrets: wiped when it goes
  uint16_t fid = 0;
  uint8_t kind = 0;
  CK_RV rv = PrepareSec(&size, contents, access, so, path, puk, filled, &fid, &kind);
  if (rv != CKR_OK) return rv;
  // Only 0080 is created as a file, so size and access matter for it alone. The contents of other
  // identifiers, the PINs 0001 and 0002 among them, go to the card through PUT DATA without a
  // create.
  if (fid == 0x0080) {
    rv = CreateWithParameters(kCardFileSec, fid, size, access, nullptr, 0);
    if (rv != CKR_OK) return rv;
  }
  // kind, set while the placeholders were filled, tells the card what the data is: 01 for a PIN,
  // 02 for the officer's key, 00 otherwise.
  rv = Command(kInsPutData, 0x01, kind, filled.GetData(), filled.GetLength(), nullptr, nullptr, nullptr,
               kApduTimeoutCreate);
  if (rv != CKR_OK) {
    Trace("Card Setec - Failed to put data");
    return rv;
  }
  if (fid != 0x0080) return CKR_OK;
  rv = Command(kInsActivateFile, 0x00, 0x00, nullptr, 0, nullptr, nullptr, nullptr, kApduTimeoutCreate);
  if (rv != CKR_OK) Trace("Card Setec - Failed to activate file");
  return rv;
}

CK_RV CCardSetec44::DeleteTree(const CardPath& path) {
  // Just the bare path 3F00 is handled here; a longer path that begins with it goes to the
  // family's method.
  if (!(path.size() == 2 && path.bytes()[0] == 0x3F && path.bytes()[1] == 0x00))
    return CCardOsFamily::DeleteTree(path);
  // Selecting by path from the master file with an empty path selects the master file itself. The
  // delete names no file and acts on the current one, so it is sent only if this succeeded.
  CK_RV rv = Command(kInsSelect, 0x08, 0x00, nullptr, 0, nullptr, nullptr, nullptr, kApduTimeout);
  if (rv == CKR_OK)
    rv = Command(kInsDeleteFile, 0x00, 0x00, nullptr, 0, nullptr, nullptr, nullptr, kApduTimeoutCreate);
  if (rv != CKR_OK) Trace("Failed to delete MF");
  return rv;
}

namespace {

// A prime shifted left to a set top bit: its bit length and the
// (bits + 7) / 8 bytes that hold it.
bool TopBitPrime(const KeyComponent<260>& prime, uint8_t* out, size_t room, size_t* written) {
  size_t first = 0;
  while (first < prime.length && prime.value[first] == 0) ++first;
  const size_t n = prime.length - first;
  // An empty or all-zero prime ends here. The shift count below relies on that: with a zero first
  // byte its loop would not end. Two bytes of room go to the bit length.
  if (n == 0 || n + 2 > room) return false;
  const uint8_t* v = prime.value + first;
  unsigned lead = 0;
  for (uint8_t top = v[0]; (top & 0x80) == 0; top = static_cast<uint8_t>(top << 1)) ++lead;
  // 35 81 has two leading zero bits, so bits is 16 - 2 = 14 and the output is 00 0E D6 04. As lead
  // is at most 7, n bytes are exactly what 14 bits, or any such length, need.
  const size_t bits = n * 8 - lead;
  out[0] = static_cast<uint8_t>(bits >> 8);
  out[1] = static_cast<uint8_t>(bits);
  for (size_t i = 0; i < n; ++i) {
    // Each output byte takes its low bits from the next input byte; the last one is filled up with
    // zeros.
    const unsigned word = (static_cast<unsigned>(v[i]) << 8) | (i + 1 < n ? v[i + 1] : 0);
    out[2 + i] = static_cast<uint8_t>((word << lead) >> 8);
  }
  *written = 2 + n;
  return true;
}

}  // namespace

CK_RV CCardSetec44::FormatKey(const CardKeyRecord& key, uint8_t* buffer, size_t* length) {
  if (key.modulusBits < 512) {
    Trace("Card Setec - Minimum key size is 512 bits (%d)", static_cast<int>(key.modulusBits));
    return CKR_DEVICE_ERROR;
  }
  if (key.keyForm == kCardKeyFormPlain) {
    Trace("Card Setec - Only RSA CRT supported");
    return CKR_DEVICE_ERROR;
  }
  const size_t e = key.publicExponent.length;
  // The exponent's length is sent in bits in two bytes, and 1FFF hex bytes is the most that fits
  // (FFF8 bits). The room test covers the six leading bytes and the exponent, so *length - n below
  // cannot wrap.
  if (buffer == nullptr || length == nullptr || e == 0 || e > 0x1FFF || *length < 6 + e) {
    Trace("CardSetec - Failed to format key");
    return CKR_DEVICE_ERROR;
  }
  size_t n = 0;
  // Lengths are in bits, high byte first: 1024 bits with exponent 65537 begins 9A 00 04 00 00 18
  // 01 00 01, and the two primes follow, each with its own bit length.
  buffer[n++] = 0x9A;
  buffer[n++] = 0x00;
  buffer[n++] = static_cast<uint8_t>(key.modulusBits >> 8);
  buffer[n++] = static_cast<uint8_t>(key.modulusBits);
  buffer[n++] = static_cast<uint8_t>((e * 8) >> 8);
  buffer[n++] = static_cast<uint8_t>(e * 8);
  std::memcpy(buffer + n, key.publicExponent.value, e);
  n += e;
  const KeyComponent<260>* first = &key.prime2;
  const KeyComponent<260>* second = &key.prime1;
  if (key.prime1.length > key.prime2.length) {
    std::swap(first, second);
  } else if (key.prime1.length == key.prime2.length &&
             std::memcmp(key.prime1.value, key.prime2.value, key.prime1.length) < 0) {
    std::swap(first, second);
  }
  size_t written = 0;
  if (!TopBitPrime(*first, buffer + n, *length - n, &written)) {
    Trace("Card Setec - Failed to format prime p");
    Trace("CardSetec - Failed to format key");
    return CKR_DEVICE_ERROR;
  }
  n += written;
  if (!TopBitPrime(*second, buffer + n, *length - n, &written)) {
    Trace("Card Setec - Failed to format prime q");
    Trace("CardSetec - Failed to format key");
    return CKR_DEVICE_ERROR;
  }
  n += written;
  *length = n;
  return CKR_OK;
}

// Uses the same instruction as GenerateKey; the body's content makes the difference. The path is
// not needed, because the key goes into the current file, which CreateKey has just created or
// selected.
CK_RV CCardSetec44::WriteKeyFile(const CardPath&, const uint8_t* body, size_t length) {
  const CK_RV rv =
      Command(kInsGenerateKeyPair, 0x00, 0x00, body, length, nullptr, nullptr, nullptr, kApduTimeoutCrypto);
  if (rv != CKR_OK) Trace("Card Setec - Failed to create key");
  return rv;
}

CK_RV CCardSetec44::GenerateKey(const CardPath& path, CardKeyRecord& key) {
  const size_t e = key.publicExponent.length;
  // The limit also protects the copy into data: six leading bytes and at most four of exponent fit
  // in its twelve.
  if (e >= 5) {
    Trace("Card Setec - Public exponent too big");
    return CKR_DEVICE_ERROR;
  }
  if (e == 0) return CKR_DEVICE_ERROR;
  uint8_t data[12] = {0x92,
                      0x00,
                      static_cast<uint8_t>(key.modulusBits >> 8),
                      static_cast<uint8_t>(key.modulusBits),
                      static_cast<uint8_t>((e * 8) >> 8),
                      static_cast<uint8_t>(e * 8)};
  std::memcpy(data + 6, key.publicExponent.value, e);
  // Only the used part is sent, nine bytes for a 3-byte exponent. Generation gets its own timeout,
  // apart from the one for writing a key.
  CK_RV rv = Command(kInsGenerateKeyPair, 0x00, 0x00, data, 6 + e, nullptr, nullptr, nullptr,
                     kApduTimeoutKeyGeneration);
  if (rv != CKR_OK) return rv;
  // The command returns no key data, so the public parts are read back, replacing the record's
  // modulus, bit count and exponent.
  rv = ReadKey(path, key);
  if (rv != CKR_OK) Trace("Card Setec - Failed to read modulus");
  return rv;
}
