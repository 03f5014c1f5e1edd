// The profile operations that go through the card: identification by the
// application directory, PIN formatting and presentation, file and key
// access, signing and decryption.
#include <cstring>
#include <vector>

#include "common/base/trace.h"
#include "p11/card/cache.h"
#include "p11/card/card.h"
#include "p11/card/profile.h"
#include "p11/card/profile_passport.h"
#include "p11/card/profile_pkcs15.h"
#include "p11/card/profile_seis.h"
#include "p11/card/reader.h"

namespace {

CK_RV Traced(const char* text, CK_RV rv) {
  Trace("%s", text);
  return rv;
}

// The array has room for the longest identifier and shorter ones are filled up with zeros, so
// comparisons and selections must use length, not the array size.
struct KnownApplication {
  uint32_t type;
  uint8_t aid[12];
  size_t length;
};

// In the order they are looked for.
constexpr KnownApplication kApplications[] = {
    {kProfileTypePkcs15, {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35}, 12},
    {kProfileTypeIso7816, {0xE8, 0x28, 0xBD, 0x08, 0x0F}, 5},
    {kProfileTypeSeis, {0xA0, 0x00, 0x00, 0x00, 0x37, 0x45, 0x49, 0x44, 0x2D, 0x30, 0x31}, 11},
    {kProfileTypePassport, {0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01}, 7},
};

constexpr size_t kDirCapacity = 16384;

// The profile of a type.
std::unique_ptr<CProfile> MakeProfile(uint32_t type, CCard* card, CCache* cache, const uint8_t* record,
                                      size_t length) {
  // Each constructor copies the record, so it may point into a buffer that the caller soon
  // releases. A type without a case gives null, which Identify treats as no match.
  switch (type) {
    case kProfileTypePkcs15:
      return std::make_unique<CProfilePkcs15>(card, cache, record, length);
    case kProfileTypeIso7816:
      return std::make_unique<CProfileIso7816>(card, cache, record, length);
    case kProfileTypeSeis:
      return std::make_unique<CProfileSEIS>(card, cache, record, length);
    case kProfileTypePassport:
      return std::make_unique<CProfilePassport>(card, cache, record, length);
    default:
      return nullptr;
  }
}

// The application record around the identifier at p: 61 L ... or 61 81 L
// ...; empty when neither head stands there or the record would run past
// the bytes read.
void TemplateAround(const uint8_t* bytes, size_t length, size_t p, size_t* start, size_t* size) {
  *start = 0;
  *size = 0;
  // Four bytes stand before the identifier: 61, the record length, then the identifier's own tag
  // and length. For 61 1A 4F 0C the total is 26 + 2 = 28 bytes.
  if (p >= 4 && bytes[p - 4] == 0x61) {
    size_t total = static_cast<size_t>(bytes[p - 3]) + 2;
    // The length byte comes from the card, so the end is checked before the record is accepted. A
    // failed check leaves the size 0, and the profile is then built without a template.
    if (p - 4 + total <= length) {
      *start = p - 4;
      *size = total;
    }
  } else if (p >= 5 && bytes[p - 5] == 0x61 && bytes[p - 4] == 0x81) {
    // With the 81 length form the head is one byte longer: 61 81 90 gives 144 + 3 = 147 bytes.
    size_t total = static_cast<size_t>(bytes[p - 3]) + 3;
    if (p - 5 + total <= length) {
      *start = p - 5;
      *size = total;
    }
  }
}

}  // namespace

