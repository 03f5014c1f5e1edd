/*
 * Supplies the default behaviour of a token: it counts sessions, lists mechanisms, watches the
 * logout deadline and reads objects from the store, while operations it cannot do answer with an
 * error. Initialize comes first, because it opens the store and fills the mechanism list. Shared
 * methods ask the virtual IsLoggedIn, LoadObjects and Logout, so a derived class changes their
 * results by overriding those. One lock guards the shared state, and nested calls take it again on
 * the same thread, so it must be re-entrant.
 */
#include "p11/token.h"

#include <cstring>

#include "common/base/trace.h"
#include "p11/attributes.h"
#include "p11/engine_factory.h"
#include "p11/object.h"
#include "platform/clock.h"

namespace {

struct MechanismRow {
  CK_MECHANISM_TYPE type;
  CK_ULONG minimum;
  CK_ULONG maximum;
  CK_FLAGS flags;
};

constexpr CK_FLAGS kRsaFlags = CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                               CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kCipherFlags = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;

// The software mechanisms every token offers, in list order, with the key
// sizes and flags of their engines.
constexpr MechanismRow kSoftwareMechanisms[] = {
    {CKM_MD5, 0, 512, CKF_DIGEST},
    {CKM_SHA_1, 0, 512, CKF_DIGEST},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 4096, CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 512, 4096, kRsaFlags},
    {CKM_RSA_X_509, 512, 4096, kRsaFlags},
    {CKM_MD5_RSA_PKCS, 512, 4096, CKF_SIGN | CKF_VERIFY},
    {CKM_SHA1_RSA_PKCS, 512, 4096, CKF_SIGN | CKF_VERIFY},
    {CKM_DES_CBC, 64, 64, kCipherFlags},
    {CKM_DES_CBC_PAD, 64, 64, kCipherFlags},
    {CKM_DES_ECB, 64, 64, kCipherFlags},
    {CKM_DES_KEY_GEN, 64, 64, CKF_GENERATE},
    {CKM_DES3_CBC, 192, 192, kCipherFlags},
    {CKM_DES3_CBC_PAD, 192, 192, kCipherFlags},
    {CKM_DES3_ECB, 192, 192, kCipherFlags},
    {CKM_DES3_KEY_GEN, 192, 192, CKF_GENERATE},
    {CKM_RC2_CBC, 40, 1024, kCipherFlags},
    {CKM_RC2_CBC_PAD, 40, 1024, kCipherFlags},
    {CKM_RC2_ECB, 40, 1024, kCipherFlags},
    {CKM_RC2_KEY_GEN, 40, 1024, CKF_GENERATE},
    {CKM_RC4, 40, 2048, kCipherFlags},
    {CKM_RC4_KEY_GEN, 40, 2048, CKF_GENERATE},
};
// Adding or removing a table row means changing this count too.
static_assert(std::size(kSoftwareMechanisms) == 21);

}  // namespace

CToken::CToken() {
  // PKCS #11 text fields are padded with blanks and carry no terminating NUL, so the zeros from
  // info_{} would not do.
  std::memset(info_.label, ' ', sizeof(info_.label));
  std::memset(info_.manufacturerID, ' ', sizeof(info_.manufacturerID));
  std::memset(info_.model, ' ', sizeof(info_.model));
  std::memset(info_.serialNumber, ' ', sizeof(info_.serialNumber));
  info_.ulMaxSessionCount = 256;
  info_.ulMaxRwSessionCount = 256;
  info_.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info_.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info_.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info_.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
}

CToken::~CToken() { mechanisms_.DeleteAll(); }

