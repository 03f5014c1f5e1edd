/*
 * Keeps a PKCS#11 token in one file, with the private objects' values enciphered under a key
 * derived from the user's PIN. image_ holds the file's bytes and objects_ the parsed objects; each
 * object carries CKA_X_POSITION, the index of its record in image_, so the two have to change
 * together. A change takes the token lock and then the file lock, rereads the file if another
 * process has written it, edits the image, writes the file and only then updates the objects.
 * enciphered_ tells whether image_ holds the private values in cipher or in plain form, and
 * valueKey_ holds the key while the user is logged in.
 */
#include "p11/token_vsc.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/trace.h"
#include "common/crypto/hmac.h"
#include "common/der/der_certificate.h"
#include "p11/attributes.h"
#include "p11/object.h"
#include "p11/pkcs12.h"
#include "p11/random_helpers.h"
#include "p11/slot.h"
#include "platform/folders.h"

namespace {

// A PIN as the text the key derivation takes, wiped when it goes.
class CPinText {
 public:
  // The buffer is one byte longer than the PIN, so the text ends in a zero that the PIN itself
  // does not bring. An empty PIN gives an empty string and skips the copy.
  explicit CPinText(const CBuffer& pin) : text_(pin.GetLength() + 1, '\0') {
    if (pin.GetLength() > 0) std::memcpy(text_.data(), pin.GetData(), pin.GetLength());
  }
  ~CPinText() { WipeBytes(text_.data(), text_.size()); }
  CPinText(const CPinText&) = delete;
  CPinText& operator=(const CPinText&) = delete;
  const char* c_str() const { return text_.data(); }

 private:
  std::vector<char> text_;
};

// A derived key, wiped when it goes.
struct CKey {
  unsigned char bytes[kVscKeyLength] = {};
  ~CKey() { WipeBytes(bytes, sizeof(bytes)); }
};

// The classes for which IsKeyIdUsed demands a CKA_ID that is unique within the class.
bool IsKeyClass(CK_OBJECT_CLASS c) {
  return c == CKO_PUBLIC_KEY || c == CKO_PRIVATE_KEY || c == CKO_SECRET_KEY;
}

// Number values are 4 bytes in the file, in the module's byte order.
bool StoredAsNumber(CK_ATTRIBUTE_TYPE type, CK_ULONG length) {
  // Both tests matter: the type must be a number type and the value must really have that size,
  // because AddAttributeRecord then copies sizeof(CK_ULONG) bytes from it. A number of any other
  // length is stored as raw bytes.
  return AttributeFixedLength(type) == sizeof(CK_ULONG) && length == sizeof(CK_ULONG);
}

// Token info fields are filled with blanks and have no terminating zero. A text longer than the
// field is cut: in a 32-byte label, "work" gives 4 letters and 28 blanks, and a 40-byte name keeps
// its first 32 bytes.
void PadField(CK_UTF8CHAR* field, size_t size, const unsigned char* text, size_t length) {
  std::memset(field, ' ', size);
  std::memcpy(field, text, length < size ? length : size);
}

}  // namespace

CTokenVSC::CTokenVSC(CCryptoKi& events, std::string path) : events_(events), file_(std::move(path)) {
  objectCapacity_ = kSoftTokenObjectCapacity;
}

CTokenVSC::~CTokenVSC() { WipeBytes(valueKey_, sizeof(valueKey_)); }

// ---- start -----------------------------------------------------------------------

CK_RV CTokenVSC::Initialize(CK_SLOT_ID slot) {
  // Only a failure of the generic part is returned. A file that cannot be read or is damaged still
  // gives CKR_OK, and the slot then shows a token with usable_ false, which the flags report as
  // write protected.
  CCriticalGuard guard(lock_);
  Trace("Token VSC - Adding %s", file_.Path().c_str());
  CK_RV rv = CToken::Initialize(slot);
  if (rv != CKR_OK) {
    Trace("Token VSC - Generic initialization failed");
    return rv;
  }
  // Reading needs no lock (writes replace the file whole); creating the
  // info object does.
  platform::CFileLock lock;
  // Failing to get the lock is no error here. It only keeps LoadInfoObject from creating a missing
  // info object; one that exists is read either way.
  const bool locked = LockFile(lock);
  if ((rv = ReadFileLocked()) != CKR_OK) {
    Trace("Token VSC - Failed to read token from file");
  } else if (image_.Major() > kVscMajorVersion) {
    Trace("Token VSC - Not a soft token object, or illegal version");
    rv = CKR_DEVICE_ERROR;
  } else {
    // Must be set before the info object is loaded: with usable_ false, LoadObjectsLocked loads
    // nothing and WriteFileLocked refuses to write.
    usable_ = true;
    if ((rv = LoadInfoObject(locked)) != CKR_OK) Trace("Token VSC - Failed to load token info object");
  }
  lock.Release();
  if (rv == CKR_OK) {
    const std::string company = Brand().companyName + " ";
    SlotPadText(info_.manufacturerID, sizeof(info_.manufacturerID), company.c_str());
    SlotPadText(info_.model, sizeof(info_.model), "Soft Token");
    // Keeps the last seven decimal digits, so slot 12345678 is shown as 2345678.
    SlotPadText(info_.serialNumber, sizeof(info_.serialNumber), std::to_string(slot % 10000000).c_str());
    info_.hardwareVersion = {image_.Major(), image_.Minor()};
    info_.firmwareVersion = info_.hardwareVersion;
    // Comes after the company name has been filled in, because an organisation found in a
    // certificate replaces it. Without one the company name stays.
    SetOrganisationLabel();
  } else {
    Trace("Token VSC - Token error, will be write protected");
    usable_ = false;
  }
  UpdateFlagsLocked();
  return CKR_OK;
}

void CTokenVSC::UpdateFlagsLocked() {
  // Built anew on each call, so flags of an earlier state drop out. It has to run again after
  // usable_ or the salt changes.
  info_.flags = CKF_RNG | CKF_LOGIN_REQUIRED;
  if (!usable_) {
    info_.flags |= CKF_WRITE_PROTECTED;
    return;
  }
  info_.flags |= CKF_TOKEN_INITIALIZED;
  // A token without a salt has no PIN yet: its first login sets one.
  if (image_.HasSalt()) info_.flags |= CKF_USER_PIN_INITIALIZED;
}