// Tries two sources in turn. A readable directory is searched for the known identifiers; only when
// it cannot be read is each application selected by name to see whether the card accepts it.
std::unique_ptr<CProfile> CProfile::Identify(CCard* card, CCache* cache) {
  if (card == nullptr) return nullptr;
  std::vector<uint8_t> buffer(kDirCapacity);
  static const uint8_t kDirPath[] = {0x3F, 0x00, 0x2F, 0x00};
  DataBlob dir{static_cast<uint32_t>(buffer.size()), buffer.data()};
  PinRecord none;
  // Every record of EF(DIR): the PKCS #15 one need not be the first.
  bool read = card->Read(CardPath(kDirPath, sizeof kDirPath), dir, none, 255) == CKR_OK;
  // The count is held to the buffer size, so the search stays inside the buffer whatever count the
  // read reports.
  size_t length = read ? (dir.count < buffer.size() ? dir.count : buffer.size()) : 0;
  if (read) {
    // The table order decides, not the order on the card: a card that lists both the passport and
    // the PKCS #15 application gets the PKCS #15 profile.
    for (const KnownApplication& application : kApplications) {
      const uint8_t* found = ProfileFindBytes(buffer.data(), length, application.aid, application.length);
      if (found == nullptr) continue;
      size_t start = 0, size = 0;
      TemplateAround(buffer.data(), length, static_cast<size_t>(found - buffer.data()), &start, &size);
      // The profile must be made while buffer is alive, since the template points into it. The
      // selection that follows is best effort; the profile is returned even if the card refuses
      // it.
      std::unique_ptr<CProfile> profile =
          MakeProfile(application.type, card, cache, size > 0 ? buffer.data() + start : nullptr, size);
      (void)card->SelectAid(application.aid, application.length);
      if (profile != nullptr) return profile;
      break;
    }
    // A readable directory without a known identifier is taken as PKCS #15, with the whole
    // directory as its template. So a non-null card gets null only when the directory cannot be
    // read.
    return std::make_unique<CProfilePkcs15>(card, cache, length > 0 ? buffer.data() : nullptr, length);
  }
  // A successful selection is the only evidence here, and it also leaves the application selected
  // for the profile. There is no directory record to pass on.
  for (const KnownApplication& application : kApplications) {
    if (card->SelectAid(application.aid, application.length) != CKR_OK) continue;
    std::unique_ptr<CProfile> profile = MakeProfile(application.type, card, cache, nullptr, 0);
    if (profile != nullptr) return profile;
  }
  return nullptr;
}