CK_RV CToken::Initialize(CK_SLOT_ID slot) {
  CCriticalGuard guard(lock_);
  if (initialized_) {
    Trace("Token - Reinitialize not allowed");
    return CKR_GENERAL_ERROR;
  }
  // objectCapacity_ is read here and not again in this class, so a derived class that needs a
  // larger store must set it before this call.
  CK_RV rv = objects_.Init(kFirstTokenObject, kLastTokenObject, objectCapacity_);
  if (rv != CKR_OK) {
    Trace("Token - Failed to initialize object container");
    return rv;
  }
  // Set after the store is ready, so a failed Init can be tried again, while a second call after
  // success is refused.
  initialized_ = true;
  slot_ = slot;
  for (const MechanismRow& row : kSoftwareMechanisms) {
    rv = mechanisms_.AppendRecord(row.type, row.minimum, row.maximum, row.flags);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_SLOT_ID CToken::GetSlotId() { return slot_; }

CK_RV CToken::GetTokenInfo(CK_TOKEN_INFO* info) {
  CCriticalGuard guard(lock_);
  *info = info_;
  return CKR_OK;
}

CK_STATE CToken::GetSessionState(bool readWrite) {
  // Asked before the lock is taken, as an override may log out on a passed deadline; the session
  // then reports a public state.
  if (!IsLoggedIn(kAnyUser)) return readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  if (!readWrite) return CKS_RO_USER_FUNCTIONS;
  CCriticalGuard guard(lock_);
  // CKU_SO is 0 and CKU_USER is 1, so a value above CKU_SO means the normal user.
  return user_ > CKU_SO ? CKS_RW_USER_FUNCTIONS : CKS_RW_SO_FUNCTIONS;
}

// With types null it reports just the count. With 21 mechanisms and room for 10, the first 10 are
// written, *count becomes 21 and the result is CKR_BUFFER_TOO_SMALL, so the caller knows the size
// to come back with.
CK_RV CToken::GetMechanismList(CK_MECHANISM_TYPE* types, CK_ULONG* count) {
  CCriticalGuard guard(lock_);
  const CK_ULONG capacity = *count;
  CK_ULONG n = 0;
  // The list keeps its own read position, so the lock must cover the walk from Reset to the end.
  mechanisms_.Reset();
  while (auto* record = static_cast<CList::Record*>(mechanisms_.Next())) {
    if (types != nullptr && n < capacity) types[n] = record->a;
    ++n;
  }
  *count = n;
  if (types != nullptr && n > capacity) {
    Trace("Token - Mechanism buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  return CKR_OK;
}

CK_RV CToken::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  CCriticalGuard guard(lock_);
  const CList::Record* found = nullptr;
  mechanisms_.Reset();
  while (auto* record = static_cast<CList::Record*>(mechanisms_.Next())) {
    // The walk goes on after a match, so the last record of a type wins over earlier ones.
    if (record->a == type) found = record;
  }
  if (found == nullptr) {
    Trace("Token - Mechanism type 0x%lx not supported", type);
    return CKR_MECHANISM_INVALID;
  }
  info->ulMinKeySize = found->b;
  info->ulMaxKeySize = found->c;
  info->flags = found->d;
  return CKR_OK;
}

CEngine* CToken::CreateEngine(CK_MECHANISM_TYPE type, CSession* session) {
  CEngine* engine = CreateSoftwareEngine(type, session);
  if (engine == nullptr) Trace("Token - Mechanism 0x%lx not supported", type);
  return engine;
}

CK_RV CToken::InitToken(const CBuffer&, const CBuffer&) {
  Trace("Token - Init token not supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken::ResetToken(const CBuffer&) {
  Trace("Token - Reset token not supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

bool CToken::IsWriteProtected() {
  CCriticalGuard guard(lock_);
  return (info_.flags & CKF_WRITE_PROTECTED) != 0;
}

bool CToken::IsLoginRequired() {
  CCriticalGuard guard(lock_);
  return (info_.flags & CKF_LOGIN_REQUIRED) != 0;
}

bool CToken::IsTokenPresent() { return true; }

// With this default, GetSessionState stays at the public states and ImportPkcs12 refuses to run
// until a derived class overrides it.
bool CToken::IsLoggedIn(CK_USER_TYPE) { return false; }

bool CToken::DeadlinePassedLocked() {
  // The deadline itself still counts as in time: with deadline_ at 5000, a clock of 5000 gives
  // false and 5001 gives true. Clearing it reports each deadline once.
  if (deadline_ == 0 || platform::MonotonicMilliseconds() <= deadline_) return false;
  deadline_ = 0;
  return true;
}

// True means that no deadline had passed, not that someone is logged in. The deadline is already
// cleared when Logout runs, so a Logout that comes back here finds none and does not recurse.
bool CToken::CheckAutoLogout() {
  bool logout = false;
  {
    CCriticalGuard guard(lock_);
    logout = DeadlinePassedLocked();
  }
  if (!logout) return true;
  Trace("Token - Automatic logout");
  (void)Logout();
  return false;
}

bool CToken::LogoutAfterSign() { return false; }

// A read/write session counts against both limits, a read-only one against the total alone.
// Read-only sessions are refused while the security officer is logged in, because PKCS #11 has no
// such session state.
CK_RV CToken::OpenSession(CK_FLAGS flags, CK_SESSION_HANDLE) {
  CCriticalGuard guard(lock_);
  if (!IsTokenPresent()) {
    Trace("Token - Failed to open session, token not present");
    return CKR_TOKEN_NOT_PRESENT;
  }
  const bool readWrite = (flags & CKF_RW_SESSION) != 0;
  if (readWrite) {
    if ((info_.flags & CKF_WRITE_PROTECTED) != 0) {
      Trace("Token - Failed to open session, token is write protected");
      return CKR_TOKEN_WRITE_PROTECTED;
    }
    if (info_.ulRwSessionCount >= info_.ulMaxRwSessionCount) {
      Trace("Token - Failed to open session, no free read/write sessions");
      return CKR_SESSION_COUNT;
    }
  } else if (IsLoggedIn(CKU_SO)) {
    Trace("Token - Failed to open session, CKU_SO logged in");
    return CKR_SESSION_READ_WRITE_SO_EXISTS;
  }
  if (info_.ulSessionCount >= info_.ulMaxSessionCount) {
    Trace("Token - Failed to open session, no free sessions");
    return CKR_SESSION_COUNT;
  }
  // Both counters change after the last check, so a refused open has nothing to undo.
  ++info_.ulSessionCount;
  if (readWrite) ++info_.ulRwSessionCount;
  return CKR_OK;
}

bool CToken::HasReadOnlySession() {
  CCriticalGuard guard(lock_);
  // Read/write sessions are in both counters, so any excess is read-only: 3 in total with 2
  // read/write leaves one.
  return info_.ulSessionCount > info_.ulRwSessionCount;
}

CK_RV CToken::CloseSession(CK_SESSION_HANDLE, CK_FLAGS flags) {
  CCriticalGuard guard(lock_);
  // The counters are unsigned. After CloseAllSessions has set them to 0, a late close would wrap
  // them to the largest value and OpenSession would then find no free session. The flags must be
  // those the session was opened with.
  if (info_.ulSessionCount > 0) --info_.ulSessionCount;
  if ((flags & CKF_RW_SESSION) != 0 && info_.ulRwSessionCount > 0) --info_.ulRwSessionCount;
  return CKR_OK;
}

CK_RV CToken::CloseAllSessions() {
  CCriticalGuard guard(lock_);
  info_.ulSessionCount = 0;
  info_.ulRwSessionCount = 0;
  return CKR_OK;
}

CK_RV CToken::Login(CK_USER_TYPE, const CBuffer&) {
  Trace("Token - Login not supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// CheckAutoLogout ignores this result, so a token that uses a deadline must override Logout for
// the login to end.
CK_RV CToken::Logout() {
  Trace("Token - Logout not supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken::SetLogoutDeadline(int seconds) {
  CCriticalGuard guard(lock_);
  // Widened before multiplying: 3,000,000 seconds make 3,000,000,000 milliseconds, more than a
  // 32-bit int holds. Zero seconds does not switch the deadline off; it expires as soon as the
  // clock moves on.
  deadline_ = platform::MonotonicMilliseconds() + static_cast<int64_t>(seconds) * 1000;
  return CKR_OK;
}

CK_RV CToken::InitPin(const CBuffer&) {
  Trace("Token - Init pin not supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken::SetPin(const CBuffer&, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CToken::UnlockPin(const CBuffer&, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CToken::CreateObject(const CAttributes&, CK_OBJECT_HANDLE*, ObjectOrigin) {
  Trace("Token - Failed to create object, token write protected");
  return CKR_TOKEN_WRITE_PROTECTED;
}

CK_RV CToken::DestroyObject(CK_OBJECT_HANDLE) {
  Trace("Token - Failed to destroy object, token have no objects");
  return CKR_OBJECT_HANDLE_INVALID;
}

CK_RV CToken::GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool internal) {
  CCriticalGuard guard(lock_);
  void* element = nullptr;
  if (!objects_.Get(handle, &element)) {
    Trace("Token - Object handle invalid");
    return CKR_OBJECT_HANDLE_INVALID;
  }
  const auto* object = static_cast<const CObject*>(element);
  CK_RV rv = CKR_OK;
  // An internal caller with an empty list gets the object's whole attribute set. Other calls have
  // the attributes they list filled in.
  if (internal && attributes.GetCount() == 0) {
    rv = attributes.CopyFrom(*object, true);
    if (rv != CKR_OK) Trace("Token - Failed to get all attributes from object");
  } else {
    rv = object->CopyTo(attributes, internal);
    if (rv != CKR_OK) Trace("Token - Failed to get attribute(s) from object");
  }
  // Returns the reference from Get on both paths above; an early return between the two would keep
  // it held.
  objects_.Release(handle);
  return rv;
}

CK_RV CToken::GetRsaContexts(CK_OBJECT_HANDLE handle, std::shared_ptr<const CRsaKeyContexts>* contexts) {
  CCriticalGuard guard(lock_);
  // The shared pointer is copied out under the lock, so the contexts stay alive for the caller
  // even if the object is destroyed later. An invalid handle leaves *contexts untouched.
  if (objects_.Visit(handle, [&](const CObject& object) { *contexts = object.RsaContexts(); })) return CKR_OK;
  Trace("Token - Object handle invalid");
  return CKR_OBJECT_HANDLE_INVALID;
}

CK_RV CToken::SetAttributeValue(CK_OBJECT_HANDLE, const CAttributes&) {
  Trace("Token - Failed to set attribute value, token have no objects");
  return CKR_OBJECT_HANDLE_INVALID;
}

CK_RV CToken::FindObjects(const CAttributes& search, CK_OBJECT_HANDLE* handles, CK_ULONG* count) {
  CCriticalGuard guard(lock_);
  // Comes before the search so that a derived class can fill the store on demand, and its failure
  // ends the search.
  CK_RV rv = LoadObjects();
  if (rv != CKR_OK) return rv;
  return objects_.Find(search, handles, count, 0, IsLoggedIn(kAnyUser));
}

CK_RV CToken::SeedRandom(const CBuffer&) {
  Trace("Token - Failed to seed random, no random generator on token");
  return CKR_RANDOM_NO_RNG;
}

CK_RV CToken::GenerateRandom(CBuffer&) {
  Trace("Token - Failed to generate random, no random generator on token");
  return CKR_RANDOM_NO_RNG;
}

CK_RV CToken::Decrypt(CK_OBJECT_HANDLE, const CBuffer&, CBuffer&, const CK_MECHANISM*, const CBuffer*) {
  Trace("Token - Decrypt not supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken::Sign(CK_OBJECT_HANDLE, const CBuffer&, CBuffer&, const CK_MECHANISM*, const CBuffer*) {
  Trace("Token - Sign not supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken::GenerateKeyPair(const CAttributes&, const CAttributes&, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*) {
  Trace("Token - GenerateKeyPair not supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CToken::GetCardMechanismInfo(CK_MECHANISM_TYPE, CK_MECHANISM_INFO*) { return CKR_MECHANISM_INVALID; }

// Runs on each FindObjects under the token lock, so an override must cope with being called again.
CK_RV CToken::LoadObjects() { return CKR_OK; }