// A missing file is a new token; an existing one that is too short or whose
// records run past its end is damaged and never re-created.
CK_RV CTokenVSC::ReadFileLocked() {
  CBuffer bytes;
  bool missing = false;
  // stamp_ describes the file as it was read here; SyncLocked compares it with the current one to
  // notice writes by other processes.
  CK_RV rv = file_.Read(bytes, &missing, &stamp_);
  if (rv != CKR_OK) return rv;
  if (missing) return image_.SetNew();
  if (bytes.GetLength() < kVscHeaderLength) {
    Trace("Token VSC - Token file shorter than its header");
    return CKR_DEVICE_ERROR;
  }
  rv = image_.Assign(bytes.GetData(), bytes.GetLength());
  if (rv != CKR_OK) return rv;
  // A newer major version is passed on without validation, since these rules need not fit its
  // layout. Initialize then refuses it.
  if (image_.Major() > kVscMajorVersion) return CKR_OK;
  rv = image_.Validate();
  if (rv != CKR_OK) Trace("Token VSC - Invalid token encoding");
  // WriteFileLocked stores private values only in cipher form, so bytes fresh from the file count
  // as enciphered until a login.
  enciphered_ = true;
  return rv;
}

// ---- objects from the image ------------------------------------------------------

CK_RV CTokenVSC::LoadObjectAt(size_t position, size_t offset, size_t length, CK_OBJECT_HANDLE* handle) {
  auto object = std::make_unique<CObject>();
  // A record starts with its attribute count in byte 0 and the private flag in byte 1; the
  // attributes follow from byte 2. AddAttributeRecord writes the same layout.
  const unsigned char* record = image_.Bytes().GetData() + offset;
  CK_RV rv = object->LoadRecords(record[0], record + 2, length - 2);
  if (rv != CKR_OK) {
    Trace("Token VSC - Failed to initialize object");
    return rv;
  }
  rv = object->SetULong(CKA_X_POSITION, position);
  if (rv == CKR_OK) rv = objects_.Add(object.get(), handle);
  if (rv != CKR_OK) {
    Trace("Token VSC - Out of memory");
    return rv;
  }
  // The store owns the object once Add has succeeded. Until then the unique_ptr frees it on each
  // early return.
  object.release();
  return CKR_OK;
}

CK_RV CTokenVSC::LoadObjectsLocked() {
  if (!usable_) return CKR_OK;
  // Loading goes in two stages. Without a login the public records are enough; after a login the
  // loop runs a second time and, with publicLoaded_ set, adds just the private ones.
  if ((publicLoaded_ && !loggedIn_) || privateLoaded_) return CKR_OK;
  // Private records must be deciphered before they are parsed. ApplyCipher is the same call in
  // both directions, so enciphered_ has to follow each successful call; applying the key once too
  // often would turn plain values back into cipher.
  if (loggedIn_ && enciphered_) {
    CK_RV rv = image_.ApplyCipher(valueKey_, sizeof(valueKey_));
    if (rv != CKR_OK) return rv;
    enciphered_ = false;
  }
  for (size_t position = 0; position < image_.Count(); ++position) {
    size_t offset = 0;
    size_t length = 0;
    if (image_.Locate(position, &offset, &length) != CKR_OK) {
      Trace("Token VSC - Invalid token encoding");
      return CKR_DEVICE_ERROR;
    }
    const bool isPrivate = image_.Bytes().GetByte(offset + 1) == 1;
    if ((!isPrivate && publicLoaded_) || (isPrivate && !loggedIn_)) continue;
    CK_RV rv = LoadObjectAt(position, offset, length, nullptr);
    if (rv != CKR_OK) return rv;
  }
  publicLoaded_ = true;
  privateLoaded_ = loggedIn_;
  return CKR_OK;
}

CK_RV CTokenVSC::LoadObjects() {
  CCriticalGuard guard(lock_);
  CK_RV rv = SyncLocked();
  if (rv != CKR_OK) return rv;
  return LoadObjectsLocked();
}

// Holds the object only for the time of the lookup. An unknown handle, an object without a
// position, or a position at or past the image's record count gives false and leaves *position
// untouched.
bool CTokenVSC::GetPosition(CK_OBJECT_HANDLE handle, size_t* position) {
  void* element = nullptr;
  if (!objects_.Get(handle, &element)) return false;
  CK_ULONG value = 0;
  const bool ok =
      static_cast<CObject*>(element)->GetULong(CKA_X_POSITION, &value) == CKR_OK && value < image_.Count();
  objects_.Release(handle);
  if (ok) *position = value;
  return ok;
}

// ---- other processes -------------------------------------------------------------

CK_RV CTokenVSC::SyncLocked() {
  // A token that is not usable also returns CKR_OK, without a look at the file, so callers that go
  // on to write have to test usable_ themselves.
  if (!usable_ || file_.Stamp() == stamp_) return CKR_OK;
  Trace("Token VSC - Token file changed, reading it again");
  // The new content is read into an image of its own, so a damaged file does not disturb image_,
  // which ReloadLocked still needs for comparison.
  CVscImage fresh;
  CBuffer bytes;
  bool missing = false;
  VscFileStamp stamp;
  CK_RV rv = file_.Read(bytes, &missing, &stamp);
  if (rv == CKR_OK) rv = missing ? fresh.SetNew() : fresh.Assign(bytes.GetData(), bytes.GetLength());
  // The length test comes first because Major and Validate look into the header.
  if (rv == CKR_OK && (fresh.Bytes().GetLength() < kVscHeaderLength || fresh.Major() != kVscMajorVersion ||
                       fresh.Validate() != CKR_OK)) {
    rv = CKR_DEVICE_ERROR;
  }
  if (rv != CKR_OK) {
    Trace("Token VSC - Token error, will be write protected");
    // From here on the token is write protected until Initialize runs again, as nothing else sets
    // usable_ back to true.
    usable_ = false;
    UpdateFlagsLocked();
    return rv;
  }
  // This is the stamp that came with the read, not a newer one, so a write that happens after the
  // read still shows up as a difference at the next sync.
  stamp_ = stamp;
  return ReloadLocked(fresh);
}