// Turns the PIN in the record into the form the card expects: trim, check the length, check and
// convert the characters, pad, then fill in the reference, scope and path. Lengths are checked on
// the characters as typed, before packing shortens them.
CK_RV CProfile::FormatPin(int mode, PinRecord& pin) {
  PinInfo info;
  CK_RV rv = CKR_OK;
  // A PUK may have rules of its own, asked for with the extra bit. A profile that fails that query
  // falls back on the rules of the PIN itself.
  if (mode == kFormatPinUnblock) {
    rv = GetPinInfo(static_cast<uint8_t>(pin.pinBit | kPinBitPuk), &info);
    if (rv != CKR_OK) rv = GetPinInfo(pin.pinBit, &info);
  } else {
    rv = GetPinInfo(pin.pinBit, &info);
  }
  if (rv != CKR_OK) return Traced("Profile - Failed to get pin info", rv);
  uint32_t minimum = info.minLength;
  if ((info.flags & kPinFlagInitialized) == 0) Trace("Profile - Pin NOT initialized");
  // A PIN not yet initialised, or still in its transport state, may be shorter than the rules ask,
  // even empty. A new PIN gets no such waiver.
  if (mode == kFormatPinCurrent &&
      ((info.flags & kPinFlagInitialized) == 0 || (info.flags & kPinFlagTransport) != 0))
    minimum = 0;
  // The cut comes first because the loop below indexes the field by length. That loop drops
  // padding already present, so a padded "1234" counts as 4 characters in the range check.
  if (pin.length > kPinMaxLength) pin.length = kPinMaxLength;
  while (pin.length > 0 && pin.pin[pin.length - 1] == info.padChar) --pin.length;
  // The padding loop further down writes up to storedLength, so this check keeps it inside the
  // field.
  if (info.storedLength > kPinMaxLength)
    return Traced("Profile - Internal buffer too small", CKR_GENERAL_ERROR);
  const bool pinPad = card_ != nullptr && card_->reader() != nullptr && card_->reader()->hasPinPad();
  // With a PIN pad the rule turns round: the record must hold no PIN at all, because the user
  // types it on the reader.
  if (!pinPad) {
    if (pin.length < minimum || pin.length > info.maxLength) {
      Trace("Profile - Pin too short or too long (%d [%d->%d])", static_cast<int>(pin.length),
            static_cast<int>(minimum), static_cast<int>(info.maxLength));
      return CKR_PIN_LEN_RANGE;
    }
  } else if (pin.length != 0) {
    return Traced("Profile - Pin should be entered from pin pad", CKR_PIN_LEN_RANGE);
  }
  if (pin.length > 0) {
    // This check has to come before the packing, whose mask would turn 'A' (41) into the digit 1
    // without an error.
    if ((info.flags & kPinFlagDigits) != 0) {
      for (uint32_t i = 0; i < pin.length; ++i) {
        if (pin.pin[i] < '0' || pin.pin[i] > '9')
          return Traced("Profile - Only digits allowed in pin", CKR_PIN_INVALID);
      }
    }
    if ((info.flags & kPinFlagCaseSensitive) == 0) {
      for (uint32_t i = 0; i < pin.length; ++i) {
        if (pin.pin[i] >= 'a' && pin.pin[i] <= 'z') pin.pin[i] = static_cast<uint8_t>(pin.pin[i] - 'a' + 'A');
      }
    }
    // Packs two digits into a byte, high nibble first. "12345" with pad character FF becomes 12 34
    // 5F and the length drops from 5 to 3.
    if ((info.flags & kPinFlagBcd) != 0) {
      uint8_t packed[kPinMaxLength] = {};
      uint32_t digits = pin.length;
      for (uint32_t i = 0; i < digits; ++i) {
        uint8_t nibble = pin.pin[i] & 0x0F;
        packed[i / 2] |= (i % 2 == 0) ? static_cast<uint8_t>(nibble << 4) : nibble;
      }
      if (digits % 2 == 1) packed[digits / 2] |= info.padChar & 0x0F;
      pin.length = (digits + 1) / 2;
      // Copies the whole array, not just the new length, so the zeros behind the packed digits
      // overwrite what is left of the typed characters.
      std::memcpy(pin.pin, packed, sizeof packed);
      WipeBytes(packed, sizeof packed);
    } else if ((info.flags & kPinFlagHalfNibble) != 0) {
      // Shifts the characters down by 40 hex, so 'A' (41) is sent as 01.
      for (uint32_t i = 0; i < pin.length; ++i) pin.pin[i] = static_cast<uint8_t>(pin.pin[i] - 0x40);
    }
  }
  // A PIN longer than the stored length is never cut nor padded past the
  // 64-byte field. The empty PIN of a pin pad becomes a block of pad
  // characters: the place where the reader puts the PIN typed on it.
  if ((info.flags & kPinFlagNeedsPadding) != 0) {
    while (pin.length < info.storedLength) pin.pin[pin.length++] = info.padChar;
  }
  // From here on the record's reference, scope and path are overwritten with the profile's values.
  // A caller that needs its own path must save it first, as Decrypt does.
  rv = GetPinReference(pin.pinBit, &pin.reference);
  if (rv != CKR_OK) return Traced("Profile - Failed to get pin reference", rv);
  pin.local = (info.flags & kPinFlagLocal) != 0 ? 1 : 0;
  pin.pinPath = info.path;
  return CKR_OK;
}

namespace {

// Arms the reader's PIN pad for the one PIN command that follows.
void ArmPinPad(CCard* card, uint8_t mode, const PinInfo& info) {
  // The card must not be null; the callers have checked it. Without a reader or a PIN pad nothing
  // is armed, and the PIN in the record is used.
  CReader* reader = card->reader();
  if (reader == nullptr || !reader->hasPinPad()) return;
  if ((info.flags & kPinFlagBcd) != 0) mode |= CReader::kPinPadBcd;
  reader->SetPinPadMode(mode);
  // Both lengths travel in one 16-bit value, the minimum in the high byte: 4 to 8 becomes 0408
  // hex.
  reader->SetPinPadLengths(static_cast<uint16_t>((info.minLength << 8) | info.maxLength));
}

}  // namespace

