// The PKCS #15 profile's directory files and the object lists the handler
// loads as PKCS #11 objects, with the card's update counter.
#include <cstring>

#include "common/base/brand.h"
#include "common/base/trace.h"
#include "p11/card/card.h"
#include "p11/card/profile_pkcs15.h"

namespace {

// Class 0 gives 0x80000000, class 1 gives 0x40000000. The class must be below 32 for the shift to
// be defined, so a class read from the card is range-checked before it gets here.
constexpr uint32_t ClassBit(uint32_t objectClass) { return 0x80000000u >> objectClass; }

// A DER bit string may leave out trailing zero bytes, so a byte past the end reads as zero and its
// flags count as not set.
uint8_t Byte(const DerValue& bits, size_t i) { return bits.length > i ? bits.data[i] : 0; }

// The blob points at the same bytes as the value and copies nothing, so it is good for as long as
// they are. The const_cast only fits the blob's type.
DataBlob Blob(const DerValue& value) {
  return DataBlob{static_cast<uint32_t>(value.length), const_cast<uint8_t*>(value.data)};
}

// The terminating zero is not counted. The text must outlive the blob, as a string literal does.
DataBlob Blob(const char* text) {
  return DataBlob{static_cast<uint32_t>(std::strlen(text)),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(text))};
}

// The lists show objects whose value lies at a path on the card; one held inside the directory
// entry itself, or with an empty path, is passed over.
bool Indirect(const Pkcs15ObjectValue& value) {
  return value.valueChoice == 0 && value.path.efidPath.length > 0;
}

// Two empty values are equal. The length test keeps memcmp from being called with the null
// pointers an empty value may hold.
bool Equal(const DerValue& a, const DerValue& b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

CardPath Reference(const Pkcs15Path& path) { return Pkcs15Reference(path); }

uint32_t ObjectAccess(const Pkcs15CommonObjectAttributes& common) { return Pkcs15ObjectAccess(common); }

uint32_t KeyAccess(const Pkcs15CommonKeyAttributes& key) { return Pkcs15KeyAccess(key); }

// For a key or certificate the low byte takes the PIN bit of the private key with the same ID and
// the high byte the object's own: low 0x02 and high 0x01 give 0x0102.
uint32_t PinBits(uint8_t low, uint8_t high) { return low | (static_cast<uint32_t>(high) << 8); }

// Rows up to the last one in use (a removed row leaves a gap).
template <typename Record>
size_t UsedRows(const Pkcs15Table<Record>& table) {
  // Scanning from the end steps over gaps: positions 0, -1, 2, -1 give 3, and a table with no row
  // in use gives 0. DecodeInto appends at this index.
  size_t count = table.size();
  while (count > 0 && table[count - 1].odfPosition < 0) --count;
  return count;
}

}  // namespace

// The present flags of index and length are not looked at; an absent length is stored as 0 by
// SetValuePath and comes back here as 0.
CardPath Pkcs15Reference(const Pkcs15Path& path) {
  CardPath reference(path.efidPath.data, path.efidPath.length, path.index.value);
  reference.length = path.length.value;
  return reference;
}

// Bit 0 of a DER bit string is the top bit of its first byte, so flags 0xC0 mean private and
// modifiable, 0x40 modifiable alone, and an empty string neither.
uint32_t Pkcs15ObjectAccess(const Pkcs15CommonObjectAttributes& common) {
  uint32_t access = 0;
  if ((Byte(common.flags, 0) & 0x80) != 0) access |= kAccessPrivate;
  if ((Byte(common.flags, 0) & 0x40) != 0) access |= kAccessModifiable;
  return access;
}