// Objects whose records are unchanged keep their handles; the others come
// and go.
CK_RV CTokenVSC::ReloadLocked(CVscImage& fresh) {
  // The salt goes into the key derivation and the check value comes from the PIN. If either
  // differs, the PIN was set again and valueKey_ no longer fits the records in the file.
  const bool samePin = std::memcmp(fresh.Salt(), image_.Salt(), kVscSaltLength) == 0 &&
                       std::memcmp(fresh.CheckValue(), image_.CheckValue(), kVscCheckLength) == 0;
  if (loggedIn_ && !samePin) {
    Trace("Token VSC - Pin changed by another process, logged out");
    // Has to happen while image_ is still the old image, because the logout enciphers it with the
    // old key. Afterwards both images are in cipher form and can be compared.
    LogoutLocked();
  }
  // While logged in, image_ holds plain values, so the new image is deciphered too. Otherwise the
  // byte comparison below would find each private record changed and its handle would be lost.
  if (loggedIn_) {
    CK_RV rv = fresh.ApplyCipher(valueKey_, sizeof(valueKey_));
    if (rv != CKR_OK) return rv;
  }
  // kept[p] is the handle of the object that has claimed record p of the new image, or 0 if none
  // has. It keeps two objects with identical records from claiming the same one, and it tells the
  // second loop which records still need an object.
  std::vector<CK_OBJECT_HANDLE> kept(fresh.Count(), 0);
  CK_ULONG cursor = 0;
  while (void* element = objects_.Next(&cursor)) {
    // After Next the cursor equals the handle of the object just returned.
    const CK_OBJECT_HANDLE handle = cursor;
    CK_ULONG position = 0;
    size_t oldAt = 0;
    size_t oldLength = 0;
    bool matched = false;
    if (static_cast<CObject*>(element)->GetULong(CKA_X_POSITION, &position) == CKR_OK &&
        image_.Locate(position, &oldAt, &oldLength) == CKR_OK) {
      // The same place first: most records stay where they were.
      for (size_t n = 0; n <= fresh.Count() && !matched; ++n) {
        // Pass 0 tries the object's old position, and passes 1 and up try positions 0, 1, 2 and so
        // on, leaving out the old one. If another process removed record 1 of four, the object at
        // 3 fails at 3, 0 and 1 and is found at 2, in pass 3.
        const size_t p = n == 0 ? position : n - 1;
        size_t at = 0;
        size_t length = 0;
        if ((n > 0 && p == position) || p >= fresh.Count() || kept[p] != 0 ||
            fresh.Locate(p, &at, &length) != CKR_OK || length != oldLength ||
            std::memcmp(fresh.Bytes().GetData() + at, image_.Bytes().GetData() + oldAt, length) != 0) {
          continue;
        }
        matched = static_cast<CObject*>(element)->SetULong(CKA_X_POSITION, p) == CKR_OK;
        if (matched) kept[p] = handle;
      }
    }
    // The record was removed or altered elsewhere. An altered one is loaded again below and gets a
    // new handle.
    if (!matched) objects_.RemoveHandle(handle);
  }
  // Only now may the old image go, since the loop above compared against its records.
  CK_RV rv = image_.AssignFrom(fresh);
  if (rv != CKR_OK) return rv;
  enciphered_ = !loggedIn_;
  for (size_t p = 0; p < image_.Count(); ++p) {
    size_t at = 0;
    size_t length = 0;
    if (kept[p] != 0 || image_.Locate(p, &at, &length) != CKR_OK) continue;
    if (image_.Bytes().GetByte(at + 1) == 1 && !loggedIn_) continue;
    rv = LoadObjectAt(p, at, length, nullptr);
    if (rv != CKR_OK) return rv;
  }
  publicLoaded_ = true;
  privateLoaded_ = loggedIn_;
  UpdateFlagsLocked();
  // The caller may not hold the file lock, as LoadObjects does not take it, so a missing info
  // object is not created here. An existing one refreshes the PIN limits and the label.
  return LoadInfoObject(false);
}

// ---- writing ---------------------------------------------------------------------