CK_RV CProfile::VerifyPin(PinRecord& pin, bool select) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = FormatPin(kFormatPinCurrent, pin);
  if (rv != CKR_OK) return Traced("Profile - Failed to format pin", rv);
  PinInfo info;
  rv = GetPinInfo(pin.pinBit, &info);
  if (rv != CKR_OK) return Traced("Profile - Failed to get pin info", rv);
  // Selection waits for FormatPin, which fills in pinPath, and precedes the arming, which must
  // stay next to the PIN command. Its result is ignored: PresentPin decides the outcome.
  if (select && !pin.pinPath.empty()) (void)card_->Select(pin.pinPath);
  ArmPinPad(card_, CReader::kPinPadVerify, info);
  rv = card_->PresentPin(pin);
  if (rv != CKR_OK) Trace("Profile - Failed to verify pin");
  return rv;
}

// Both PINs are formatted before the card's ChangePin is called, so a badly formed new PIN is
// refused without the old one being presented.
CK_RV CProfile::ChangePin(PinRecord& oldPin, PinRecord& newPin) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = FormatPin(kFormatPinCurrent, oldPin);
  if (rv != CKR_OK) return Traced("Profile - Failed to format old pin", rv);
  rv = FormatPin(kFormatPinNew, newPin);
  if (rv != CKR_OK) return Traced("Profile - Failed to format new pin", rv);
  PinInfo info;
  rv = GetPinInfo(oldPin.pinBit, &info);
  if (rv != CKR_OK) return Traced("Profile - Failed to get pin info", rv);
  // The new PIN takes over the scope and reference of the old one, so the command addresses one
  // PIN even if the new record names another PIN bit.
  newPin.local = oldPin.local;
  newPin.reference = oldPin.reference;
  if (!oldPin.pinPath.empty()) (void)card_->Select(oldPin.pinPath);
  ArmPinPad(card_, CReader::kPinPadModify, info);
  rv = card_->ChangePin(oldPin, newPin);
  if (rv != CKR_OK) return Traced("Profile - Failed to change pin", rv);
  (void)SetPinChangeTime(oldPin.pinBit);
  return CKR_OK;
}

CK_RV CProfile::UnlockPin(PinRecord& puk, PinRecord& newPin) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = FormatPin(kFormatPinCurrent, newPin);
  if (rv != CKR_OK) return Traced("Profile - Failed to format pin", rv);
  rv = FormatPin(kFormatPinUnblock, puk);
  if (rv != CKR_OK) return Traced("Profile - Failed to format puk", rv);
  PinInfo info;
  rv = GetPinInfo(newPin.pinBit, &info);
  if (rv != CKR_OK) return Traced("Profile - Failed to get pin info", rv);
  // The directory and the PIN pad lengths are those of the PIN being unlocked, not those of the
  // PUK.
  if (!newPin.pinPath.empty()) (void)card_->Select(newPin.pinPath);
  ArmPinPad(card_, CReader::kPinPadUnblock, info);
  rv = card_->UnlockPin(puk, newPin);
  if (rv != CKR_OK) return Traced("Profile - Failed to unlock pin", rv);
  (void)SetPinChangeTime(newPin.pinBit);
  return CKR_OK;
}

namespace {

// The size is tested before the bytes are read. The third byte can be anything.
bool IsSerialPath(const CardPath& path) {
  return path.size() == 3 && path.bytes()[0] == 0xFF && path.bytes()[1] == 0xFF;
}

}  // namespace