// Turns the access and usage bit strings into one access mask. Access flags 0x90, for example,
// give sensitive, never extractable and, because 0x40 is clear, kAccessPublicFromKey.
uint32_t Pkcs15KeyAccess(const Pkcs15CommonKeyAttributes& key) {
  uint32_t access = 0;
  uint8_t flags = Byte(key.accessFlags, 0);
  if ((flags & 0x80) != 0) access |= kAccessSensitive;
  // One of the two is set for each key. The second matters beyond listing: CreatePrivateKey takes
  // it as the sign of a key held in a card key file, and DestroyPrivateKey passes it on when the
  // area is released.
  access |= (flags & 0x40) != 0 ? kAccessExtractable : kAccessPublicFromKey;
  if ((flags & 0x20) != 0) access |= kAccessAlwaysSensitive;
  if ((flags & 0x10) != 0) access |= kAccessNeverExtractable;
  if ((flags & 0x08) != 0) access |= kAccessLocal;
  uint8_t usage = Byte(key.usage, 0);
  // Each mask joins the usage bit of the private operation with that of its public counterpart, so
  // the same access bit comes out for both halves of a pair: sign (0x20) and verify (0x02) both
  // give kAccessSign.
  if ((usage & 0xC0) != 0) access |= kAccessDecrypt;
  if ((usage & 0x22) != 0) access |= kAccessSign;
  if ((usage & 0x11) != 0) access |= kAccessSignRecover;
  if ((usage & 0x0C) != 0) access |= kAccessUnwrap;
  if ((Byte(key.usage, 1) & 0x80) != 0) access |= 0x40000000u;
  if ((Byte(key.usage, 1) & 0x40) != 0) access |= kAccessNonRepudiation;
  return access;
}

template <typename Record>
void CProfilePkcs15::DecodeInto(Pkcs15Table<Record>& table,
                                DerResult (*decode)(Record*, const uint8_t*, size_t), const uint8_t* data,
                                size_t length, int32_t position, const char* failure) {
  // Appending after the last used row, and not in a gap, keeps the rows in the order of the
  // entries in their files.
  size_t row = UsedRows(table);
  // A full table gets no further row: the entry is traced with the same text as a decoding failure
  // and left out.
  if (row == table.size()) {
    Trace("%s", failure);
    return;
  }
  // An entry the codec cannot read stays in its file when it is rewritten.
  if (decode(&table[row].record, data, length) != kDerOk) {
    // The decoder may have filled part of the record. Clearing it keeps half-read fields out of
    // the lists, while raw, set below, still holds the entry's bytes and stops TakeRow from
    // reusing the row.
    table[row].record = {};
    Trace("%s", failure);
  }
  table[row].odfPosition = position;
  table[row].raw = {data, length};
}

