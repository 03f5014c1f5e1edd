// PKCS #15 objects created, removed and changed: private and public keys,
// certificates, data objects and key pairs generated on the card.
#include <cstring>
#include <vector>

#include "common/base/helper.h"
#include "common/base/trace.h"
#include "common/der/der_key_pair.h"
#include "p11/card/card.h"
#include "p11/card/profile_pkcs15.h"

namespace {

constexpr uint32_t ClassBit(uint32_t objectClass) { return 0x80000000u >> objectClass; }
// Public and private keys are brought up to date together, although creating either one rewrites a
// single directory file.
constexpr uint32_t kKeyClasses = ClassBit(kPkcs15OdfPrivateKeys) | ClassBit(kPkcs15OdfPublicKeys);
// The private keys belong here because a certificate goes to a different directory file when a key
// with its ID exists.
constexpr uint32_t kCertificateClasses = ClassBit(kPkcs15OdfPrivateKeys) | ClassBit(kPkcs15OdfCertificates) |
                                         ClassBit(kPkcs15OdfTrustedCertificates) |
                                         ClassBit(kPkcs15OdfUsefulCertificates);
constexpr uint32_t kDataClasses = ClassBit(kPkcs15OdfDataObjects);

// Lets a failing step trace and return in one statement. The text is printed through "%s", so it
// is not a format; messages with a %d in them go straight to Trace.
CK_RV Traced(const char* text, CK_RV rv) {
  Trace("%s", text);
  return rv;
}

bool Equal(const DerValue& a, const DataBlob& b) {
  return a.length == b.count && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

// Tells whether a directory entry is the object a caller's reference means, by path and index. The
// length is not compared, because a key with a key reference is handed out with length 0. Objects
// in one file, at index 0 and 128 for example, differ by index alone.
bool SamePlace(const Pkcs15Path& path, const Pkcs15Integer* keyReference, const CardPath& reference) {
  if (path.efidPath.length != reference.size() ||
      (reference.size() > 0 && std::memcmp(path.efidPath.data, reference.bytes(), reference.size()) != 0))
    return false;
  // Keys with a key reference are listed with it as their index.
  if (keyReference != nullptr && keyReference->present != 0) return keyReference->value == reference.index;
  return path.index.value == reference.index;
}

// Finds the first row a new entry may use: one that is not in use, or a dropped or empty one
// without kept bytes. A row holding raw bytes is an entry that belongs to its file and is passed
// over. The row is not cleared here, so a caller that fails before filling it leaves the table as
// it was.
template <typename Record>
Pkcs15Row<Record>* TakeRow(Pkcs15Table<Record>& table, uint32_t removed) {
  for (auto& row : table) {
    if (row.odfPosition < 0 ||
        (row.raw.length == 0 && (row.record.type == 0 || row.record.type == removed)))
      return &row;
  }
  return nullptr;
}

// A position of -1 is what marks a row as free; the list methods and TakeRow both go by it.
template <typename Record>
void ClearRow(Pkcs15Row<Record>& row) {
  row.record = {};
  row.odfPosition = -1;
  row.raw = {};
}

// The pair points into the component and copies nothing, so the key record must outlive the
// encoding. A component of length 0 becomes an empty value.
template <size_t N>
void SetValue(CDerKeyPair& pair, int index, const KeyComponent<N>& component) {
  pair.values[index] = component.length > 0 ? DerValue{component.value, component.length} : DerValue{};
}

// Holds an encoded private key and overwrites it in the destructor, so that each return path of
// CreatePrivateKey wipes it. Copying is ruled out because a copy would be a second set of key
// bytes.
struct WipedBytes {
  std::vector<uint8_t> bytes;
  explicit WipedBytes(size_t size) : bytes(size) {}
  ~WipedBytes() {
    if (!bytes.empty()) WipeBytes(bytes.data(), bytes.size());
  }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
};

// The value path of a new entry: the area taken (a whole card key file
// has no length).
void SetValuePath(Pkcs15ObjectValue& value, const uint8_t* kept, const CardPath& reference) {
  // Clearing the value leaves the choice for a path, which the lists require. The path bytes must
  // come from Keep, since the entry outlives the caller's reference. Index 128 with length 300 is
  // stored with both present; length 0 is stored as absent.
  value = {};
  value.path.efidPath = {kept, reference.size()};
  value.path.index = {reference.index, 1};
  value.path.length = {reference.length, reference.length > 0 ? 1u : 0u};
}

}  // namespace

// Label and flags go through Keep because the row outlives the arguments and the local flag byte.
// The authentication ID is taken as it is, pointing at the bytes the PIN's own object already
// holds.
void CProfilePkcs15::FillCommon(Pkcs15CommonObjectAttributes& common, const DataBlob& label, uint32_t access,
                                const DerValue& authId) {
  common.label = {Keep(label.data, label.count), label.count};
  const uint8_t flags = ObjectFlags(access);
  common.flags = {Keep(&flags, 1), 1};
  common.authId = authId;
}

// Fills the key attributes from the caller's access mask. The usage bits differ between the two
// halves of a pair, hence privateKey; native is set for a private key and left absent for a public
// one.
void CProfilePkcs15::FillKey(Pkcs15CommonKeyAttributes& key, const DataBlob& id, uint32_t access,
                             bool privateKey) {
  key.iD = {Keep(id.data, id.count), id.count};
  uint8_t usage[2];
  size_t usageLength = KeyUsageFlags(access, privateKey, usage);
  key.usage = {Keep(usage, usageLength), usageLength};
  key.native = privateKey ? Pkcs15Integer{1, 1} : Pkcs15Integer{};
  const uint8_t keyAccess = KeyAccessFlags(access);
  key.accessFlags = {Keep(&keyAccess, 1), 1};
}

// Stores an RSA key in one of two ways: as an encoded key pair in a plain file area, or in a card
// key file that the card itself fills. Both share the same order: find the directory file and the
// PIN's object, take an area, write the value, then add the entry. With the directory written
// last, the card does not name a key before its value is there.
CK_RV CProfilePkcs15::CreatePrivateKey(uint32_t keyType, const DataBlob& label, const DataBlob& id,
                                       CardKeyRecord& key, uint32_t access, PinRecord& pin, CardPath& reference) {
  if (keyType != CKK_RSA) return Traced("PKCS15 - Unsupported key type", CKR_FUNCTION_FAILED);
  CK_RV rv = RefreshDirectoryFiles(kKeyClasses, pin);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to locate an suitable PrKDF", rv);
  int32_t position = -1;
  rv = FindDirectoryFile(kPkcs15OdfPrivateKeys, pin.pinBit, -1, &position);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to locate an suitable PrKDF", rv);
  const Pkcs15AuthObject* owner = FindPinObject(pin.pinBit, &rv);
  if (owner == nullptr) return Traced("PKCS15 - Failed to locate an suitable memory area", rv);
  // The same flag that Pkcs15KeyAccess gives for a key that is not extractable selects the card
  // key file.
  const bool cardKey = (access & kAccessPublicFromKey) != 0;
  // Room for all components and their DER headers. With a 2048-bit modulus it is 6 * 256 + 64 =
  // 1600 bytes, while modulus and private exponent take 256 each and the five half-size values 128
  // each, 1152 together. A card key needs no buffer.
  WipedBytes encoding(cardKey ? 0 : 6 * static_cast<size_t>(key.modulus.length) + 64);
  size_t encodedLength = encoding.bytes.size();
  reference = CardPath();
  if (!cardKey) {
    CDerKeyPair pair;
    SetValue(pair, kRsaModulus, key.modulus);
    SetValue(pair, kRsaPublicExponent, key.publicExponent);
    SetValue(pair, kRsaPrivateExponent, key.privateExponent);
    SetValue(pair, kRsaPrime1, key.prime1);
    SetValue(pair, kRsaPrime2, key.prime2);
    SetValue(pair, kRsaExponent1, key.exponent1);
    SetValue(pair, kRsaExponent2, key.exponent2);
    SetValue(pair, kRsaCoefficient, key.coefficient);
    // A key kept in a file needs every component.
    bool complete = key.privateExponent.length > 0;
    if (!complete || pair.Encode(encoding.bytes.data(), &encodedLength) != kDerOk)
      return Traced("PKCS15 - Failed to encode private key", CKR_FUNCTION_FAILED);
    reference.length = static_cast<uint32_t>(encodedLength);
  } else {
    uint32_t privateSize = 0;
    uint32_t publicSize = 0;
    // A size the card does not report is no error here: the length stays 0, and SetValuePath then
    // writes the path without one.
    if (card_ != nullptr && card_->GetKeyFileSize(key.modulusBits, &privateSize, &publicSize) == CKR_OK)
      reference.length = privateSize;
  }
  // The reference goes in with the length wanted and comes back with the place taken. From here on
  // each failure has to give the area back.
  rv = AllocateArea(access, owner->auth.authId, pin, reference);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to locate an suitable memory area", rv);
  // The reference is captured by reference, so the lambda releases whatever it holds at the time
  // of the call. It must not be called once the key number has replaced the index below.
  auto release = [&]() { (void)ReleaseArea(access, owner->auth.authId, reference, pin); };
  Pkcs15Row<Pkcs15PrivateKey>* row = TakeRow(*privateKeys_, kPkcs15KeyDropped);
  if (row == nullptr) {
    release();
    return Traced("PKCS15 - Internal limitation, can't handle more objects", CKR_DEVICE_ERROR);
  }
  if (!cardKey) {
    rv = WriteFile(reference, DataBlob{static_cast<uint32_t>(encodedLength), encoding.bytes.data()}, pin);
    if (rv != CKR_OK) {
      release();
      return Traced("PKCS15 - Failed to write private key", rv);
    }
  } else {
    const uint8_t fileAccess[kFileAccessCount] = {0x00, 0x00, pin.pinBit, 0x00, 0xFF};
    (void)card_->DeleteFile(reference, pin);
    // The delete before this may fail without effect on the result, so it does not matter whether
    // a file was there. CreateKey gets the caller's own key record, which GenerateKeyPair
    // afterwards passes on to CreatePublicKey.
    rv = card_->CreateKey(key, fileAccess, pin, reference);
    if (rv != CKR_OK) {
      release();
      return Traced("PKCS15 - Failed to create private key", rv);
    }
  }
  // The row is reset only now that the value is on the card; until this point a failure leaves its
  // old content in place.
  ClearRow(*row);
  row->odfPosition = position;
  Pkcs15PrivateKey& entry = row->record;
  entry.type = kPkcs15KeyRsa;
  FillCommon(entry.common, label, access, owner->auth.authId);
  FillKey(entry.key, id, access, true);
  if (key.keyNumberSet != 0) entry.key.keyReference = {key.cardKeyNumber, 1};
  SetValuePath(entry.rsa.value, Keep(reference.bytes(), reference.size()), reference);
  entry.rsa.modulusLength = {key.modulusBits, 1};
  // Keeps the real place and length of the area, because the caller's reference may change next
  // and a failed directory write has to release the area and not the key number.
  CardPath written = reference;
  // The caller gets the reference that listing the key would give: the key number as index and no
  // length. The Destroy and Set methods find the key again by it.
  if (key.keyNumberSet != 0) {
    reference.index = key.cardKeyNumber;
    reference.length = 0;
  }
  rv = WriteDirectoryFile(position, pin);
  // The new entry is taken back in memory as well, or the next rewrite of this directory file
  // would include a key whose area has been released.
  if (rv != CKR_OK) {
    (void)ReleaseArea(access, owner->auth.authId, written, pin);
    ClearRow(*row);
    Trace("PKCS15 - Failed to update PrKDF (%d)", static_cast<int>(position));
    return rv;
  }
  return CKR_OK;
}

// Follows the order of CreatePrivateKey with the value held in a plain file area in every case. It
// needs the modulus in the key record; for a pair generated on the card, the record must therefore
// have been filled before this call.
CK_RV CProfilePkcs15::CreatePublicKey(uint32_t keyType, const DataBlob& label, const DataBlob& id,
                                      CardKeyRecord& key, uint32_t access, PinRecord& pin, CardPath& reference) {
  if (keyType != CKK_RSA) return Traced("PKCS15 - Unsupported key type", CKR_FUNCTION_FAILED);
  CK_RV rv = RefreshDirectoryFiles(kKeyClasses, pin);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to locate an suitable PuKDF", rv);
  int32_t position = -1;
  rv = FindDirectoryFile(kPkcs15OdfPublicKeys, pin.pinBit, -1, &position);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to locate an suitable PuKDF", rv);
  const Pkcs15AuthObject* owner = FindPinObject(pin.pinBit, &rv);
  if (owner == nullptr) return Traced("PKCS15 - Failed to locate an suitable memory area", rv);
  // Modulus and public exponent plus headers: 2 * 256 + 64 = 576 bytes for a 2048-bit key. Both
  // parts are public, so the buffer is an ordinary vector.
  std::vector<uint8_t> encoding(2 * static_cast<size_t>(key.modulus.length) + 64);
  size_t encodedLength = encoding.size();
  CDerKeyPair pair;
  SetValue(pair, kRsaModulus, key.modulus);
  SetValue(pair, kRsaPublicExponent, key.publicExponent);
  if (key.modulus.length == 0 || pair.Encode(encoding.data(), &encodedLength) != kDerOk)
    return Traced("PKCS15 - Failed to encode public key", CKR_FUNCTION_FAILED);
  // The area is asked for by the encoded length and not by the size of the buffer, which is
  // larger.
  reference = CardPath();
  reference.length = static_cast<uint32_t>(encodedLength);
  rv = AllocateArea(access, owner->auth.authId, pin, reference);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to locate an suitable memory area", rv);
  Pkcs15Row<Pkcs15PublicKey>* row = TakeRow(*publicKeys_, kPkcs15KeyDropped);
  if (row == nullptr) {
    (void)ReleaseArea(access, owner->auth.authId, reference, pin);
    return Traced("PKCS15 - Internal limitation, can't handle more objects", CKR_DEVICE_ERROR);
  }
  rv = WriteFile(reference, DataBlob{static_cast<uint32_t>(encodedLength), encoding.data()}, pin);
  if (rv != CKR_OK) {
    (void)ReleaseArea(access, owner->auth.authId, reference, pin);
    return Traced("PKCS15 - Failed to write public key", rv);
  }
  ClearRow(*row);
  row->odfPosition = position;
  Pkcs15PublicKey& entry = row->record;
  entry.type = kPkcs15KeyRsa;
  FillCommon(entry.common, label, access, owner->auth.authId);
  FillKey(entry.key, id, access, false);
  SetValuePath(entry.rsa.value, Keep(reference.bytes(), reference.size()), reference);
  entry.rsa.modulusLength = {key.modulusBits, 1};
  rv = WriteDirectoryFile(position, pin);
  // Nothing has changed the reference since the area was taken, so it can be released as it
  // stands, without the copy CreatePrivateKey keeps.
  if (rv != CKR_OK) {
    (void)ReleaseArea(access, owner->auth.authId, reference, pin);
    ClearRow(*row);
    Trace("PKCS15 - Failed to update PuKDF (%d)", static_cast<int>(position));
    return rv;
  }
  return CKR_OK;
}

// Picks the directory file class by the certificate's ID and the PIN in use, then stores the value
// and its entry. A certificate that belongs to a private key may try several directory files; any
// other gets one attempt.
CK_RV CProfilePkcs15::CreateCertificate(uint32_t certificateType, const DataBlob& label, const DataBlob& id,
                                        const DataBlob& value, uint32_t access, PinRecord& pin,
                                        CardPath& reference) {
  if (certificateType != CKC_X_509) return Traced("PKCS15 - Unsupported certificate type", CKR_FUNCTION_FAILED);
  CK_RV rv = RefreshDirectoryFiles(kCertificateClasses, pin);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to locate an suitable CDF", rv);
  // The keys were refreshed with the certificates just above, so this lookup sees the card's
  // present keys.
  const bool ofKey = FindPrivateKeyById(DerValue{id.data, id.count}) >= 0;
  // A matching key decides first, whatever the PIN. Without one, the SO PIN leads to the trusted
  // file and any other PIN to the useful one.
  const uint32_t objectClass = ofKey ? kPkcs15OdfCertificates
                               : pin.pinBit == kPinBitSo ? kPkcs15OdfTrustedCertificates
                                                         : kPkcs15OdfUsefulCertificates;
  auto& table = certificates(objectClass);
  int32_t position = -1;
  // The position starts at -1 and each pass searches on from the last file found. The loop ends
  // with a stored certificate, with an error that is returned at once, or when FindDirectoryFile
  // finds no further file.
  for (;;) {
    // A certificate of a key may go to any later CDF when one fails.
    rv = FindDirectoryFile(objectClass, pin.pinBit, position, &position);
    if (rv != CKR_OK) {
      if (!ofKey) Trace("PKCS15 - Failed to locate an suitable CDF");
      return rv;
    }
    const Pkcs15AuthObject* owner = FindPinObject(pin.pinBit, &rv);
    if (owner == nullptr) {
      Trace("PKCS15 - Failed to locate an suitable memory area");
      if (ofKey) continue;
      return rv;
    }
    reference = CardPath();
    reference.length = value.count;
    rv = AllocateArea(access, owner->auth.authId, pin, reference);
    // Unlike the other failures in the loop, this one ends it for a key's certificate as well.
    if (rv != CKR_OK) return Traced("PKCS15 - Failed to locate an suitable memory area", rv);
    // Made anew in each pass, because the owner and the reference belong to that attempt. Every
    // path that goes on to the next file after this point releases the area first.
    auto release = [&]() { (void)ReleaseArea(access, owner->auth.authId, reference, pin); };
    Pkcs15Row<Pkcs15Certificate>* row = TakeRow(table, kPkcs15CertificateDropped);
    if (row == nullptr) {
      release();
      Trace("PKCS15 - Internal limitation, can't handle more objects");
      if (ofKey) continue;
      return CKR_DEVICE_ERROR;
    }
    rv = WriteFile(reference, value, pin);
    if (rv != CKR_OK) {
      release();
      Trace("PKCS15 - Failed to write certificate");
      if (ofKey) continue;
      return rv;
    }
    // The row may hold a dropped entry, so it is emptied before the new fields go in; fields not
    // set below would otherwise keep old values.
    ClearRow(*row);
    row->odfPosition = position;
    Pkcs15Certificate& entry = row->record;
    entry.type = kPkcs15CertificateX509;
    FillCommon(entry.common, label, access, owner->auth.authId);
    entry.certificate.iD = {Keep(id.data, id.count), id.count};
    SetValuePath(entry.x509.value, Keep(reference.bytes(), reference.size()), reference);
    rv = WriteDirectoryFile(position, pin);
    if (rv == CKR_OK) return CKR_OK;
    // Undoes both halves of the attempt, the area on the card and the row in memory, so that the
    // next pass starts as if this one had not happened.
    release();
    ClearRow(*row);
    Trace("PKCS15 - Failed to update CDF (%d)", static_cast<int>(position));
    if (!ofKey) return rv;
  }
}

// Stores a value in a file area and describes it in the data object directory.
// IncrementUpdateCount uses it as well, to create its counter. Failing to find a directory file is
// reported as CKR_DEVICE_MEMORY, whatever the cause was.
CK_RV CProfilePkcs15::CreateDataObject(uint32_t type, const DataBlob& label, const DataBlob& application,
                                       const DataBlob& objectId, const DataBlob& value, uint32_t access,
                                       PinRecord& pin, CardPath& reference) {
  if (type != kObjectTypeOpaqueData) return Traced("PKCS15 - Unsupported data object type", CKR_FUNCTION_FAILED);
  // An object without a value is refused before anything on the card is touched, as there would be
  // no area to take for it.
  if (value.count == 0 || value.data == nullptr)
    return Traced("PKCS15 - The data object must have a value", CKR_DEVICE_ERROR);
  if (RefreshDirectoryFiles(kDataClasses, pin) != CKR_OK)
    return Traced("PKCS15 - Failed to locate an suitable DODF", CKR_DEVICE_MEMORY);
  int32_t position = -1;
  if (FindDirectoryFile(kPkcs15OdfDataObjects, pin.pinBit, -1, &position) != CKR_OK)
    return Traced("PKCS15 - Failed to locate an suitable DODF", CKR_DEVICE_MEMORY);
  CK_RV rv = CKR_OK;
  const Pkcs15AuthObject* owner = FindPinObject(pin.pinBit, &rv);
  if (owner == nullptr) return Traced("PKCS15 - Failed to locate an suitable memory area", rv);
  reference = CardPath();
  reference.length = value.count;
  rv = AllocateArea(access, owner->auth.authId, pin, reference);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to locate an suitable memory area", rv);
  auto release = [&]() { (void)ReleaseArea(access, owner->auth.authId, reference, pin); };
  Pkcs15Row<Pkcs15DataObject>* row = TakeRow(*dataObjects_, kPkcs15DataDropped);
  if (row == nullptr) {
    release();
    return Traced("PKCS15 - Internal limitation, can't handle more objects", CKR_DEVICE_ERROR);
  }
  rv = WriteFile(reference, value, pin);
  if (rv != CKR_OK) {
    release();
    return Traced("PKCS15 - Failed to write data object", rv);
  }
  ClearRow(*row);
  row->odfPosition = position;
  Pkcs15DataObject& entry = row->record;
  entry.type = kPkcs15DataOpaque;
  FillCommon(entry.common, label, access, owner->auth.authId);
  entry.data.applicationName = {Keep(application.data, application.count), application.count};
  // The object ID is kept as the caller's complete encoding, which ListDataObjects hands back
  // unchanged. With no ID the length is 0, and the update counter is recognised by that, among
  // other things.
  entry.data.applicationOid.tlv = Keep(objectId.data, objectId.count);
  entry.data.applicationOid.length = objectId.count;
  SetValuePath(entry.value, Keep(reference.bytes(), reference.size()), reference);
  rv = WriteDirectoryFile(position, pin);
  if (rv != CKR_OK) {
    release();
    ClearRow(*row);
    Trace("PKCS15 - Failed to update DODF (%d)", static_cast<int>(position));
    return rv;
  }
  return CKR_OK;
}

namespace {

// Marks a row removed, gives its area back and rewrites its file; a
// failure makes the row live again.
template <typename Row, typename Release, typename Write>
CK_RV RemoveRow(Row& row, uint32_t removed, CardPath reference, Release&& release, Write&& write,
                const char* releaseFailure, const char* writeFailure) {
  // Type and raw bytes are what the removal changes first, so these two are enough to bring the
  // row back.
  const uint32_t type = row.record.type;
  const DerValue raw = row.raw;
  row.record.type = removed;
  // Type and raw change together: TakeRow sees a dropped row as free only if it holds no raw
  // bytes.
  row.raw = {};
  CK_RV rv = release(reference);
  if (rv != CKR_OK) {
    row.record.type = type;
    row.raw = raw;
    return Traced(releaseFailure, rv);
  }
  const int32_t position = row.odfPosition;
  rv = write(position);
  if (rv != CKR_OK) {
    row.record.type = type;
    row.raw = raw;
    // This text is a format with one %d for the ODF entry, so it cannot go through Traced, which
    // would print it as it stands.
    Trace(writeFailure, static_cast<int>(position));
    return rv;
  }
  // The row becomes free only after its directory file has been rewritten; raw has been empty
  // since the start.
  row.record = {};
  row.odfPosition = -1;
  return CKR_OK;
}

}  // namespace

// Finds the key by the caller's reference and leaves the removal itself to RemoveRow, giving it
// the two card operations as lambdas. A reference that matches no key is an error.
CK_RV CProfilePkcs15::DestroyPrivateKey(const CardPath& reference, PinRecord& pin) {
  CK_RV rv = RefreshDirectoryFiles(kKeyClasses, pin);
  if (rv != CKR_OK) return rv;
  for (auto& row : *privateKeys_) {
    const Pkcs15PrivateKey& key = row.record;
    if (row.odfPosition < 0 || key.type != kPkcs15KeyRsa ||
        !SamePlace(key.rsa.value.path, &key.key.keyReference, reference))
      continue;
    // The area comes from the stored path and not from the caller's reference, which for a key
    // with a key reference holds the key number and no length.
    CardPath area = Pkcs15Reference(key.rsa.value.path);
    // The key flags are included because they tell a card key file from a plain area, just as the
    // access mask did when the area was taken.
    const uint32_t access = Pkcs15ObjectAccess(key.common) | Pkcs15KeyAccess(key.key);
    const DerValue authId = key.common.authId;
    return RemoveRow(
        row, kPkcs15KeyDropped, area,
        [&](const CardPath& r) { return ReleaseArea(access, authId, r, pin); },
        [&](int32_t position) { return WriteDirectoryFile(position, pin); },
        "PKCS15 - Failed to release private key area", "PKCS15 - Failed to update PrKDF (ODF entry %d)");
  }
  return Traced("PKCS15 - Private key not found", CKR_DEVICE_ERROR);
}

// Searches the three certificate tables in turn and removes the first match, since a reference
// does not say which table its certificate is in.
CK_RV CProfilePkcs15::DestroyCertificate(const CardPath& reference, PinRecord& pin) {
  CK_RV rv = RefreshDirectoryFiles(kCertificateClasses, pin);
  if (rv != CKR_OK) return rv;
  static constexpr uint32_t kOrder[] = {kPkcs15OdfCertificates, kPkcs15OdfUsefulCertificates,
                                        kPkcs15OdfTrustedCertificates};
  for (uint32_t objectClass : kOrder) {
    for (auto& row : certificates(objectClass)) {
      const Pkcs15Certificate& certificate = row.record;
      if (row.odfPosition < 0 || certificate.type != kPkcs15CertificateX509 ||
          !SamePlace(certificate.x509.value.path, nullptr, reference))
        continue;
      CardPath area = Pkcs15Reference(certificate.x509.value.path);
      const uint32_t access = Pkcs15ObjectAccess(certificate.common);
      const DerValue authId = certificate.common.authId;
      return RemoveRow(
          row, kPkcs15CertificateDropped, area,
          [&](const CardPath& r) { return ReleaseArea(access, authId, r, pin); },
          [&](int32_t position) { return WriteDirectoryFile(position, pin); },
          "PKCS15 - Failed to release certificate area", "PKCS15 - Failed to update CDF (ODF entry %d)");
    }
  }
  return Traced("PKCS15 - Certificate not found", CKR_DEVICE_ERROR);
}

// Removes opaque data objects. The external and OID kinds that ListDataObjects also returns are
// not matched here and end in the error below.
CK_RV CProfilePkcs15::DestroyDataObject(const CardPath& reference, PinRecord& pin) {
  CK_RV rv = RefreshDirectoryFiles(kDataClasses, pin);
  if (rv != CKR_OK) return rv;
  for (auto& row : *dataObjects_) {
    const Pkcs15DataObject& object = row.record;
    if (row.odfPosition < 0 || object.type != kPkcs15DataOpaque ||
        !SamePlace(object.value.path, nullptr, reference))
      continue;
    CardPath area = Pkcs15Reference(object.value.path);
    const uint32_t access = Pkcs15ObjectAccess(object.common);
    const DerValue authId = object.common.authId;
    return RemoveRow(
        row, kPkcs15DataDropped, area, [&](const CardPath& r) { return ReleaseArea(access, authId, r, pin); },
        [&](int32_t position) { return WriteDirectoryFile(position, pin); },
        "PKCS15 - Failed to release data object area", "PKCS15 - Failed to update DODF (ODF entry %d)");
  }
  return Traced("PKCS15 - Data object not found", CKR_DEVICE_ERROR);
}

// Replaces the value of a data object, which may move it to another area, or sets the serial
// number when the reference is the one ListDataObjects makes up for it. An object that is not
// found counts as read-only.
CK_RV CProfilePkcs15::SetObjectValue(CardPath& reference, const DataBlob& value, PinRecord& pin) {
  if (value.count == 0 || value.data == nullptr)
    return Traced("PKCS15 - A value must be specified, null to acceptable", CKR_DEVICE_ERROR);
  static constexpr uint8_t kSerialPath[] = {0xFF, 0xFF, 0x00};
  // This object has no row in the table, so it has to be handled before the search. The length
  // goes along with the bytes, because they need not end in a zero.
  if (reference.size() == sizeof kSerialPath && std::memcmp(reference.bytes(), kSerialPath, 3) == 0)
    return SetSerialNumber(reinterpret_cast<const char*>(value.data), value.count, pin);
  CK_RV rv = RefreshDirectoryFiles(kDataClasses, pin);
  if (rv != CKR_OK) return rv;
  for (auto& row : *dataObjects_) {
    Pkcs15DataObject& object = row.record;
    if (row.odfPosition < 0 || object.type != kPkcs15DataOpaque ||
        !SamePlace(object.value.path, nullptr, reference))
      continue;
    CardPath area = Pkcs15Reference(object.value.path);
    const uint32_t access = Pkcs15ObjectAccess(object.common);
    // The area goes in as the present place and comes back as the one for the new length.
    rv = ReallocateArea(value.count, access, object.common.authId, pin, area);
    if (rv != CKR_OK) return Traced("PKCS15 - Failed to get new area for data object value", rv);
    if (area.size() != object.value.path.efidPath.length)
      return Traced("PKCS15 - Internal error, new path value not same size as old", CKR_DEVICE_ERROR);
    SetValuePath(object.value, Keep(area.bytes(), area.size()), area);
    // The raw bytes describe the old path and length, so they are dropped now that the record
    // differs from them.
    row.raw = {};
    // The value goes to the card before the directory entry that gives its new place and length.
    rv = WriteFile(area, value, pin);
    if (rv != CKR_OK) return Traced("PKCS15 - Failed to write new data object value", rv);
    rv = WriteDirectoryFile(row.odfPosition, pin);
    if (rv != CKR_OK) {
      Trace("PKCS15 - Failed to update DODF (ODF entry %d)", static_cast<int>(row.odfPosition));
      return rv;
    }
    // The value may have moved, so the caller's reference is set to the new place; with the old
    // one the object might not be found again.
    reference = area;
    if (!reference.SetOwn(area.bytes(), area.size())) return CKR_DEVICE_ERROR;
    return CKR_OK;
  }
  return Traced("PKCS15 - Data object not found", CKR_ATTRIBUTE_READ_ONLY);
}

CK_RV CProfilePkcs15::SetObjectLabel(CardPath& reference, const DataBlob& label, PinRecord& pin) {
  return SetField(true, reference, label, pin);
}

CK_RV CProfilePkcs15::SetObjectId(CardPath& reference, const DataBlob& id, PinRecord& pin) {
  return SetField(false, reference, id, pin);
}

// Changes a label or an ID. Since a reference does not tell the kind of object, the tables are
// searched in turn, with label choosing the field that each row offers.
CK_RV CProfilePkcs15::SetField(bool label, CardPath& reference, const DataBlob& bytes, PinRecord& pin) {
  CK_RV rv = RefreshDirectoryFiles(kKeyClasses | kCertificateClasses | kDataClasses, pin);
  if (rv != CKR_OK) return rv;
  DerValue* target = nullptr;
  DerValue* raw = nullptr;
  int32_t position = -1;
  // Called for row after row, it notes the first match and ignores the rest. Field, raw bytes and
  // position are taken from the same row, so the change and the rewrite concern one entry.
  auto consider = [&](auto& row, DerValue& field, const Pkcs15Path& path, const Pkcs15Integer* keyReference) {
    if (target != nullptr || row.odfPosition < 0 || row.record.type != 1 ||
        !SamePlace(path, keyReference, reference))
      return;
    target = &field;
    raw = &row.raw;
    position = row.odfPosition;
  };
  // Private keys come first and pass their key reference, so that a key listed by its number is
  // found by it.
  for (auto& row : *privateKeys_)
    consider(row, label ? row.record.common.label : row.record.key.iD, row.record.rsa.value.path,
             &row.record.key.keyReference);
  for (auto& row : *publicKeys_)
    consider(row, label ? row.record.common.label : row.record.key.iD, row.record.rsa.value.path, nullptr);
  // Certificates written without a key of their ID are in the useful or
  // trusted file: they can be renamed as well.
  for (uint32_t objectClass :
       {kPkcs15OdfCertificates, kPkcs15OdfUsefulCertificates, kPkcs15OdfTrustedCertificates}) {
    for (auto& row : certificates(objectClass))
      consider(row, label ? row.record.common.label : row.record.certificate.iD, row.record.x509.value.path,
               nullptr);
  }
  // Data objects take part for a label alone, because they have no ID in their entry and are
  // listed with an empty one.
  if (label) {
    for (auto& row : *dataObjects_) consider(row, row.record.common.label, row.record.value.path, nullptr);
  }
  if (target == nullptr) return Traced("PKCS15 - Object not found", CKR_ATTRIBUTE_READ_ONLY);
  // An unchanged value returns success at once and saves writing the directory file.
  if (Equal(*target, bytes)) return CKR_OK;
  *target = {Keep(bytes.data, bytes.count), bytes.count};
  *raw = {};
  // Only the directory file that holds the entry is rewritten; the object's value stays where it
  // is.
  rv = WriteDirectoryFile(position, pin);
  if (rv != CKR_OK) Trace("PKCS15 - Failed to update xDF (ODF entry %d)", static_cast<int>(position));
  return rv;
}

// Creates the private key first, because the public one is built from the modulus in the same key
// record. The private access mask should contain kAccessPublicFromKey: without it CreatePrivateKey
// takes the path for a key kept in a file and asks for a private exponent.
CK_RV CProfilePkcs15::GenerateKeyPair(const DataBlob& id, const DataBlob& label, uint32_t publicAccess,
                                      uint32_t privateAccess, PinRecord& pin, CardKeyRecord& key,
                                      CardPath& publicReference, CardPath& privateReference) {
  key.generateOnCard = 1;
  // kAccessLocal is added here, so the entry records a key made on the card whatever the caller
  // passed.
  CK_RV rv = CreatePrivateKey(CKK_RSA, label, id, key, privateAccess | kAccessLocal, pin, privateReference);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to generate private key", rv);
  rv = CreatePublicKey(CKK_RSA, label, id, key, publicAccess, pin, publicReference);
  if (rv != CKR_OK) {
    // The public key is then read through the private key's file.
    Trace("PKCS15 - Failed to create public key");
    // The pair still counts as generated: both references then name the private key, in keeping
    // with ListPublicKeys, which lists a public key from a private key's file when no certificate
    // has its ID.
    publicReference = privateReference;
  }
  return CKR_OK;
}
