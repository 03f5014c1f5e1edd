/*
 * Keeps a token's login state, PINs and objects in memory, built from one line of configuration
 * text. MakeTestToken parses the text, and Initialize must run before the objects are used, since
 * it opens the store. Access by handle and search results pass through IsHiddenLocked, which hides
 * private objects while no one is logged in. Changes happen under the token lock and their event
 * follows after it. Methods here hold that lock while calling base methods that take it again, so
 * it must be re-entrant.
 */
#include "p11/testtoken/test_token.h"

#include <cstring>
#include <vector>

#include "p11/attributes.h"
#include "p11/buffer.h"
#include "p11/object.h"
#include "p11/slot.h"

namespace {

// The length test comes first, so memcmp reads no further than either side holds: "1234" against
// "12345" fails on 4 != 5 alone.
bool PinEquals(const CBuffer& pin, const std::string& expected) {
  return pin.GetLength() == expected.size() &&
         std::memcmp(pin.GetData(), expected.data(), expected.size()) == 0;
}

}  // namespace

CTestToken::CTestToken(CCryptoKi& events, std::string label, std::string userPin, std::string soPin)
    : events_(events), label_(std::move(label)), userPin_(std::move(userPin)), soPin_(std::move(soPin)) {}

CK_RV CTestToken::Initialize(CK_SLOT_ID slot) {
  CK_RV rv = CToken::Initialize(slot);
  if (rv != CKR_OK) return rv;
  CCriticalGuard guard(lock_);
  SlotPadText(info_.label, sizeof(info_.label), label_.c_str());
  SlotPadText(info_.manufacturerID, sizeof(info_.manufacturerID), "Test");
  SlotPadText(info_.model, sizeof(info_.model), "Test Token");
  SlotPadText(info_.serialNumber, sizeof(info_.serialNumber), std::to_string(slot).c_str());
  // Replaces the whole flag word. CKF_WRITE_PROTECTED is left out, so OpenSession can grant
  // read/write sessions.
  info_.flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  info_.ulMinPinLen = 4;
  info_.ulMaxPinLen = 32;
  return CKR_OK;
}

// A passed deadline logs out here before loggedIn_ is read, so an expired login gets false. user_
// has meaning only while loggedIn_ is set.
bool CTestToken::IsLoggedIn(CK_USER_TYPE user) {
  if (!CheckAutoLogout()) return false;
  CCriticalGuard guard(lock_);
  return loggedIn_ && (user == kAnyUser || user == user_);
}

// CKU_SO is checked against the SO PIN, any other type against the user PIN. A wrong PIN returns
// before the state changes, so an earlier login stays.
CK_RV CTestToken::Login(CK_USER_TYPE user, const CBuffer& pin) {
  CCriticalGuard guard(lock_);
  if (!PinEquals(pin, user == CKU_SO ? soPin_ : userPin_)) return CKR_PIN_INCORRECT;
  loggedIn_ = true;
  user_ = user;
  return CKR_OK;
}

CK_RV CTestToken::Logout() {
  CCriticalGuard guard(lock_);
  loggedIn_ = false;
  // Without this, a deadline set for the ended login could cut short the next one.
  deadline_ = 0;
  return CKR_OK;
}

// Call with the lock held. An unknown handle counts as hidden, so callers give the same error for
// a missing object and a private one.
bool CTestToken::IsHiddenLocked(CK_OBJECT_HANDLE handle) {
  void* element = nullptr;
  if (!objects_.Get(handle, &element)) return true;
  const bool hidden = !loggedIn_ && static_cast<CObject*>(element)->EqualsBool(CKA_PRIVATE, CK_TRUE);
  objects_.Release(handle);
  return hidden;
}

// Raised after the token lock is released: the CryptoKi object ranks above
// every token.
void CTestToken::ContentsChanged() { (void)events_.SlotEvent(GetSlotId(), true); }

CK_RV CTestToken::CreateObject(const CAttributes& attributes, CK_OBJECT_HANDLE* handle, ObjectOrigin origin) {
  // Branches off before the lock is taken. The import calls back into this method with templates
  // of ordinary classes, which go on below.
  if (IsPkcs12Import(attributes)) return ImportPkcs12(attributes, handle);
  {
    CCriticalGuard guard(lock_);
    auto object = std::make_unique<CObject>();
    CK_RV rv = object->CreateFromTemplate(attributes, origin);
    if (rv != CKR_OK) return rv;
    CK_ULONG added = 0;
    rv = objects_.Add(object.get(), &added);
    if (rv != CKR_OK) return CKR_DEVICE_MEMORY;
    // The store holds the object from here on. Releasing it before Add succeeds would leak it on
    // failure.
    object.release();
    *handle = added;
  }
  ContentsChanged();
  return CKR_OK;
}

CK_RV CTestToken::DestroyObject(CK_OBJECT_HANDLE handle) {
  {
    CCriticalGuard guard(lock_);
    if (IsHiddenLocked(handle)) return CKR_OBJECT_HANDLE_INVALID;
    objects_.RemoveHandle(handle);
  }
  ContentsChanged();
  return CKR_OK;
}