// Walks the ODF in order and decodes each directory file of the asked classes into that class's
// table. Classes in loaded_ are skipped, so the list methods can call this on every step at little
// cost. Without a pin the files are read with an empty PIN record.
CK_RV CProfilePkcs15::LoadDirectoryFiles(uint32_t mask, PinRecord* pin) {
  static constexpr const char* kFailures[kPkcs15Classes] = {
      "PKCS15 - Failed to decode private key info",
      "PKCS15 - Failed to decode public key info",
      "PKCS15 - Failed to decode trusted public key info",
      "PKCS15 - Failed to decode secret key info",
      "PKCS15 - Failed to decode certificates info",
      "PKCS15 - Failed to decode trusted certificates info",
      "PKCS15 - Failed to decode useful certificates info",
      "PKCS15 - Failed to decode data info",
      "PKCS15 - Failed to decode authentication object info",
  };
  std::vector<uint8_t> work(kPkcs15FileCapacity);
  PinRecord none;
  CK_RV result = CKR_OK;
  for (uint32_t i = 0; i < odf_->count; ++i) {
    const Pkcs15OdfEntry& entry = odf_->entries[i];
    uint32_t objectClass = entry.objectClass;
    // The range test must come first: the class comes from the card and is used as a shift count
    // here and as an index into kFailures below.
    if (objectClass >= kPkcs15Classes || (mask & ClassBit(objectClass)) == 0 ||
        (loaded_ & ClassBit(objectClass)) != 0)
      continue;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    if (entry.choice == 0) {
      // The count goes in as the room in the buffer and comes back as the number of bytes read.
      DataBlob blob{static_cast<uint32_t>(work.size()), work.data()};
      CK_RV rv = ReadFile(Reference(entry.path), blob, pin != nullptr ? *pin : none, 255);
      if (rv != CKR_OK) {
        Trace("PKCS15 - Failed to read xDF");
        // Returning here leaves loaded_ unchanged, so a later call with the right PIN reads the
        // files again.
        if (rv == CKR_PIN_INCORRECT) return rv;
        result = rv;
        break;
      }
      // The rows keep pointers into these bytes, and work is overwritten by the next file, so they
      // must point at what Keep returns and not at work.
      bytes = Keep(work.data(), blob.count);
      length = blob.count;
    } else if (entry.choice == 1) {
      const uint8_t* content = nullptr;
      size_t contentLength = 0;
      // The objects stand in the ODF entry itself, wrapped in one outer DER value; taking off that
      // wrapper leaves the same run of objects that a file holds.
      if (DerGetValue(entry.objects.data, entry.objects.length, &content, &contentLength, nullptr) != kDerOk)
        continue;
      if (contentLength > kPkcs15FileCapacity) contentLength = kPkcs15FileCapacity;
      bytes = Keep(content, contentLength);
      length = contentLength;
    } else {
      Trace("PKCS15 - Unknown choice tag for object");
      continue;
    }
    size_t offset = 0;
    while (offset < length) {
      size_t head = 0;
      int64_t content = DerGetLength(bytes + offset, length - offset, &head);
      // A length of zero or an error ends the file. This is how zero padding after the last object
      // is recognised: the bytes 00 00 read as a value of length 0.
      if (content <= 0) break;
      const uint8_t* tlv = bytes + offset;
      // The size covers tag, length and content: 30 0A followed by ten bytes has a head of 2 and a
      // size of 12, and the next object starts 12 bytes on.
      size_t size = head + static_cast<size_t>(content);
      // The row remembers the ODF index of its file, which is what WriteDirectoryFile is later
      // given to rewrite that file.
      int32_t position = static_cast<int32_t>(i);
      const char* failure = kFailures[objectClass];
      switch (objectClass) {
        case kPkcs15OdfPrivateKeys:
          DecodeInto(*privateKeys_, DerPkcs15DecodePrivateKey, tlv, size, position, failure);
          break;
        case kPkcs15OdfPublicKeys:
          DecodeInto(*publicKeys_, DerPkcs15DecodePublicKey, tlv, size, position, failure);
          break;
        case kPkcs15OdfTrustedPublicKeys:
          DecodeInto(*trustedPublicKeys_, DerPkcs15DecodePublicKey, tlv, size, position, failure);
          break;
        case kPkcs15OdfSecretKeys:
          DecodeInto(*secretKeys_, DerPkcs15DecodeSecretKey, tlv, size, position, failure);
          break;
        // The three certificate classes share one encoding but have separate tables, picked by
        // class.
        case kPkcs15OdfCertificates:
        case kPkcs15OdfTrustedCertificates:
        case kPkcs15OdfUsefulCertificates:
          DecodeInto(certificates(objectClass), DerPkcs15DecodeCertificate, tlv, size, position, failure);
          break;
        case kPkcs15OdfDataObjects:
          DecodeInto(*dataObjects_, DerPkcs15DecodeDataObject, tlv, size, position, failure);
          break;
        default:
          DecodeInto(*authObjects_, DerPkcs15DecodeAuthObject, tlv, size, position, failure);
          break;
      }
      offset += size;
    }
  }
  // Set after the loop and not inside it, because a class may have several ODF entries and the
  // first would otherwise make the others look loaded.
  loaded_ |= mask;
  return result;
}

// Returns the first live RSA key with this ID, or -1. It searches the rows in memory and loads
// nothing, so the private key class must have been loaded before.
int CProfilePkcs15::FindPrivateKeyById(const DerValue& id) const {
  for (size_t row = 0; row < privateKeys_->size(); ++row) {
    const auto& r = (*privateKeys_)[row];
    if (r.odfPosition >= 0 && r.record.type == kPkcs15KeyRsa && Equal(r.record.key.iD, id))
      return static_cast<int>(row);
  }
  Trace("PKCS15 - Failed to locate private key object");
  return -1;
}

// Searches the certificates_ table, not the trusted or useful ones. The value must have a path,
// because ListPublicKeys hands out that path as the place to read the public key from. Finding
// none is an ordinary result and is not traced.
int CProfilePkcs15::FindCertificateById(const DerValue& id) const {
  for (size_t row = 0; row < certificates_->size(); ++row) {
    const auto& r = (*certificates_)[row];
    if (r.odfPosition >= 0 && r.record.type == kPkcs15CertificateX509 && Indirect(r.record.x509.value) &&
        Equal(r.record.certificate.iD, id))
      return static_cast<int>(row);
  }
  return -1;
}