bool CTokenVSC::LockFile(platform::CFileLock& lock) {
  // The folder is created on demand, open to its owner alone. One that already exists is fine, and
  // a path without a folder part skips the step.
  const std::string folder = platform::FolderOf(file_.Path());
  if (!folder.empty() && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const std::string lockPath = file_.LockPath();
  if (lock.AcquireFile(lockPath)) return true;
  if (errno == EPERM) {
    Trace("Token VSC - Lock file '%s' is not the user's own: refused", lockPath.c_str());
  } else if (errno == ETIMEDOUT) {
    Trace("Token VSC - Lock file '%s' held by another process too long", lockPath.c_str());
  }
  Trace("Token VSC - Failed to lock the token file");
  return false;
}

CK_RV CTokenVSC::WriteFileLocked() {
  if (!usable_) {
    Trace("Token VSC - Failed to open file for writing");
    return CKR_TOKEN_WRITE_PROTECTED;
  }
  // The cipher is applied to a copy, so that image_ stays in plain form for a logged-in user. If
  // image_ is already enciphered, the copy is written as it is.
  CVscImage stored;
  CK_RV rv = stored.AssignFrom(image_);
  if (rv == CKR_OK && !enciphered_) {
    rv = stored.ApplyCipher(valueKey_, sizeof(valueKey_));
    if (rv != CKR_OK) Trace("Token VSC - Failed to encode token");
  }
  // Write also renews stamp_, so the next SyncLocked does not take this token's own write for a
  // change by another process.
  if (rv == CKR_OK) rv = file_.Write(stored.Bytes(), &stamp_);
  return rv;
}

// Appends one attribute as three 4-byte fields (type, flags, length) followed by the value, and
// raises the count in byte 0. An empty buffer first gets the 2-byte record header, so callers
// start with a fresh CBuffer and call once per attribute.
CK_RV CTokenVSC::AddAttributeRecord(CBuffer& record, CK_ATTRIBUTE_TYPE type, CK_ULONG flags,
                                    const void* value, CK_ULONG length) {
  if (record.GetLength() == 0) {
    const unsigned char header[2] = {0, 0};
    CK_RV rv = record.Set(header, 2);
    if (rv != CKR_OK) return rv;
  }
  if (record.GetByte(0) >= kVscMaxAttributes) return CKR_DEVICE_MEMORY;
  unsigned char number[4];
  if (StoredAsNumber(type, length)) {
    CK_ULONG n = 0;
    std::memcpy(&n, value, sizeof(n));
    // CK_ULONG can be 8 bytes wide. A number that fits is cut to 4 bytes, low byte first, so 3
    // becomes 03 00 00 00; a larger one, such as CK_UNAVAILABLE_INFORMATION on a 64-bit system,
    // keeps its full width.
    if (n <= 0xFFFFFFFFu) {
      for (int i = 0; i < 4; ++i) number[i] = static_cast<unsigned char>(n >> (8 * i));
      value = number;
      length = 4;
    }
  }
  // The length field of the attribute header has only 4 bytes.
  if (length > 0xFFFFFFFFu) return CKR_ATTRIBUTE_VALUE_INVALID;
  unsigned char header[12];
  const CK_ULONG fields[3] = {type, flags, length};
  for (int f = 0; f < 3; ++f) {
    // The header fields go high byte first, unlike the number values above: CKA_ID, 0x102, is
    // written as 00 00 01 02.
    for (int i = 0; i < 4; ++i) header[f * 4 + i] = static_cast<unsigned char>(fields[f] >> (24 - 8 * i));
  }
  CK_RV rv = record.Append(header, sizeof(header));
  if (rv == CKR_OK && length > 0) rv = record.Append(value, length);
  if (rv != CKR_OK) return rv;
  (void)record.SetByte(0, static_cast<unsigned char>(record.GetByte(0) + 1));
  // A true CKA_PRIVATE marks the whole record as private. The loading code reads this byte to
  // decide whether a record needs a login, without parsing its attributes.
  if (type == CKA_PRIVATE && length > 0 && static_cast<const unsigned char*>(value)[0] != 0) {
    (void)record.SetByte(1, 1);
  }
  return CKR_OK;
}

// ---- objects ---------------------------------------------------------------------

CK_RV CTokenVSC::BeginChange(platform::CFileLock& lock, CK_OBJECT_HANDLE handle, CObject** object) {
  if (!usable_) {
    Trace("Token VSC - Failed to write token");
    return CKR_TOKEN_WRITE_PROTECTED;
  }
  if (!LockFile(lock)) return CKR_DEVICE_ERROR;
  // The sync must follow the lock. With the file locked, no other process that takes the lock can
  // write between this reading and the caller's own write, so no change of theirs is overwritten.
  CK_RV rv = SyncLocked();
  if (rv != CKR_OK || object == nullptr) return rv;
  void* element = nullptr;
  // The lookup comes after the sync, because a reload can remove the handle. On success the caller
  // holds a reference and has to release it.
  if (!objects_.Get(handle, &element)) {
    Trace("Token VSC - Object handle invalid");
    return CKR_OBJECT_HANDLE_INVALID;
  }
  *object = static_cast<CObject*>(element);
  return CKR_OK;
}

bool CTokenVSC::IsInfoObject(const CObject& object) const {
  // Nothing in the record marks the info object as such: a token data object with this label
  // counts as it, whoever created it.
  return object.EqualsULong(CKA_CLASS, CKO_DATA) && object.EqualsBool(CKA_TOKEN, CK_TRUE) &&
         object.Equals(CKA_LABEL, kVscInfoLabel, std::strlen(kVscInfoLabel));
}

// Ids are unique per class only, so a private key and its public key can share one, and classes
// other than keys are not checked. self leaves out the object being changed, which may thus be
// given its own id again; a new object passes 0.
CK_RV CTokenVSC::IsKeyIdUsed(CK_OBJECT_CLASS objectClass, const void* id, CK_ULONG length,
                             CK_OBJECT_HANDLE self) {
  if (!IsKeyClass(objectClass)) return CKR_OK;
  CK_ULONG cursor = 0;
  while (void* element = objects_.Next(&cursor)) {
    const auto* object = static_cast<const CObject*>(element);
    if (cursor != self && object->EqualsULong(CKA_CLASS, objectClass) && object->Equals(CKA_ID, id, length)) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  return CKR_OK;
}

CK_RV CTokenVSC::CreateObject(const CAttributes& attributes, CK_OBJECT_HANDLE* handle, ObjectOrigin origin) {
  // The import creates its objects through this function, one by one.
  if (IsPkcs12Import(attributes)) return ImportPkcs12(attributes, handle);
  CK_RV rv = CKR_OK;
  {
    CCriticalGuard guard(lock_);
    platform::CFileLock lock;
    rv = BeginChange(lock, 0, nullptr);
    // The id check searches objects_, so the stored objects have to be there first. Private ones
    // are among them only after a login.
    if (rv == CKR_OK) rv = LoadObjectsLocked();
    if (rv == CKR_OK) rv = CreateObjectLocked(attributes, handle, origin);
  }
  if (rv == CKR_OK) ContentsChanged();
  return rv;
}

CK_RV CTokenVSC::CreateObjectLocked(const CAttributes& attributes, CK_OBJECT_HANDLE* handle,
                                    ObjectOrigin origin) {
  auto object = std::make_unique<CObject>();
  CK_RV rv = object->CreateFromTemplate(attributes, origin);
  if (rv != CKR_OK) {
    Trace("Token VSC - Failed to initialize new object");
    return rv;
  }
  CK_OBJECT_CLASS objectClass = 0;
  (void)object->GetULong(CKA_CLASS, &objectClass);
  // Their sensitive values are enciphered in the file only when they are
  // private.
  if ((objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY) &&
      !object->EqualsBool(CKA_PRIVATE, CK_TRUE)) {
    rv = object->SetBool(CKA_PRIVATE, CK_TRUE);
    if (rv != CKR_OK) return rv;
  }
  const void* id = nullptr;
  CK_ULONG idLength = 0;
  if (object->GetValueRef(CKA_ID, &id, &idLength) != CKR_OK) idLength = 0;
  if (IsKeyIdUsed(objectClass, id, idLength, 0) != CKR_OK) {
    Trace("Token VSC - CKA_ID already used");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (image_.Count() >= kVscMaxObjects) {
    Trace("Token VSC - No room for another object");
    return CKR_DEVICE_MEMORY;
  }
  CBuffer record;
  CK_ULONG iterator = CK_UNAVAILABLE_INFORMATION;
  CK_ATTRIBUTE_TYPE type = 0;
  CK_ULONG flags = 0;
  const void* value = nullptr;
  CK_ULONG length = 0;
  while (object->GetNext(&type, &flags, &value, &length, &iterator) == 0) {
    // An attribute marked unavailable has no value that could be stored.
    if (length == kAttrUnavailable) continue;
    rv = AddAttributeRecord(record, type, flags, value, length);
    if (rv != CKR_OK) {
      Trace("Token VSC - No room for the object's attributes");
      return rv;
    }
  }
  // A private object's values are enciphered under the PIN: without a
  // login there is no key for them.
  if (record.GetByte(1) == 1 && !loggedIn_) {
    Trace("Token VSC - Private object without login");
    return CKR_USER_NOT_LOGGED_IN;
  }
  // Kept so that image_ can be put back if the write fails; the image must not hold a record that
  // the file lacks.
  CVscImage previous;
  rv = previous.AssignFrom(image_);
  if (rv == CKR_OK) rv = image_.Append(record);
  if (rv != CKR_OK) {
    Trace("Token VSC - Failed to encode token");
    return rv;
  }
  rv = WriteFileLocked();
  if (rv != CKR_OK) {
    Trace("Token VSC - Failed to write token");
    (void)image_.AssignFrom(previous);
    return rv;
  }
  // Append puts the record last, so its index is the count less one. The position is set only
  // after the record was built and written, which keeps it out of the file.
  rv = object->SetULong(CKA_X_POSITION, image_.Count() - 1);
  if (rv == CKR_OK) rv = objects_.Add(object.get(), handle);
  if (rv != CKR_OK) return rv;
  object.release();
  return CKR_OK;
}

CK_RV CTokenVSC::DestroyObject(CK_OBJECT_HANDLE handle) {
  {
    CCriticalGuard guard(lock_);
    platform::CFileLock lock;
    CObject* object = nullptr;
    CK_RV rv = BeginChange(lock, handle, &object);
    if (rv != CKR_OK) return rv;
    const bool info = IsInfoObject(*object);
    // The reference is given back here because the object is not used any more. GetPosition takes
    // and releases one of its own.
    objects_.Release(handle);
    // It holds the PIN policy: only the user may remove it.
    if (info && !loggedIn_) {
      Trace("Token VSC - Token info object may only be destroyed by the user");
      return CKR_USER_NOT_LOGGED_IN;
    }
    size_t position = 0;
    if (!GetPosition(handle, &position)) {
      Trace("Token VSC - Failed to get location of object in VSC");
      return CKR_DEVICE_ERROR;
    }
    CVscImage previous;
    rv = previous.AssignFrom(image_);
    if (rv == CKR_OK) rv = image_.Remove(position);
    if (rv == CKR_OK) rv = WriteFileLocked();
    if (rv != CKR_OK) {
      Trace("Token VSC - Failed to write token");
      (void)image_.AssignFrom(previous);
      return rv;
    }
    // The object goes only after the file has been written, so a failed write leaves both the
    // image and the handle as they were.
    objects_.RemoveHandle(handle);
    // Removing a record moves those behind it down by one. After removing position 2, the object
    // at 3 moves to 2 and the one at 4 to 3, while 0 and 1 stay. Without this, later changes would
    // hit the wrong record.
    CK_ULONG cursor = 0;
    while (void* other = objects_.Next(&cursor)) {
      auto* later = static_cast<CObject*>(other);
      CK_ULONG at = 0;
      if (later->GetULong(CKA_X_POSITION, &at) == CKR_OK && at > position) {
        (void)later->SetULong(CKA_X_POSITION, at - 1);
      }
    }
  }
  ContentsChanged();
  return CKR_OK;
}

// Its policy bytes change only for the user, and its value stays readable.
CK_RV CTokenVSC::CheckInfoChange(const CObject& object, const CAttributes& changes) {
  const void* value = nullptr;
  CK_ULONG length = 0;
  // A change that leaves CKA_VALUE alone cannot touch the policy.
  if (changes.GetValueRef(CKA_VALUE, &value, &length) != CKR_OK) return CKR_OK;
  if (length < kVscInfoMinLength || length > kVscInfoMaxLength) {
    Trace("Token VSC - Token info value must have 3 to 35 bytes");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const void* current = nullptr;
  CK_ULONG currentLength = 0;
  // Only the first three bytes are compared. A new value that keeps them and differs from the
  // fourth byte on is accepted without a login. If the stored value is missing or shorter than
  // three bytes, the change counts as one of the policy.
  const bool same = object.GetValueRef(CKA_VALUE, &current, &currentLength) == CKR_OK && currentLength >= 3 &&
                    std::memcmp(current, value, 3) == 0;
  if (!same && !loggedIn_) {
    Trace("Token VSC - Pin policy may only be changed by the user");
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  return CKR_OK;
}

CK_RV CTokenVSC::SetAttributeValue(CK_OBJECT_HANDLE handle, const CAttributes& attributes) {
  CCriticalGuard guard(lock_);
  platform::CFileLock lock;
  CObject* object = nullptr;
  CK_RV rv = BeginChange(lock, handle, &object);
  if (rv != CKR_OK) return rv;
  // Gives back the reference from BeginChange on each way out. It is declared after both locks and
  // so runs while they are still held.
  struct Release {
    CObjectStore& store;
    CK_OBJECT_HANDLE handle;
    ~Release() { store.Release(handle); }
  } release{objects_, handle};

  CK_OBJECT_CLASS objectClass = 0;
  (void)object->GetULong(CKA_CLASS, &objectClass);
  const void* id = nullptr;
  CK_ULONG idLength = 0;
  if (attributes.GetValueRef(CKA_ID, &id, &idLength) == CKR_OK &&
      IsKeyIdUsed(objectClass, id, idLength, handle) != CKR_OK) {
    Trace("Token VSC - Specified CKA_ID already used");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  size_t position = 0;
  if (!GetPosition(handle, &position)) {
    Trace("Token VSC - Failed to get location of object in VSC");
    return CKR_DEVICE_ERROR;
  }
  if (!object->EqualsBool(CKA_MODIFIABLE, CK_TRUE)) {
    Trace("Token VSC - Modify of object not allowed");
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  const bool info = IsInfoObject(*object);
  if (info && (rv = CheckInfoChange(*object, attributes)) != CKR_OK) return rv;
  // The position ties the object to its record and is kept by this class alone; a caller who set
  // it would redirect later writes to another record.
  if (attributes.Has(CKA_X_POSITION)) return CKR_ATTRIBUTE_READ_ONLY;
  // The change is made on a copy first, so a failed write leaves the object
  // as the file has it.
  CObject changed;
  rv = changed.CopyFrom(*object, true);
  if (rv == CKR_OK) rv = changed.CopyFrom(attributes, false);
  if (rv != CKR_OK) {
    Trace("Token VSC - Failed to modify object");
    return rv;
  }
  CVscImage previous;
  rv = previous.AssignFrom(image_);
  if (rv != CKR_OK) return rv;
  CK_ULONG iterator = CK_UNAVAILABLE_INFORMATION;
  CK_ATTRIBUTE_TYPE type = 0;
  while (rv == CKR_OK && attributes.GetNext(&type, nullptr, nullptr, nullptr, &iterator) == 0) {
    const void* value = nullptr;
    CK_ULONG length = 0;
    if (changed.GetValueRef(type, &value, &length) != CKR_OK) continue;
    // AddAttributeRecord serves here only to bring the value into its stored form. The first 14
    // bytes, 2 of record header and 12 of attribute header, are dropped again: a 5-byte label
    // makes a 19-byte record whose value starts at offset 14.
    CBuffer record;
    rv = AddAttributeRecord(record, type, 0, value, length);
    if (rv == CKR_OK)
      rv = image_.ReplaceValue(position, type, record.GetData() + 14, record.GetLength() - 14);
  }
  if (rv == CKR_OK) {
    rv = WriteFileLocked();
    if (rv != CKR_OK) Trace("Token VSC - Failed to write token");
  }
  if (rv != CKR_OK) {
    (void)image_.AssignFrom(previous);
    return rv;
  }
  (void)object->CopyFrom(attributes, false);
  // Lets a new PIN policy or name take effect at once instead of at the next start.
  if (info) (void)LoadInfoObject(false);
  return CKR_OK;
}

// ---- the info object and the label -----------------------------------------------

CK_RV CTokenVSC::LoadInfoObject(bool create) {
  CK_RV rv = LoadObjectsLocked();
  if (rv != CKR_OK) return rv;
  CAttributes search;
  const CK_OBJECT_CLASS data = CKO_DATA;
  const CK_BBOOL yes = CK_TRUE;
  const CK_ATTRIBUTE searchTemplate[] = {
      {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&data), sizeof(data)},
      {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
      {CKA_MODIFIABLE, const_cast<CK_BBOOL*>(&yes), 1},
      {CKA_LABEL, const_cast<char*>(kVscInfoLabel), std::strlen(kVscInfoLabel)}};
  rv = search.SetTemplate(searchTemplate, 4);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_HANDLE handle = 0;
  // The defaults serve twice: as content of a newly created info object, and in place of a stored
  // value that does not decode.
  SoftTokenInfoValue defaults;
  int32_t number = 0;
  if (ConfigGetInt("Soft Tokens", "PinMinLen", &number) == kConfigOk) {
    // The limits are applied before the value is narrowed to 8 bits: 300 becomes 255, where a bare
    // cast would give 44, and 0 becomes 2.
    defaults.minPinLength = static_cast<uint8_t>(number < 2 ? 2 : number > 255 ? 255 : number);
  }
  if (ConfigGetInt("Soft Tokens", "PinMaxLen", &number) == kConfigOk) {
    // The upper limit is held between 0 and 64, so 100 becomes 64 and -1 becomes 0.
    defaults.maxPinLength = static_cast<uint8_t>(number > 64 ? 64 : number < 0 ? 0 : number);
  }
  if (ConfigGetInt("Soft Tokens", "PinType", &number) == kConfigOk)
    defaults.pinType = static_cast<uint8_t>(number);
  const std::string& path = file_.Path();
  const size_t slash = path.rfind('/');
  if (!objects_.FindOne(search, &handle)) {
    if (!create) return CKR_OK;
    Trace("Token VSC - Token info object not present, will create... (%s)", path.c_str());
    if (slash == std::string::npos) {
      Trace("Token VSC - Bad file name, no delimiter");
      return CKR_DEVICE_ERROR;
    }
    // The token is named after the file, up to the first dot: "/tokens/work.old.vsc" gives "work".
    std::string name = path.substr(slash + 1);
    name = name.substr(0, name.find('.'));
    defaults.name = name;
    unsigned char value[kVscInfoMaxLength];
    const size_t length = VscEncodeInfo(defaults, value);
    const CK_ATTRIBUTE infoTemplate[] = {
        {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&data), sizeof(data)},
        {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
        {CKA_MODIFIABLE, const_cast<CK_BBOOL*>(&yes), 1},
        {CKA_LABEL, const_cast<char*>(kVscInfoLabel), std::strlen(kVscInfoLabel)},
        {CKA_VALUE, value, length}};
    CAttributes attributes;
    rv = attributes.SetTemplate(infoTemplate, 5);
    // Calls the locked form directly, since the caller already holds the token lock and, with
    // create set, the file lock. CreateObject would take the file lock again and raise an event.
    if (rv == CKR_OK) rv = CreateObjectLocked(attributes, &handle);
    if (rv != CKR_OK) {
      Trace("Token VSC - Failed to create token info object");
      return rv;
    }
  }
  void* element = nullptr;
  SoftTokenInfoValue read;
  bool good = false;
  if (objects_.Get(handle, &element)) {
    const void* value = nullptr;
    CK_ULONG length = 0;
    good = static_cast<CObject*>(element)->GetValueRef(CKA_VALUE, &value, &length) == CKR_OK &&
           VscDecodeInfo(static_cast<const uint8_t*>(value), length, &read);
    objects_.Release(handle);
  }
  if (!good) {
    // The object stays: a bad value must not cost the user the policy on
    // the next start.
    Trace("Token VSC - Failed to get token info object, or object illegal");
    read = defaults;
    read.name.clear();
  }
  // CheckNewPin and LogoutAfterSign work from these settings, not from the object, so they must be
  // renewed whenever its value changes.
  settings_ = read;
  info_.ulMinPinLen = read.minPinLength;
  info_.ulMaxPinLen = read.maxPinLength;
  PadField(info_.label, sizeof(info_.label), reinterpret_cast<const unsigned char*>(read.name.data()),
           read.name.size());
  return CKR_OK;
}

void CTokenVSC::SetOrganisationLabel() {
  // The first X.509 certificate found decides. If it does not decode or names no organisation for
  // its issuer, the search ends there and no further certificate is tried.
  if (LoadObjectsLocked() != CKR_OK) return;
  CK_ULONG cursor = 0;
  while (void* element = objects_.Next(&cursor)) {
    const auto* object = static_cast<const CObject*>(element);
    if (!object->EqualsULong(CKA_CLASS, CKO_CERTIFICATE) || !object->EqualsBool(CKA_TOKEN, CK_TRUE) ||
        !object->EqualsULong(CKA_CERTIFICATE_TYPE, CKC_X_509)) {
      continue;
    }
    const void* value = nullptr;
    CK_ULONG length = 0;
    CDerCertificate certificate;
    if (object->GetValueRef(CKA_VALUE, &value, &length) != CKR_OK ||
        certificate.Decode(static_cast<const uint8_t*>(value), length) != kDerOk) {
      return;
    }
    char organisation[256] = {};
    if (certificate.GetNameAttribute(kDerIssuer, "2.5.4.10=", organisation, sizeof(organisation)) == kDerOk &&
        organisation[0] != '\0') {
      SlotPadText(info_.manufacturerID, sizeof(info_.manufacturerID), organisation);
    }
    return;
  }
}

// ---- users -----------------------------------------------------------------------

bool CTokenVSC::IsLoggedIn(CK_USER_TYPE user) {
  if (user != kAnyUser && user != CKU_USER) return false;
  {
    CCriticalGuard guard(lock_);
    if (!loggedIn_) return false;
  }
  // The flag alone does not settle it: a login that has been set still has to pass the automatic
  // logout check.
  return CheckAutoLogout();
}

bool CTokenVSC::LogoutAfterSign() {
  CCriticalGuard guard(lock_);
  return (settings_.pinType & kVscLogoutAfterSign) != 0;
}

CK_RV CTokenVSC::CheckNewPin(const CBuffer& pin) {
  return static_cast<CK_RV>(VscCheckNewPin(reinterpret_cast<const char*>(pin.GetData()), pin.GetLength(),
                                           settings_.minPinLength, settings_.maxPinLength,
                                           settings_.pinType));
}

// One PIN yields two keys. The first enciphers the values; the second is used only for an HMAC
// over the salt, whose first bytes form the check value. A PIN can thus be tested without the file
// holding it or the value key. image_ must already have its salt.
CK_RV CTokenVSC::DeriveKeys(const CBuffer& pin, unsigned char value[kVscKeyLength],
                            unsigned char check[kVscCheckLength]) {
  const CPinText text(pin);
  CKey checkKey;
  if (Pkcs12DeriveKeys(text.c_str(), kPkcs12KeyId, kPkcs12MacId, image_.Salt(), kVscSaltLength,
                       image_.Iterations(), value, checkKey.bytes, kVscKeyLength) != 0) {
    Trace("Token VSC - Failed to derive pkcs12 key");
    return CKR_DEVICE_ERROR;
  }
  uint8_t mac[kSha1DigestLength];
  CK_RV rv = CKR_OK;
  if (HmacSha1(image_.Salt(), kVscSaltLength, checkKey.bytes, sizeof(checkKey.bytes), mac) != 0) {
    rv = CKR_DEVICE_ERROR;
  }
  // Takes the front of the digest, so kVscCheckLength must not exceed the 20 bytes of SHA-1.
  std::memcpy(check, mac, kVscCheckLength);
  WipeBytes(mac, sizeof(mac));
  return rv;
}

CK_RV CTokenVSC::Login(CK_USER_TYPE user, const CBuffer& pin) {
  CCriticalGuard guard(lock_);
  if (user != CKU_USER) {
    Trace("Token VSC - User type (%lu) not supported", user);
    return CKR_USER_TYPE_INVALID;
  }
  if (!usable_) {
    Trace("Token VSC - Token is write protected, no login");
    return CKR_DEVICE_ERROR;
  }
  platform::CFileLock lock;
  // A login needs the file lock too, because the first one writes the file.
  if (!LockFile(lock)) return CKR_DEVICE_ERROR;
  // Another process may have set or changed the PIN since the last reading, so salt and check
  // value must be current before they are used.
  CK_RV rv = SyncLocked();
  if (rv != CKR_OK) return rv;
  CKey value;
  // On a token without a PIN, the PIN given becomes the PIN, provided it passes the rules for a
  // new one. The code then goes on as for a normal login and checks it against the value just
  // stored.
  if (!image_.HasSalt()) {
    rv = SetPinLocked(pin, pin);
    if (rv != CKR_OK) {
      Trace("Token VSC - Failed to set initial pin");
      return rv;
    }
  }
  unsigned char check[kVscCheckLength];
  rv = DeriveKeys(pin, value.bytes, check);
  if (rv != CKR_OK) {
    Trace("Token VSC - Failed to derive key from pin");
    return rv;
  }
  const bool match = std::memcmp(check, image_.CheckValue(), kVscCheckLength) == 0;
  WipeBytes(check, sizeof(check));
  if (!match) {
    Trace("Token VSC - Pin incorrect");
    return CKR_PIN_INCORRECT;
  }
  // Key and flag must both be in place before the objects are loaded, since LoadObjectsLocked
  // deciphers the image with them.
  std::memcpy(valueKey_, value.bytes, sizeof(valueKey_));
  loggedIn_ = true;
  rv = LoadObjectsLocked();
  // A login whose private objects cannot be loaded is taken back whole, so no key and no
  // half-loaded set of private objects remains.
  if (rv != CKR_OK) LogoutLocked();
  return rv;
}

void CTokenVSC::LogoutLocked() {
  // The image is enciphered first, while the key still exists; the wipe comes last. Without a
  // login this step is skipped, so a second logout does no harm.
  if (loggedIn_ && !enciphered_ && image_.ApplyCipher(valueKey_, sizeof(valueKey_)) == CKR_OK) {
    enciphered_ = true;
  }
  (void)objects_.RemoveWhere(CKA_PRIVATE, CK_TRUE);
  loggedIn_ = false;
  privateLoaded_ = false;
  deadline_ = 0;
  WipeBytes(valueKey_, sizeof(valueKey_));
}

CK_RV CTokenVSC::Logout() {
  CCriticalGuard guard(lock_);
  LogoutLocked();
  return CKR_OK;
}

CK_RV CTokenVSC::SetPin(const CBuffer& oldPin, const CBuffer& newPin) {
  CCriticalGuard guard(lock_);
  platform::CFileLock lock;
  // A token that is not usable skips the lock, so the caller gets the answer of SetPinLocked, such
  // as CKR_TOKEN_WRITE_PROTECTED, instead of a lock failure.
  if (usable_ && !LockFile(lock)) return CKR_DEVICE_ERROR;
  CK_RV rv = SyncLocked();
  if (rv != CKR_OK) return rv;
  return SetPinLocked(oldPin, newPin);
}

CK_RV CTokenVSC::SetPinLocked(const CBuffer& oldPin, const CBuffer& newPin) {
  CK_RV rv = CheckNewPin(newPin);
  if (rv != CKR_OK) {
    Trace("Token VSC - New pin not valid");
    return rv;
  }
  if (!usable_) return CKR_TOKEN_WRITE_PROTECTED;
  CVscImage previous;
  rv = previous.AssignFrom(image_);
  if (rv != CKR_OK) return rv;
  const bool previousEnciphered = enciphered_;
  const bool firstPin = !image_.HasSalt();
  // The salt is made only for the first PIN and has to be in the image before DeriveKeys reads it.
  // Later PIN changes keep it.
  if (firstPin) {
    unsigned char salt[kVscSaltLength];
    rv = RandomText(kRandomAnyByte, salt, sizeof(salt));
    if (rv != CKR_OK) return rv;
    image_.SetSalt(salt);
  }
  CKey oldValue;
  CKey newValue;
  unsigned char oldCheck[kVscCheckLength];
  unsigned char newCheck[kVscCheckLength];
  rv = DeriveKeys(oldPin, oldValue.bytes, oldCheck);
  if (rv == CKR_OK) rv = DeriveKeys(newPin, newValue.bytes, newCheck);
  if (rv != CKR_OK) Trace("Token VSC - Failed to derive key from old pin");
  // The first PIN has no stored check value to be compared with, so oldPin is not tested then.
  if (rv == CKR_OK && !firstPin && std::memcmp(oldCheck, image_.CheckValue(), kVscCheckLength) != 0) {
    Trace("Token VSC - Old pin incorrect");
    rv = CKR_PIN_INCORRECT;
  }
  // The values must be in plain form before they can go under the new key. While logged in they
  // already are, and the old PIN serves only for the check above.
  if (rv == CKR_OK && enciphered_) {
    rv = image_.ApplyCipher(oldValue.bytes, sizeof(oldValue.bytes));
    if (rv != CKR_OK) Trace("Token VSC - Failed to decode token");
  }
  if (rv == CKR_OK) {
    // With the flag cleared and the new key in valueKey_, WriteFileLocked enciphers its copy under
    // the new key. The new check value and the newly enciphered records reach the file in the same
    // write, so they fit each other.
    enciphered_ = false;
    image_.SetCheckValue(newCheck);
    std::memcpy(valueKey_, newValue.bytes, sizeof(valueKey_));
    rv = WriteFileLocked();
    if (rv != CKR_OK) Trace("Token VSC - Failed to encode token");
  }
  WipeBytes(oldCheck, sizeof(oldCheck));
  WipeBytes(newCheck, sizeof(newCheck));
  if (rv != CKR_OK) {
    (void)image_.AssignFrom(previous);
    enciphered_ = previousEnciphered;
    if (loggedIn_) {
      LogoutLocked();
    } else {
      WipeBytes(valueKey_, sizeof(valueKey_));
    }
    UpdateFlagsLocked();
    return rv;
  }
  // Changing the PIN does not log the user in: the image goes back to cipher form, now under the
  // new key, and the key is wiped. A user who was logged in stays so, with the plain image and the
  // new key.
  if (!loggedIn_) {
    if (image_.ApplyCipher(valueKey_, sizeof(valueKey_)) == CKR_OK) enciphered_ = true;
    WipeBytes(valueKey_, sizeof(valueKey_));
  }
  UpdateFlagsLocked();
  return CKR_OK;
}

// ---- random and events -----------------------------------------------------------

CK_RV CTokenVSC::SeedRandom(const CBuffer& seed) { return RandomSeedBuffer(seed); }

// Seeding and generating touch no state of the token, so neither takes its lock.
CK_RV CTokenVSC::GenerateRandom(CBuffer& out) { return RandomFill(kRandomAnyByte, out); }

// Raised after the token lock is released: the CryptoKi object ranks above
// every token.
void CTokenVSC::ContentsChanged() { (void)events_.SlotEvent(GetSlotId(), true); }

// ---- slots -----------------------------------------------------------------------

namespace {

// The configured value is the path of the token file.
std::unique_ptr<CToken> MakeSoftToken(CCryptoKi& cryptoki, const char* value) {
  return std::make_unique<CTokenVSC>(cryptoki, value);
}

}  // namespace

// The table holds what is particular to soft slots: the configuration section, which
// LoadInfoObject also reads for the PIN defaults, the slot numbering, the texts and the function
// that makes a token from a configured value.
void SoftTokensInsert(CCryptoKi& cryptoki) {
  static const CCryptoKi::ConfiguredSlots kSoftTokens = {
      "Soft Tokens",
      kFirstSoftSlot,
      260,
      "Soft Slot",
      "soft tokens",
      "CryptoKi - Failed to initialize software token (%lu, '%s')",
      "CryptoKi - Failed to initialize software slot",
      true,
      MakeSoftToken};
  cryptoki.InsertConfiguredSlots(kSoftTokens);
}