CK_RV CTestToken::GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool internal) {
  CCriticalGuard guard(lock_);
  if (IsHiddenLocked(handle)) return CKR_OBJECT_HANDLE_INVALID;
  return CToken::GetAttributeValue(handle, attributes, internal);
}

CK_RV CTestToken::SetAttributeValue(CK_OBJECT_HANDLE handle, const CAttributes& attributes) {
  CK_RV rv = CKR_OK;
  {
    CCriticalGuard guard(lock_);
    void* element = nullptr;
    if (IsHiddenLocked(handle) || !objects_.Get(handle, &element)) return CKR_OBJECT_HANDLE_INVALID;
    rv = static_cast<CObject*>(element)->CopyFrom(attributes, false);
    objects_.Release(handle);
  }
  if (rv == CKR_OK) ContentsChanged();
  return rv;
}

CK_RV CTestToken::FindObjects(const CAttributes& search, CK_OBJECT_HANDLE* handles, CK_ULONG* count) {
  CCriticalGuard guard(lock_);
  CK_RV rv = CToken::FindObjects(search, handles, count);
  if (rv != CKR_OK) return rv;
  CK_ULONG kept = 0;
  // Compacts in place: kept never passes i, so no unread handle is overwritten. With 0x10001
  // hidden and 0x10002 visible, handles[0] becomes 0x10002 and the count 1.
  for (CK_ULONG i = 0; i < *count; ++i) {
    if (!IsHiddenLocked(handles[i])) handles[kept++] = handles[i];
  }
  *count = kept;
  return CKR_OK;
}

// Sets a flag and no more, because MakeTestToken calls it before Initialize has opened the store.
void CTestToken::SeedObjects() { seed_ = true; }

CK_RV CTestToken::LoadObjects() {
  CCriticalGuard guard(lock_);
  if (!seed_) return CKR_OK;
  seed_ = false;
  const CK_OBJECT_CLASS data = CKO_DATA;
  const CK_BBOOL yes = CK_TRUE;
  for (const char* label : {"Public Data", "Private Data"}) {
    // The second letter tells the labels apart: 'u' in "Public Data" gives CK_FALSE, 'r' in
    // "Private Data" gives CK_TRUE.
    const CK_BBOOL isPrivate = label[1] == 'r' ? CK_TRUE : CK_FALSE;
    const CK_ATTRIBUTE attributes[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&data), sizeof(data)},
                                       {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                                       {CKA_PRIVATE, const_cast<CK_BBOOL*>(&isPrivate), 1},
                                       {CKA_LABEL, const_cast<char*>(label), strlen(label)},
                                       {CKA_VALUE, const_cast<char*>(label), strlen(label)}};
    CAttributes list;
    CK_RV rv = list.SetTemplate(attributes, 5);
    auto object = std::make_unique<CObject>();
    if (rv == CKR_OK) rv = object->CreateFromTemplate(list);
    // Added directly, not through CreateObject: this runs under the lock, where ContentsChanged
    // must not be called.
    if (rv == CKR_OK) rv = objects_.Add(object.get(), nullptr);
    if (rv != CKR_OK) return rv;
    object.release();
  }
  return CKR_OK;
}

namespace {

// "label,user PIN,SO PIN[,seed]"; a value without both PINs makes no token.
std::unique_ptr<CToken> MakeTestToken(CCryptoKi& cryptoki, const char* value) {
  std::vector<std::string> fields;
  std::string field;
  // The terminating NUL closes a field as a comma does, so the last one is kept:
  // "A,1234,5678,seed" gives four fields.
  for (const char* c = value;; ++c) {
    if (*c == ',' || *c == '\0') {
      fields.push_back(field);
      field.clear();
      if (*c == '\0') break;
    } else {
      field += *c;
    }
  }
  if (fields.size() < 3 || fields.size() > 4 || (fields.size() == 4 && fields[3] != "seed")) return nullptr;
  auto token = std::make_unique<CTestToken>(cryptoki, fields[0], fields[1], fields[2]);
  if (fields.size() == 4) token->SeedObjects();
  return token;
}

}  // namespace

void TestTokensInsert(CCryptoKi& cryptoki) {
  // The value holds PINs: it never reaches the trace.
  static const CCryptoKi::ConfiguredSlots kTestTokens = {"Test Tokens",
                                                         kFirstTestSlot,
                                                         260,
                                                         "Test Slot",
                                                         "test tokens",
                                                         "CryptoKi - Failed to initialize test token (%lu)",
                                                         "CryptoKi - Failed to initialize test slot (%lu)",
                                                         false,
                                                         MakeTestToken};
  cryptoki.InsertConfiguredSlots(kTestTokens);
}

void CryptoKiInsertExtraSlots(CCryptoKi& cryptoki) { TestTokensInsert(cryptoki); }