// Fills what the key lists have in common. The PIN bit goes back separately and the cursor is left
// alone, because each list combines the bits and counts its rows in its own way. The
// authentication ID is resolved first, so a failure leaves the entry untouched.
CK_RV CProfilePkcs15::KeyEntry(const Pkcs15CommonObjectAttributes& common,
                               const Pkcs15CommonKeyAttributes& key, const Pkcs15ObjectValue& value,
                               bool withConsent, ProfileObjectEntry& entry, uint8_t* pinBit) {
  CK_RV rv = AuthIdToPinBit(common.authId, pinBit, common.accessControlRules);
  if (rv != CKR_OK) return rv;
  entry.type = kObjectTypeRsa;
  entry.reference = Reference(value.path);
  // A key with a key reference is addressed by that number instead of by its place in a file.
  // SamePlace applies the same rule when such a reference comes back.
  if (key.keyReference.present != 0) {
    entry.reference.index = key.keyReference.value;
    entry.reference.length = 0;
  }
  entry.id = Blob(key.iD);
  entry.label = Blob(common.label);
  entry.application = {};
  entry.objectId = {};
  entry.access = ObjectAccess(common) | KeyAccess(key);
  // Keys that ask for user consent are marked so that the login ends after a signature; the flag
  // is passed as true where a private key's record is listed.
  if (withConsent && common.userConsent.present != 0 && common.userConsent.value != 0)
    entry.access |= kAccessLogoutAfterSign;
  return CKR_OK;
}

// Returns one key per call. The cursor holds the row to start from and is left one past the row
// returned, so a key in row 2 leaves 3; CKR_DEVICE_ERROR means no further key. Load errors are
// ignored, and the rows that were read are still listed.
CK_RV CProfilePkcs15::ListPrivateKeys(ProfileObjectEntry& entry, PinRecord& pin) {
  (void)LoadDirectoryFiles(ClassBit(kPkcs15OdfPrivateKeys), &pin);
  for (size_t row = entry.cursor; row < privateKeys_->size(); ++row) {
    const auto& r = (*privateKeys_)[row];
    if (r.odfPosition < 0 || r.record.type != kPkcs15KeyRsa || !Indirect(r.record.rsa.value)) continue;
    uint8_t bit = 0;
    CK_RV rv = KeyEntry(r.record.common, r.record.key, r.record.rsa.value, true, entry, &bit);
    if (rv != CKR_OK) return rv;
    entry.access |= PinBits(bit, bit);
    entry.cursor = static_cast<uint32_t>(row + 1);
    return CKR_OK;
  }
  return CKR_DEVICE_ERROR;
}