CK_RV CProfile::ReadFile(const CardPath& path, DataBlob& data, PinRecord& pin, uint32_t tlvCount) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  if (IsSerialPath(path)) {
    size_t length = data.count;
    CK_RV rv = ReadSerialNumber(reinterpret_cast<char*>(data.data), &length);
    data.count = static_cast<uint32_t>(length);
    return rv;
  }
  // Formatting comes before the cache lookup, so a malformed PIN fails even for a cached file. A
  // cache hit then returns without presenting the PIN.
  if (pin.HasPin()) {
    CK_RV rv = FormatPin(kFormatPinCurrent, pin);
    if (rv != CKR_OK) return Traced("Profile - Failed to format pin", rv);
  }
  uint32_t capacity = data.count;
  if (cache_ != nullptr && cache_->Read(cardId_, path, data, tlvCount) == CKR_OK) return CKR_OK;
  // The failed lookup was given data too and may have changed the count, so the caller's capacity
  // is put back before the card read.
  data.count = capacity;
  CK_RV rv = card_->Read(path, data, pin, tlvCount);
  if (rv != CKR_OK) return Traced("Profile - Failed to read file", rv);
  // Files read under a PIN are never kept.
  if (!pin.HasPin() && cache_ != nullptr) (void)cache_->Write(cardId_, path, data);
  return CKR_OK;
}

CK_RV CProfile::WriteFile(const CardPath& path, const DataBlob& data, PinRecord& pin) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  if (IsSerialPath(path)) return SetSerialNumber(reinterpret_cast<const char*>(data.data), data.count, pin);
  // An empty write succeeds at once and leaves both the card and the cached copy as they are.
  if (data.count == 0) return CKR_OK;
  CK_RV rv = CKR_OK;
  if (pin.HasPin()) rv = FormatPin(kFormatPinCurrent, pin);
  if (rv == CKR_OK) {
    rv = card_->Write(path, data, pin);
    if (rv != CKR_OK) Trace("Profile - Failed to write data");
  }
  // Dropped after a failed write as well, since the card may have taken part of the data. The next
  // read then fetches the file from the card.
  if (cache_ != nullptr) (void)cache_->Remove(cardId_, path);
  return rv;
}

CK_RV CProfile::ReadKey(const CardPath& path, CardKeyRecord& key, PinRecord& pin) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  if (pin.HasPin()) {
    CK_RV rv = FormatPin(kFormatPinCurrent, pin);
    // The key's path is selected before the PIN is presented, so the presentation takes place in
    // that context. A failed selection is not reported here.
    if (rv == CKR_OK) (void)card_->Select(path);
    if (rv == CKR_OK) rv = card_->PresentPin(pin);
    if (rv != CKR_OK) {
      Trace("Profile - Failed to verify pin");
      return rv;
    }
  }
  CK_RV rv = card_->ReadKey(path, key);
  if (rv != CKR_OK) Trace("Profile - Failed to read key");
  return rv;
}

CK_RV CProfile::Decrypt(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                        DataBlob& out) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  if (pin.HasPin()) {
    // FormatPin replaces pinPath with the profile's path, so the caller's is saved and restored.
    // The reference and scope it sets are kept.
    CardPath given = pin.pinPath;
    CK_RV rv = FormatPin(kFormatPinCurrent, pin);
    if (rv != CKR_OK) return rv;
    pin.pinPath = given;
  }
  CK_RV rv = card_->Decrypt(mechanism, key, pin, in, out);
  if (rv != CKR_OK) Trace("Profile - Failed to decrypt");
  return rv;
}

CK_RV CProfile::Sign(CK_MECHANISM_TYPE mechanism, const CardPath& key, PinRecord& pin, const DataBlob& in,
                     DataBlob& out) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  if (pin.HasPin()) {
    CK_RV rv = FormatPin(kFormatPinCurrent, pin);
    if (rv != CKR_OK) return rv;
  } else {
    // Without a PIN the path is cleared, so one left from an earlier use of the record does not
    // reach the card.
    pin.pinPath = CardPath();
  }
  CK_RV rv = card_->Sign(mechanism, key, pin, in, out);
  if (rv != CKR_OK) Trace("Profile - Failed to sign");
  return rv;
}