// The cursor runs over two ranges in turn: the rows of the public key table, then the private key
// rows, counted on from the end of the first. The private keys are loaded at the start because the
// first range looks up matching keys too.
CK_RV CProfilePkcs15::ListPublicKeys(ProfileObjectEntry& entry) {
  (void)LoadDirectoryFiles(ClassBit(kPkcs15OdfPrivateKeys) | ClassBit(kPkcs15OdfPublicKeys), nullptr);
  // The cursor of the second range is built on this number, so adding or removing public keys
  // during a listing would shift it.
  size_t files = UsedRows(*publicKeys_);
  for (size_t row = entry.cursor; row < files; ++row) {
    const auto& r = (*publicKeys_)[row];
    if (r.record.type != kPkcs15KeyRsa || !Indirect(r.record.rsa.value)) continue;
    uint8_t own = 0;
    CK_RV rv = KeyEntry(r.record.common, r.record.key, r.record.rsa.value, false, entry, &own);
    if (rv != CKR_OK) return rv;
    uint8_t low = own;
    int keyRow = FindPrivateKeyById(r.record.key.iD);
    if (keyRow >= 0) {
      const auto& key = (*privateKeys_)[static_cast<size_t>(keyRow)].record;
      // The lookup may have changed low before failing, so it goes back to the public key's own
      // bit.
      if (AuthIdToPinBit(key.common.authId, &low, key.common.accessControlRules) != CKR_OK) low = own;
    }
    entry.access |= PinBits(low, own);
    entry.cursor = static_cast<uint32_t>(row + 1);
    return CKR_OK;
  }
  // Then the public keys of the private keys: a certificate's or the key file's.
  (void)LoadDirectoryFiles(ClassBit(kPkcs15OdfCertificates), nullptr);
  // With 3 public key rows, private key row 1 leaves cursor 3 + 1 + 1 = 5, and the next call
  // starts at row 2. A cursor still inside the first range starts at row 0.
  size_t start = entry.cursor > files ? entry.cursor - files : 0;
  for (size_t row = start; row < privateKeys_->size(); ++row) {
    const auto& r = (*privateKeys_)[row];
    if (r.odfPosition < 0 || r.record.type != kPkcs15KeyRsa || !Indirect(r.record.rsa.value)) continue;
    int certificate = FindCertificateById(r.record.key.iD);
    if (certificate >= 0) {
      // The entry then has the type and the path of the certificate, so the caller has to take the
      // key out of an X.509 value.
      CK_RV rv = CertificateEntry(kPkcs15OdfCertificates, static_cast<size_t>(certificate), entry);
      if (rv != CKR_OK) return rv;
      entry.access &= ~kAccessModifiable;
    } else {
      uint8_t bit = 0;
      CK_RV rv = KeyEntry(r.record.common, r.record.key, r.record.rsa.value, true, entry, &bit);
      if (rv != CKR_OK) return rv;
      entry.access |= PinBits(bit, bit);
      // The entry stands for the public half of a private key's file, so the flags that describe
      // the private object are taken off.
      entry.access &= ~(kAccessPrivate | kAccessModifiable);
    }
    entry.cursor = static_cast<uint32_t>(files + row + 1);
    return CKR_OK;
  }
  return CKR_DEVICE_ERROR;
}

// Types 1 to 6 are listed, with their values read through the generic member.
CK_RV CProfilePkcs15::ListSecretKeys(ProfileObjectEntry& entry) {
  (void)LoadDirectoryFiles(ClassBit(kPkcs15OdfSecretKeys), nullptr);
  for (size_t row = entry.cursor; row < secretKeys_->size(); ++row) {
    const auto& r = (*secretKeys_)[row];
    if (r.odfPosition < 0 || r.record.type < 1 || r.record.type > 6 || !Indirect(r.record.generic.value))
      continue;
    uint8_t bit = 0;
    CK_RV rv = KeyEntry(r.record.common, r.record.key, r.record.generic.value, false, entry, &bit);
    if (rv != CKR_OK) return rv;
    // Type 1 becomes 0x10 and type 6 becomes 0x15, replacing the RSA type that KeyEntry has set.
    entry.type = 0x10 + (r.record.type - 1);
    // KeyEntry may have put a key reference into the index and cleared the length; secret keys are
    // listed by the plain path, so it is set again.
    entry.reference = Reference(r.record.generic.value.path);
    entry.access |= PinBits(bit, bit);
    entry.cursor = static_cast<uint32_t>(row + 1);
    return CKR_OK;
  }
  return CKR_DEVICE_ERROR;
}

// Serves the certificate list and, through it, the public keys taken from certificates. The row
// must be live and have a path, which the callers check beforehand.
CK_RV CProfilePkcs15::CertificateEntry(uint32_t objectClass, size_t row, ProfileObjectEntry& entry) {
  const Pkcs15Certificate& certificate = certificates(objectClass)[row].record;
  entry.type = kObjectTypeX509;
  entry.reference = Reference(certificate.x509.value.path);
  entry.id = Blob(certificate.certificate.iD);
  entry.label = Blob(certificate.common.label);
  entry.application = {};
  entry.objectId = {};
  entry.access = ObjectAccess(certificate.common);
  // Trusted certificates need no PIN or key lookup: they get 0xFF in the low byte and nothing in
  // the high one.
  if (objectClass == kPkcs15OdfTrustedCertificates) {
    entry.access |= kAccessTrusted | 0xFF;
    return CKR_OK;
  }
  uint8_t own = 0;
  CK_RV rv = AuthIdToPinBit(certificate.common.authId, &own, certificate.common.accessControlRules);
  if (rv != CKR_OK) return rv;
  // 0xFF stays when no private key has this ID, and is put back when the key's authentication ID
  // cannot be resolved.
  uint8_t low = 0xFF;
  int keyRow = FindPrivateKeyById(certificate.certificate.iD);
  if (keyRow >= 0) {
    const auto& key = (*privateKeys_)[static_cast<size_t>(keyRow)].record;
    if (AuthIdToPinBit(key.common.authId, &low, key.common.accessControlRules) != CKR_OK) low = 0xFF;
  }
  entry.access |= PinBits(low, own);
  return CKR_OK;
}

// Lists three tables in one sequence. The top four bits of the cursor name the table and the other
// 28 the next row: useful certificate row 4 leaves 0x40000005, and the next call skips the trusted
// table and goes on at row 5.
CK_RV CProfilePkcs15::ListCertificates(ProfileObjectEntry& entry) {
  struct Phase {
    uint32_t bits;
    uint32_t objectClass;
  };
  // The bits must rise from entry to entry, since a phase with a smaller value than the cursor's
  // is taken as finished.
  static constexpr Phase kPhases[] = {
      {0x00000000, kPkcs15OdfTrustedCertificates},
      {0x40000000, kPkcs15OdfUsefulCertificates},
      {0x80000000, kPkcs15OdfCertificates},
  };
  uint32_t phaseBits = entry.cursor & 0xF0000000u;
  size_t row = entry.cursor & 0x0FFFFFFFu;
  for (const Phase& phase : kPhases) {
    if (phase.bits < phaseBits) continue;
    // The row in the cursor belongs to the phase it names; each later phase starts at its first
    // row.
    if (phase.bits > phaseBits) row = 0;
    uint32_t mask = ClassBit(phase.objectClass);
    // CertificateEntry looks up the private key with the same ID, so those keys have to be in
    // memory as well.
    if (phase.objectClass == kPkcs15OdfCertificates) mask |= ClassBit(kPkcs15OdfPrivateKeys);
    (void)LoadDirectoryFiles(mask, nullptr);
    auto& table = certificates(phase.objectClass);
    for (; row < table.size(); ++row) {
      const auto& r = table[row];
      if (r.odfPosition < 0 || r.record.type != kPkcs15CertificateX509 || !Indirect(r.record.x509.value))
        continue;
      CK_RV rv = CertificateEntry(phase.objectClass, row, entry);
      if (rv != CKR_OK) return rv;
      entry.cursor = phase.bits + static_cast<uint32_t>(row + 1);
      return CKR_OK;
    }
  }
  return CKR_DEVICE_ERROR;
}

// Cursor 0 returns an entry made up here for the serial number, which has no row in the table.
// After that the row is the cursor minus 1: row 0 leaves cursor 2, and the next call starts at row
// 1.
CK_RV CProfilePkcs15::ListDataObjects(ProfileObjectEntry& entry) {
  if (entry.cursor == 0) {
    // SetObjectValue recognises the serial number object by these same three bytes, so the two
    // arrays must stay equal.
    static constexpr uint8_t kSerialPath[] = {0xFF, 0xFF, 0x00};
    entry.type = kObjectTypeOpaqueData;
    entry.reference = CardPath();
    entry.reference.SetOwn(kSerialPath, sizeof kSerialPath);
    entry.reference.index = 0;
    entry.reference.length = 32;
    entry.id = {};
    entry.label = Blob("Card Serial Number");
    entry.application = Blob(SerialObjectApplication());
    entry.objectId = {};
    entry.access = 0xFF;
    entry.cursor = 1;
    return CKR_OK;
  }
  (void)LoadDirectoryFiles(ClassBit(kPkcs15OdfDataObjects), nullptr);
  for (size_t row = entry.cursor - 1; row < dataObjects_->size(); ++row) {
    const auto& r = (*dataObjects_)[row];
    if (r.odfPosition < 0) continue;
    const Pkcs15DataObject& object = r.record;
    // The path sits in a different member for the OID type; a type with no known place for it
    // leaves the pointer null and is skipped.
    const Pkcs15ObjectValue* value = nullptr;
    if (object.type == kPkcs15DataOpaque || object.type == kPkcs15DataExternal) value = &object.value;
    if (object.type == kPkcs15DataOid) value = &object.oidDo.value;
    if (value == nullptr || !Indirect(*value)) continue;
    uint8_t bit = 0;
    CK_RV rv = AuthIdToPinBit(object.common.authId, &bit, object.common.accessControlRules);
    if (rv != CKR_OK) return rv;
    entry.type = 0x80000000u + object.type;
    entry.reference = Reference(value->path);
    entry.id = {};
    entry.label = Blob(object.common.label);
    entry.application = Blob(object.data.applicationName);
    // The object ID is handed out as its whole DER encoding, tag and length included, which is
    // also the form CreateDataObject stores.
    entry.objectId = DataBlob{static_cast<uint32_t>(object.data.applicationOid.length),
                              const_cast<uint8_t*>(object.data.applicationOid.tlv)};
    entry.access = ObjectAccess(object.common) | PinBits(bit, bit);
    entry.cursor = static_cast<uint32_t>(row + 2);
    return CKR_OK;
  }
  return CKR_DEVICE_ERROR;
}

namespace {

constexpr char kUpdateCountLabel[] = "UpdateCount";

// The label must match in full and there must be no object ID. The length is compared first so
// that memcmp stays inside the label.
bool IsUpdateCounter(const ProfileObjectEntry& entry) {
  return entry.label.count == sizeof kUpdateCountLabel - 1 &&
         std::memcmp(entry.label.data, kUpdateCountLabel, entry.label.count) == 0 &&
         entry.objectId.count == 0;
}

}  // namespace

// Finds the counter by listing the data objects and returns 0 when there is none, or when it
// cannot be read or has another form.
uint8_t CProfilePkcs15::GetUpdateCount() {
  ProfileObjectEntry entry;
  while (ListDataObjects(entry) == CKR_OK) {
    if (!IsUpdateCounter(entry)) continue;
    uint8_t value[3] = {};
    DataBlob blob{sizeof value, value};
    PinRecord none;
    // Read from the card itself: the counter is what tells whether the
    // cache still holds the card's files.
    if (card_ == nullptr || card_->Read(entry.reference, blob, none, 0) != CKR_OK || blob.count != 3)
      return 0;
    // The value is a DER INTEGER with one content byte: 02 01 05 gives 5.
    return value[0] == kDerInteger && value[1] == 1 ? value[2] : 0;
  }
  return 0;
}

// Adds one to the counter, or creates it when there is none. Failures are traced and not returned,
// so the caller's own operation does not depend on them.
void CProfilePkcs15::IncrementUpdateCount(PinRecord& pin) {
  ProfileObjectEntry entry;
  bool found = false;
  uint8_t count = 0;
  while (ListDataObjects(entry) == CKR_OK) {
    if (!IsUpdateCounter(entry)) continue;
    uint8_t value[3] = {};
    DataBlob blob{sizeof value, value};
    if (ReadFile(entry.reference, blob, pin, 0) != CKR_OK) continue;
    // A counter without an application name is removed and made anew below, starting again at 1.
    if (entry.application.count == 0) {
      (void)DestroyDataObject(entry.reference, pin);
      break;
    }
    found = true;
    count = blob.count == 3 && value[0] == kDerInteger && value[1] == 1 ? value[2] : 0;
    break;
  }
  // After 0xFF comes 1 and not 0, because GetUpdateCount returns 0 when it finds no readable
  // counter.
  count = count == 0xFF ? 1 : static_cast<uint8_t>(count + 1);
  uint8_t encoded[3] = {kDerInteger, 0x01, count};
  DataBlob data{sizeof encoded, encoded};
  if (found) {
    // The new value is three bytes long like the one replaced, so it is written to the same place
    // and the directory file need not change.
    if (WriteFile(entry.reference, data, pin) != CKR_OK)
      Trace("PKCS15 - Failed to modify card update object");
    return;
  }
  // The blob below points into this string, so it has to live until CreateDataObject has returned.
  // A name that is not empty also keeps the next call from replacing the counter.
  std::string product = Brand().productName;
  DataBlob label = Blob(kUpdateCountLabel);
  DataBlob application{static_cast<uint32_t>(product.size()), reinterpret_cast<uint8_t*>(product.data())};
  CardPath reference;
  if (CreateDataObject(kObjectTypeOpaqueData, label, application, DataBlob{}, data, kAccessModifiable, pin,
                       reference) != CKR_OK)
    Trace("PKCS15 - Failed to create card update object");
}
