/*
 * Carries out session calls under the session lock: the work goes to the slot's token, to the
 * current engine or to the store of session objects. Handles from the token boundary upwards
 * belong to the token, lower ones to the store, which sessions share and which records an owner
 * for each place. An operation starts with SetEngine, then InitOperation; RunEngine drives the
 * later steps and drops the engine once it is no longer active. Login state lives in the token and
 * is asked for again when objects are reached. Methods call one another while holding the lock, so
 * it has to be re-entrant.
 */
#include "p11/session.h"

#include <cstring>

#include "common/base/trace.h"
#include "p11/object.h"
#include "p11/slot.h"
#include "p11/token.h"

namespace {

// Both sorts of object share one number space split at this boundary, so the handle alone tells
// where a call has to go.
bool IsTokenObject(CK_OBJECT_HANDLE handle) { return handle >= kTokenObjectBoundary; }

bool IsReadOnlyState(CK_STATE state) {
  return state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS;
}

bool IsPublicState(CK_STATE state) {
  return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION;
}

// A list of the caller's types only: the values are what is asked for.
CK_RV TypesOf(const CK_ATTRIBUTE* attributes, CK_ULONG count, CAttributes& list) {
  CK_RV rv = list.Reset(count);
  // The loop ends at the first failure other than an unknown type, and that failure becomes the
  // result.
  for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i) {
    rv = list.SetValue(attributes[i].type, nullptr, 0);
    // An unknown type is answered as such when the template is filled.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) rv = CKR_OK;
  }
  return rv;
}

// An attribute that is absent or cannot be read counts as false. A template without CKA_TOKEN is
// therefore handled as one for a session object, and one without CKA_PRIVATE as one for a public
// object.
bool ReadBool(const CAttributes& list, CK_ATTRIBUTE_TYPE type) {
  CK_BBOOL value = CK_FALSE;
  return list.GetBool(type, &value) == CKR_OK && value == CK_TRUE;
}

}  // namespace

// ---- session objects -------------------------------------------------------------

CK_RV CSessionObjects::Init() { return store_.Init(kFirst, kLast, kCapacity); }

// Stores the object and notes which slot and session it belongs to. The owner entry sits at the
// handle's place and keeps the full handle; removal does not clear it, the next object in that
// place overwrites it. When the store refuses the object, no owner is recorded, the handle is not
// written and the object stays the caller's.
CK_RV CSessionObjects::Add(CObject* object, CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                           CK_OBJECT_HANDLE* handle) {
  CCriticalGuard guard(lock_);
  CK_OBJECT_HANDLE added = 0;
  CK_RV rv = store_.Add(object, &added);
  if (rv != CKR_OK) return rv;
  owners_[PlaceOf(added)] = Owner{added, slot, session};
  *handle = added;
  return CKR_OK;
}

bool CSessionObjects::BelongsLocked(CK_OBJECT_HANDLE handle, CK_SLOT_ID slot) const {
  // The range check has to come first, because the handle picks the index into owners_. The
  // comparison with the recorded handle then refuses a different handle that maps to the same
  // place.
  if (handle < kFirst || handle > kLast) return false;
  const Owner& owner = owners_[PlaceOf(handle)];
  return owner.handle == handle && owner.slot == slot;
}

// A private object outlives a logout that is not the user's own (the
// deadline, the token's logout after signing) but is not shown meanwhile.
bool CSessionObjects::VisibleLocked(CK_OBJECT_HANDLE handle, CK_SLOT_ID slot, bool loggedIn) {
  if (!BelongsLocked(handle, slot)) return false;
  if (loggedIn) return true;
  void* element = nullptr;
  // A Get that succeeds is paired with a Release before the answer goes back, so asking about
  // visibility leaves no hold on the object.
  if (!store_.Get(handle, &element)) return false;
  const bool isPrivate = static_cast<CObject*>(element)->EqualsBool(CKA_PRIVATE, CK_TRUE);
  store_.Release(handle);
  return !isPrivate;
}

// Ownership, visibility and fetch are settled under one hold of lock_, so the owner entry cannot
// change between check and fetch. A non-null result stays taken from the store until the caller
// passes the same handle to Release. Null does not tell the cases apart: a wrong slot, an object
// that is gone and a private one hidden by the missing login look alike.
CObject* CSessionObjects::Get(CK_OBJECT_HANDLE handle, CK_SLOT_ID slot, bool loggedIn) {
  CCriticalGuard guard(lock_);
  void* element = nullptr;
  if (!VisibleLocked(handle, slot, loggedIn) || !store_.Get(handle, &element)) return nullptr;
  return static_cast<CObject*>(element);
}

// Touches the store alone and not owners_, so lock_ is not taken.
void CSessionObjects::Release(CK_OBJECT_HANDLE handle) { store_.Release(handle); }

// Stricter than Get, which lets the slot's other sessions reach the object: here the creating
// session must match too. The store is asked last because an owner entry outlives its object and
// so does not prove that the object still exists.
bool CSessionObjects::IsOwnedBy(CK_OBJECT_HANDLE handle, CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
  CCriticalGuard guard(lock_);
  return BelongsLocked(handle, slot) && owners_[PlaceOf(handle)].session == session && store_.IsValid(handle);
}

void CSessionObjects::Remove(CK_OBJECT_HANDLE handle) { store_.RemoveHandle(handle); }

CK_RV CSessionObjects::Find(const CAttributes& search, CK_SLOT_ID slot, bool loggedIn,
                            CK_OBJECT_HANDLE* handles, CK_ULONG* count) {
  CCriticalGuard guard(lock_);
  CK_OBJECT_HANDLE found[kSearchLimit];
  CK_ULONG n = kSearchLimit;
  // The store knows nothing of slots or logins, so its matches are first collected in a local
  // array and then filtered one by one.
  CK_RV rv = store_.Find(search, found, &n, 0xFF, true);
  if (rv != CKR_OK) return rv;
  CK_ULONG kept = 0;
  // The count is the room in the caller's array on entry and the number written on return, so it
  // must be set before the call.
  for (CK_ULONG i = 0; i < n && kept < *count; ++i) {
    if (VisibleLocked(found[i], slot, loggedIn)) handles[kept++] = found[i];
  }
  *count = kept;
  return CKR_OK;
}

void CSessionObjects::RemoveOwnedBy(CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
  CCriticalGuard guard(lock_);
  for (const Owner& owner : owners_) {
    // Handle 0 is passed over as an unused place. Slot and session must both match, so objects of
    // other sessions stay.
    if (owner.handle != 0 && owner.slot == slot && owner.session == session)
      store_.RemoveHandle(owner.handle);
  }
}

void CSessionObjects::RemovePrivate(CK_SLOT_ID slot) {
  CCriticalGuard guard(lock_);
  for (const Owner& owner : owners_) {
    const CK_OBJECT_HANDLE h = owner.handle;
    if (h == 0 || owner.slot != slot) continue;
    void* element = nullptr;
    // Owner entries remain after their objects are removed, so a failed Get is an expected case
    // here and moves on to the next entry.
    if (!store_.Get(h, &element)) continue;
    const bool isPrivate = static_cast<CObject*>(element)->EqualsBool(CKA_PRIVATE, CK_TRUE);
    // The hold taken above is given back before the removal, so this method does not itself keep
    // the object in use while the store removes it.
    store_.Release(h);
    if (isPrivate) store_.RemoveHandle(h);
  }
}

// ---- session ---------------------------------------------------------------------

CSession::CSession(CK_SLOT_ID slot) : slotId_(slot) { info_.slotID = slot; }

CSession::~CSession() {
  CCriticalGuard guard(lock_);
  // Without a successful Open there is no slot, and nothing was registered that would have to be
  // undone.
  if (slot_ == nullptr) return;
  if (CToken* token = slot_->GetToken()) (void)token->CloseSession(handle_, info_.flags);
  // The engine was created with a pointer to this session, so it is dropped while the session's
  // members are still whole and before the session's objects leave the store. The store itself is
  // shared and is not freed here; just the objects created by this session go.
  search_.reset();
  engine_.reset();
  if (objects_ != nullptr) objects_->RemoveOwnedBy(slotId_, handle_);
}

// Null covers a session that was not opened as well as a slot whose token has gone. Callers answer
// both with CKR_SESSION_CLOSED.
CToken* CSession::TokenOrTrace() {
  CToken* token = slot_ != nullptr ? slot_->GetToken() : nullptr;
  if (token == nullptr) Trace("Session - Token not present");
  return token;
}

// Works the state out anew from the token's login and this session's read/write flag, since
// another session on the token may have logged in or out in the meantime. The value kept in info_
// is only as fresh as the last call, so decisions should use the returned state. The caller holds
// lock_ and passes a token that is not null.
CK_STATE CSession::StateLocked(CToken* token) {
  info_.state = token->GetSessionState((info_.flags & CKF_RW_SESSION) != 0);
  return info_.state;
}

CK_RV CSession::Open(CSlot* slot, CK_FLAGS flags, CSessionObjects* objects, CK_SESSION_HANDLE handle) {
  CCriticalGuard guard(lock_);
  if ((flags & CKF_SERIAL_SESSION) == 0) {
    Trace("Session - Parallel sessions not supported");
    return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  }
  CToken* token = slot->GetToken();
  if (token == nullptr) {
    Trace("Session - Token not present");
    return CKR_TOKEN_NOT_PRESENT;
  }
  CK_RV rv = token->OpenSession(flags, handle);
  if (rv != CKR_OK) {
    Trace("Session - Failed to open session on token");
    return rv;
  }
  // Members are set only after the token has accepted the session. A failed Open thus leaves slot_
  // null and the destructor closes nothing, while after success the destructor gives the token the
  // same handle and flags that were used to open it.
  slot_ = slot;
  info_.slotID = slotId_;
  info_.flags = flags;
  objects_ = objects;
  handle_ = handle;
  return CKR_OK;
}

CK_RV CSession::GetInfo(CK_SESSION_INFO* info) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  (void)StateLocked(token);
  *info = info_;
  return CKR_OK;
}

// ---- operations ------------------------------------------------------------------

CK_RV CSession::SetEngine(CK_MECHANISM_TYPE type) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  // A session has one engine at a time. A new operation is refused until the present one has
  // finished, failed its checks or been ended by EndOperation, and the refusal leaves the present
  // one running.
  if (engine_ != nullptr) {
    Trace("Session - Operation active");
    return CKR_OPERATION_ACTIVE;
  }
  engine_.reset(token->CreateEngine(type, this));
  // With no engine for the mechanism, engine_ stays null and the session is free for another try.
  if (engine_ == nullptr) {
    Trace("Session - Failed to create new engine");
    return CKR_MECHANISM_INVALID;
  }
  return CKR_OK;
}

// Second step of an operation, after SetEngine has chosen the engine. If the key check or the
// engine's own Init fails, the engine is dropped, so that the failed start does not block the
// session with CKR_OPERATION_ACTIVE. The caller then has to begin again with SetEngine.
CK_RV CSession::InitOperation(EngineOperation operation, const CK_MECHANISM* mechanism,
                              CK_OBJECT_HANDLE key) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  if (engine_ == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = KeyUsable(token, key, false);
  if (rv == CKR_OK) rv = engine_->Init(operation, mechanism, key);
  if (rv != CKR_OK) engine_.reset();
  return rv;
}

void CSession::EndOperation() {
  CCriticalGuard guard(lock_);
  engine_.reset();
}

// Ends the operation only if it is of the named kind; another one that is running is left alone,
// and having no engine is fine.
void CSession::EndOperationOf(EngineOperation operation) {
  CCriticalGuard guard(lock_);
  if (engine_ != nullptr && engine_->GetOperation() == operation) engine_.reset();
}

// The common path of the engine calls: checks the token, the kind of operation and the key, runs
// the call under the lock and drops the engine when it is done. The ended flag is only ever set to
// true, so the caller must start it at false; it stays false when a check fails before the call.
// It says that the operation is over, not that it succeeded.
template <class Call>
CK_RV CSession::RunEngine(Call&& call, bool* ended, EngineOperation expected) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  if (engine_ == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  const EngineOperation active = engine_->GetOperation();
  // With kNone on either side there is nothing to compare; key generation and wrapping name no
  // expected kind. A mismatch does not harm the active operation: Encrypt during a signature gets
  // CKR_OPERATION_NOT_INITIALIZED, and the signature can still be completed.
  if (expected != EngineOperation::kNone && active != EngineOperation::kNone && active != expected) {
    Trace("Session - Another operation is active");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  // Asked at each step and not just at the start, because a logout may have come in between
  // through another session or the login deadline. The operation then ends here, before the engine
  // can use the key again.
  CK_RV rv = KeyUsable(token, engine_->GetKey(), true);
  if (rv != CKR_OK) {
    engine_.reset();
    return rv;
  }
  rv = call(*engine_);
  // The engine, and not rv, tells whether the operation is over. A failed call can leave it
  // active, as PKCS #11 wants when the output buffer was too small and the caller is to repeat the
  // call.
  if (!engine_->IsActive()) {
    engine_.reset();
    if (ended != nullptr) *ended = true;
  }
  return rv;
}

// Here and in the wrappers below that pass null, nothing has to follow the end of the operation;
// Sign and SignRecover pass a flag because a logout may be due.
CK_RV CSession::Encrypt(CBuffer& in, CBuffer& out) {
  return RunEngine([&](CEngine& e) { return e.Encrypt(in, out); }, nullptr, EngineOperation::kEncrypt);
}
CK_RV CSession::EncryptUpdate(CBuffer& in, CBuffer& out) {
  return RunEngine([&](CEngine& e) { return e.EncryptUpdate(in, out); }, nullptr, EngineOperation::kEncrypt);
}
CK_RV CSession::EncryptFinal(CBuffer& out) {
  return RunEngine([&](CEngine& e) { return e.EncryptFinal(out); }, nullptr, EngineOperation::kEncrypt);
}
CK_RV CSession::Decrypt(CBuffer& in, CBuffer& out) {
  return RunEngine([&](CEngine& e) { return e.Decrypt(in, out); }, nullptr, EngineOperation::kDecrypt);
}
CK_RV CSession::DecryptUpdate(CBuffer& in, CBuffer& out) {
  return RunEngine([&](CEngine& e) { return e.DecryptUpdate(in, out); }, nullptr, EngineOperation::kDecrypt);
}
CK_RV CSession::DecryptFinal(CBuffer& out) {
  return RunEngine([&](CEngine& e) { return e.DecryptFinal(out); }, nullptr, EngineOperation::kDecrypt);
}
CK_RV CSession::Digest(CBuffer& in, CBuffer& out) {
  return RunEngine([&](CEngine& e) { return e.Digest(in, out); }, nullptr, EngineOperation::kDigest);
}
CK_RV CSession::DigestUpdate(CBuffer& in) {
  return RunEngine([&](CEngine& e) { return e.DigestUpdate(in); }, nullptr, EngineOperation::kDigest);
}
CK_RV CSession::DigestKey(CK_OBJECT_HANDLE key) {
  return RunEngine([&](CEngine& e) { return e.DigestKey(key); }, nullptr, EngineOperation::kDigest);
}
CK_RV CSession::DigestFinal(CBuffer& out) {
  return RunEngine([&](CEngine& e) { return e.DigestFinal(out); }, nullptr, EngineOperation::kDigest);
}
CK_RV CSession::Verify(CBuffer& data, CBuffer& signature) {
  return RunEngine([&](CEngine& e) { return e.Verify(data, signature); }, nullptr, EngineOperation::kVerify);
}
CK_RV CSession::VerifyRecover(CBuffer& signature, CBuffer& out) {
  return RunEngine([&](CEngine& e) { return e.VerifyRecover(signature, out); }, nullptr,
                   EngineOperation::kVerifyRecover);
}
CK_RV CSession::GenerateKey(CAttributes& attributes, CK_OBJECT_HANDLE* key) {
  return RunEngine([&](CEngine& e) { return e.GenerateKey(attributes, key); });
}
CK_RV CSession::GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                                CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  return RunEngine([&](CEngine& e) {
    return e.GenerateKeyPair(publicAttributes, privateAttributes, publicKey, privateKey);
  });
}
CK_RV CSession::WrapKey(CK_OBJECT_HANDLE key, CBuffer& out) {
  return RunEngine([&](CEngine& e) { return e.WrapKey(key, out); });
}
CK_RV CSession::UnwrapKey(CBuffer& wrapped, CAttributes& attributes, CK_OBJECT_HANDLE* key) {
  return RunEngine([&](CEngine& e) { return e.UnwrapKey(wrapped, attributes, key); });
}

// The logout waits until RunEngine has returned and so given up its hold on the session lock. It
// depends on the operation having ended, not on rv, so a signature that failed for good is
// followed by it too. The result stays that of the signature, whatever becomes of the logout.
CK_RV CSession::Sign(CBuffer& in, CBuffer& out) {
  bool ended = false;
  CK_RV rv = RunEngine([&](CEngine& e) { return e.Sign(in, out); }, &ended, EngineOperation::kSign);
  if (ended) LogoutAfterSign();
  return rv;
}

CK_RV CSession::SignRecover(CBuffer& in, CBuffer& out) {
  bool ended = false;
  CK_RV rv =
      RunEngine([&](CEngine& e) { return e.SignRecover(in, out); }, &ended, EngineOperation::kSignRecover);
  if (ended) LogoutAfterSign();
  return rv;
}

// Runs without the session lock and takes only the token's: the token's
// policy may want a new PIN for every signature.
void CSession::LogoutAfterSign() {
  // The slot needs no test, since RunEngine reports an end only after finding a token through it;
  // the token may have gone since and is tested. The logout goes straight to the token and not
  // through the session's Logout, so private session objects stay in the store and are merely
  // hidden until the next login.
  CToken* token = slot_->GetToken();
  if (token == nullptr || !token->LogoutAfterSign()) return;
  (void)token->Logout();
  Trace("Session - Automatic logout after sign operation");
}

// The saved state is the engine's state followed by the mechanism type, 4
// bytes little-endian.
CK_RV CSession::GetOperationState(CBuffer& state) {
  CCriticalGuard guard(lock_);
  if (TokenOrTrace() == nullptr) return CKR_SESSION_CLOSED;
  if (engine_ == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
  const size_t length = state.GetLength();
  // The engine is offered four bytes less than the caller's room, which keeps space for the type:
  // a length of 100 offers 96, and lengths up to 4 offer 0 instead of wrapping below zero.
  CK_RV rv = state.SetLength(length > 4 ? length - 4 : 0);
  if (rv != CKR_OK) return rv;
  rv = engine_->GetOperationState(state);
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) return rv;
  const size_t produced = state.GetLength();
  // The length left by the engine is raised by the four bytes of the type, so that the caller
  // learns the whole size: 60 from the engine is reported as 64.
  if (rv == CKR_BUFFER_TOO_SMALL) {
    (void)state.SetLength(produced + 4);
    return rv;
  }
  const CK_MECHANISM_TYPE type = engine_->GetMechanismType();
  // Lowest byte first: type 0x250 is stored as 50 02 00 00 in hexadecimal. SetOperationState reads
  // the bytes back in the same order, so the two must change together.
  const unsigned char tag[4] = {static_cast<unsigned char>(type), static_cast<unsigned char>(type >> 8),
                                static_cast<unsigned char>(type >> 16),
                                static_cast<unsigned char>(type >> 24)};
  return state.Append(tag, sizeof(tag));
}

CK_RV CSession::SetOperationState(CBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                                  CK_OBJECT_HANDLE authenticationKey) {
  CCriticalGuard guard(lock_);
  if (TokenOrTrace() == nullptr) return CKR_SESSION_CLOSED;
  const size_t length = state.GetLength();
  // Four bytes or fewer hold at most the type and no engine state before it.
  if (length <= 4) return CKR_SAVED_STATE_INVALID;
  const unsigned char* tag = state.GetData() + length - 4;
  // The type has to be read before the buffer is shortened below, as its bytes then lie beyond the
  // length. The bytes 50 02 00 00 give 0x250 again.
  const CK_MECHANISM_TYPE type =
      static_cast<CK_MECHANISM_TYPE>(tag[0]) | static_cast<CK_MECHANISM_TYPE>(tag[1]) << 8 |
      static_cast<CK_MECHANISM_TYPE>(tag[2]) << 16 | static_cast<CK_MECHANISM_TYPE>(tag[3]) << 24;
  // Leaves the engine just the bytes it produced itself. The caller's buffer is changed by this
  // and stays shorter after the call.
  CK_RV rv = state.SetLength(length - 4);
  if (rv != CKR_OK) return rv;
  // A running operation is replaced without asking; SetEngine would otherwise refuse with
  // CKR_OPERATION_ACTIVE. Failures above this point leave that operation running, while failures
  // below leave the session with none.
  engine_.reset();
  if (SetEngine(type) != CKR_OK) {
    Trace("Session - Failed to set engine");
    return CKR_SAVED_STATE_INVALID;
  }
  rv = engine_->SetOperationState(state, encryptionKey, authenticationKey);
  if (rv != CKR_OK) {
    engine_.reset();
    Trace("Session - Failed to set operation state");
  }
  return rv;
}

// ---- login -----------------------------------------------------------------------

CK_RV CSession::Login(CK_USER_TYPE user, const CBuffer& pin) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  // Branches off before the checks below, which would refuse this user type.
  if (user == CKU_CONTEXT_SPECIFIC) return ContextLogin(token, pin);
  if (user != CKU_SO && user != CKU_USER) {
    Trace("Session - Unknown user type 0x%lx", user);
    return CKR_USER_TYPE_INVALID;
  }
  // The same user has to be asked about before any user: kAnyUser would match in both cases, and
  // the caller could not tell a repeated login from one that collides with another user.
  if (token->IsLoggedIn(user)) {
    Trace("Session - User already logged in");
    return CKR_USER_ALREADY_LOGGED_IN;
  }
  if (token->IsLoggedIn(kAnyUser)) {
    Trace("Session - Another user already logged in");
    return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  }
  // The security officer works in read/write sessions only: while a
  // read-only session of the token is open there is no SO login.
  if (user == CKU_SO && token->HasReadOnlySession()) {
    Trace("Session - Read only session exists");
    return CKR_SESSION_READ_ONLY_EXISTS;
  }
  CK_RV rv = token->Login(user, pin);
  if (rv != CKR_OK) Trace("Session - Failed to login on token");
  return rv;
}

// Neither the token's login nor who is logged in changes: the PIN goes with
// the operation, which hands it to the token with the key's private step.
CK_RV CSession::ContextLogin(CToken* token, const CBuffer& pin) {
  // No engine, an engine that is not active and an operation without a key all give 0, and are
  // then answered like a key that does not ask for a login at each use.
  const CK_OBJECT_HANDLE key = engine_ != nullptr && engine_->IsActive() ? engine_->GetKey() : 0;
  CAttributes asks;
  // The flag is read with the internal switch set, since this is the module's own question and not
  // a caller reading the object. If it cannot be read, the login is refused.
  if (key == 0 || asks.SetValue(CKA_ALWAYS_AUTHENTICATE, nullptr, 0) != CKR_OK ||
      GetObjectAttributes(key, asks, true) != CKR_OK || !ReadBool(asks, CKA_ALWAYS_AUTHENTICATE)) {
    Trace("Session - No operation waits for a context specific login");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  // The token judges the PIN first; a refused one does not reach the engine, and the operation
  // stays as it was.
  CK_RV rv = token->Login(CKU_CONTEXT_SPECIFIC, pin);
  if (rv != CKR_OK) {
    Trace("Session - Failed to login on token");
    return rv;
  }
  return engine_->SetContextPin(pin);
}

CK_RV CSession::Logout() {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  (void)StateLocked(token);
  if (!token->IsLoggedIn(kAnyUser)) {
    Trace("Session - User not logged in");
    return CKR_USER_NOT_LOGGED_IN;
  }
  CK_RV rv = token->Logout();
  // A logout that failed on the token leaves the private session objects in place, so they are
  // dropped only when the login has really ended.
  if (rv != CKR_OK) {
    Trace("Session - Failed to logout on token");
    return rv;
  }
  // The private session objects of this slot go with the login; other
  // slots keep theirs.
  objects_->RemovePrivate(slotId_);
  return rv;
}

CK_RV CSession::SetLoginTimeout(int seconds) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  // The deadline is kept by the token and not by this session, so it concerns the login that the
  // token's sessions share.
  return token->SetLogoutDeadline(seconds);
}

CK_RV CSession::InitPin(const CBuffer& pin) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  // This single state stands for two conditions, a security officer login and a read/write
  // session. A normal user login fails here just as no login does.
  if (StateLocked(token) != CKS_RW_SO_FUNCTIONS) {
    Trace("Session - CKU_SO not logged in");
    return CKR_USER_NOT_LOGGED_IN;
  }
  CK_RV rv = token->InitPin(pin);
  if (rv != CKR_OK) Trace("Session - Failed to init pin on token");
  return rv;
}

CK_RV CSession::SetPin(const CBuffer& oldPin, const CBuffer& newPin) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  // Only write access is asked for, not a login: a public read/write session passes, and the old
  // PIN is left to the token to check.
  if (IsReadOnlyState(StateLocked(token))) {
    Trace("Session - Session is read only");
    return CKR_SESSION_READ_ONLY;
  }
  CK_RV rv = token->SetPin(oldPin, newPin);
  if (rv != CKR_OK) Trace("Session - Set pin on token failed");
  return rv;
}

CK_RV CSession::UnlockPin(const CBuffer& puk, const CBuffer& newPin) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  // The session state is not looked at, so a read-only session or one without a login gets this
  // far too. The PUK stands in for the login, and the token decides on it.
  CK_RV rv = token->UnlockPin(puk, newPin);
  if (rv != CKR_OK) Trace("Session - Unlock pin on token failed");
  return rv;
}

// ---- objects ---------------------------------------------------------------------

CK_RV CSession::CreateObject(const CAttributes& attributes, CK_OBJECT_HANDLE* handle, ObjectOrigin origin) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  return CreateObjectLocked(token, attributes, handle, origin);
}

// Serves CreateObject and CopyObject; the caller holds lock_ and has already found the token.
// CKA_TOKEN in the template decides whether the token or the session store keeps the object, and
// the handle is written by whichever takes it.
CK_RV CSession::CreateObjectLocked(CToken* token, const CAttributes& attributes, CK_OBJECT_HANDLE* handle,
                                   ObjectOrigin origin) {
  if (!attributes.Has(CKA_CLASS)) {
    Trace("Session - CKA_CLASS not specified");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  const bool onToken = ReadBool(attributes, CKA_TOKEN);
  const bool isPrivate = ReadBool(attributes, CKA_PRIVATE);
  // A public session object needs neither write access nor a login, so the state is asked for only
  // when one of the two flags is set. A private token object has to pass both checks.
  if (onToken || isPrivate) {
    const CK_STATE state = StateLocked(token);
    if (onToken && IsReadOnlyState(state)) {
      Trace("Session - Only session objects may be created during read only sessions");
      return CKR_SESSION_READ_ONLY;
    }
    if (isPrivate && IsPublicState(state)) {
      Trace("Session - Only public objects can be created when no user is logged in");
      return CKR_USER_NOT_LOGGED_IN;
    }
  }
  if (onToken) {
    CK_RV rv = token->CreateObject(attributes, handle, origin);
    if (rv != CKR_OK) Trace("Session - Failed to create token object");
    return rv;
  }
  auto object = std::make_unique<CObject>();
  CK_RV rv = object->CreateFromTemplate(attributes, origin);
  if (rv != CKR_OK) {
    Trace("Session - Failed to create session object");
    return rv;
  }
  // The object is recorded under this session's handle, which is how the destructor finds it again
  // and how DestroyObject knows its owner. On failure the unique_ptr still owns the object and
  // frees it.
  rv = objects_->Add(object.get(), slotId_, handle_, handle);
  if (rv != CKR_OK) {
    Trace("Session - Failed to add session object to store");
    return rv;
  }
  // From here the store holds the object; without the release the unique_ptr would delete it on
  // return while the store still refers to it.
  object.release();
  return CKR_OK;
}

// A private token object exists for a caller only while the token is logged
// in, whatever kind of token holds it.
bool CSession::HidesTokenObject(CToken* token, CK_OBJECT_HANDLE handle) {
  // Session handles are never hidden by this method, because the store applies the login check
  // itself when it hands an object out.
  if (!IsTokenObject(handle) || token->IsLoggedIn(kAnyUser)) return false;
  CAttributes flag;
  // If the question cannot even be put together, the object is hidden and not shown.
  if (flag.SetValue(CKA_PRIVATE, nullptr, 0) != CKR_OK) return true;
  // An object the token does not know answers through the caller's own call.
  if (token->GetAttributeValue(handle, flag, true) != CKR_OK) return false;
  if (!ReadBool(flag, CKA_PRIVATE)) return false;
  Trace("Session - Object handle invalid");
  return true;
}

// Every kind of token alike: a card keeps its keys across a logout, a soft
// token drops its private ones (the engine may still hold their values).
CK_RV CSession::KeyUsable(CToken* token, CK_OBJECT_HANDLE key, bool started) {
  // Passes at once when there is no key, when a login exists, or when the key is a session object,
  // whose visibility the store settles.
  if (key == 0 || !IsTokenObject(key) || token->IsLoggedIn(kAnyUser)) return CKR_OK;
  CAttributes flag;
  CK_RV rv = flag.SetValue(CKA_PRIVATE, nullptr, 0);
  if (rv != CKR_OK) return rv;
  const bool held = token->GetAttributeValue(key, flag, true) == CKR_OK;
  // While the token still has the key, CKA_PRIVATE decides. When it does not, the moment counts:
  // at the start the handle is simply unknown and the engine is left to answer, but in a running
  // operation the key has vanished since, as a soft token's private keys do at logout, so the
  // answer is that a login is needed.
  if (held ? !ReadBool(flag, CKA_PRIVATE) : !started) return CKR_OK;
  Trace("Session - User not logged in");
  return CKR_USER_NOT_LOGGED_IN;
}

CK_RV CSession::GetObjectAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool internal) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  // An internal read skips the hiding of private token objects, so methods that act for a caller
  // make that check themselves beforehand. For session objects the switch does not lift the login
  // check, since GetObject applies it either way.
  if (!internal && HidesTokenObject(token, handle)) return CKR_OBJECT_HANDLE_INVALID;
  if (IsTokenObject(handle)) {
    CK_RV rv = token->GetAttributeValue(handle, attributes, internal);
    if (rv != CKR_OK) Trace("Session - Failed to get attribute values from token");
    return rv;
  }
  CObject* object = GetObject(handle);
  if (object == nullptr) {
    Trace("Session - Object handle invalid");
    return CKR_OBJECT_HANDLE_INVALID;
  }
  CK_RV rv = object->CopyTo(attributes, internal);
  // Released before the result is looked at, so that a failed copy gives its hold back as well.
  ReleaseObject(handle);
  if (rv != CKR_OK) Trace("Session - Failed to get all attributes from object");
  return rv;
}

CK_RV CSession::GetRsaContexts(CK_OBJECT_HANDLE handle, std::shared_ptr<const CRsaKeyContexts>* contexts) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  if (IsTokenObject(handle)) return token->GetRsaContexts(handle, contexts);
  CObject* object = GetObject(handle);
  if (object == nullptr) {
    Trace("Session - Object handle invalid");
    return CKR_OBJECT_HANDLE_INVALID;
  }
  *contexts = object->RsaContexts();
  // The shared pointer is taken before the release, so the caller's contexts live on even if the
  // object is destroyed afterwards.
  ReleaseObject(handle);
  return CKR_OK;
}

CK_RV CSession::CopyObject(CK_OBJECT_HANDLE handle, const CAttributes& changes, CK_OBJECT_HANDLE* copy) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  // Has to be asked here, because the internal read below does not hide private objects.
  if (HidesTokenObject(token, handle)) return CKR_OBJECT_HANDLE_INVALID;
  // Token and session objects alike start from all their attributes.
  CAttributes list;
  CK_RV rv = GetObjectAttributes(handle, list, true);
  if (rv != CKR_OK) {
    Trace("Session - Failed to get attributes from object");
    return rv;
  }
  if (!changes.CheckCopyTemplate()) {
    Trace("Session - Bad attributes for copy");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // Must come before the merge: the changes are judged against the source's own values, which the
  // list holds only until CopyFrom has applied the changes.
  rv = list.CheckCopyChanges(changes);
  if (rv != CKR_OK) {
    Trace("Session - Attributes of the object may not change in a copy");
    return rv;
  }
  rv = list.CopyFrom(changes, true);
  if (rv != CKR_OK) {
    Trace("Session - Failed to set new attribute values");
    return rv;
  }
  list.RemoveGenerated();
  // A copy passes the same state checks as a new object. The source's CKA_TOKEN counts unless the
  // changes replace it, so copying a token object as it is fails in a read-only session, while
  // setting CKA_TOKEN to false allows it.
  rv = CreateObjectLocked(token, list, copy);
  if (rv != CKR_OK) Trace("Session - Failed to create new object");
  return rv;
}

CK_RV CSession::DestroyObject(CK_OBJECT_HANDLE handle) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  if (HidesTokenObject(token, handle)) return CKR_OBJECT_HANDLE_INVALID;
  CAttributes flags;
  CK_RV rv = flags.SetValue(CKA_TOKEN, nullptr, 0);
  if (rv == CKR_OK) rv = flags.SetValue(CKA_PRIVATE, nullptr, 0);
  // What matters is that the read succeeds, which shows that the object exists and can be reached;
  // the values are not used afterwards. The handle then decides which side destroys it.
  if (rv == CKR_OK) rv = GetObjectAttributes(handle, flags, true);
  if (rv != CKR_OK) {
    Trace("Session - Failed to get attribute CKA_TOKEN and CKA_PRIVATE");
    return rv;
  }
  if (IsTokenObject(handle)) {
    if (IsReadOnlyState(StateLocked(token))) {
      Trace("Session - Only session objects may be destroyed during read only sessions");
      return CKR_SESSION_READ_ONLY;
    }
    rv = token->DestroyObject(handle);
    if (rv != CKR_OK) Trace("Session - Failed to destroy token object");
    return rv;
  }
  // Other sessions of the slot can read this object but not destroy it. They get the same answer
  // as for a handle that does not exist.
  if (!objects_->IsOwnedBy(handle, slotId_, handle_)) {
    Trace("Session - Failed to remove session object");
    return CKR_OBJECT_HANDLE_INVALID;
  }
  objects_->Remove(handle);
  return CKR_OK;
}

CK_RV CSession::GetAttributeValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* attributes, CK_ULONG count,
                                  bool internal) {
  CCriticalGuard guard(lock_);
  CAttributes list;
  CK_RV rv = TypesOf(attributes, count, list);
  if (rv != CKR_OK) {
    Trace("Session - Failed to initialize attribute list");
    return rv;
  }
  const CK_RV filled = GetObjectAttributes(handle, list, internal);
  // These three codes concern single attributes, and PKCS #11 has the remaining ones delivered all
  // the same, so the call goes on. Any other failure means that there is nothing to hand out, and
  // the caller's template is left untouched.
  if (filled != CKR_OK && filled != CKR_ATTRIBUTE_SENSITIVE && filled != CKR_ATTRIBUTE_TYPE_INVALID &&
      filled != CKR_BUFFER_TOO_SMALL) {
    Trace("Session - Failed to get attributes");
    return filled;
  }
  // Values that could not be read are placeholders now; the first reason
  // the object gave holds over the one the placeholder would give.
  rv = list.GetAttributeValue(attributes, count, true);
  if (rv != CKR_OK) Trace("Session - Failed to get all attributes");
  // With CKR_ATTRIBUTE_SENSITIVE from the object and CKR_BUFFER_TOO_SMALL from the template, the
  // caller gets the first; the second gets through only when the object answered CKR_OK.
  return filled != CKR_OK ? filled : rv;
}

CK_RV CSession::SetAttributeValue(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* attributes, CK_ULONG count) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  if (HidesTokenObject(token, handle)) return CKR_OBJECT_HANDLE_INVALID;
  CAttributes changes;
  CK_RV rv = changes.SetTemplate(attributes, count);
  if (rv != CKR_OK) {
    Trace("Session - Failed to initialize change list");
    return rv;
  }
  CAttributes current;
  // Setting the values an object already has succeeds at once, even in a read-only session or on
  // an object that may not be modified. The present values are read with the caller's rights, so
  // an attribute the caller may not read leads on to the normal path and does not reveal whether
  // it matched.
  if (TypesOf(attributes, count, current) == CKR_OK &&
      GetObjectAttributes(handle, current, false) == CKR_OK && current.Matches(changes)) {
    return CKR_OK;
  }
  if (IsTokenObject(handle)) {
    if ((info_.flags & CKF_RW_SESSION) == 0) {
      Trace("Session - Session read only");
      rv = CKR_SESSION_READ_ONLY;
    } else {
      rv = token->SetAttributeValue(handle, changes);
      if (rv != CKR_OK) Trace("Session - Failed to set attribute value on token");
    }
  } else if (CObject* object = GetObject(handle)) {
    if (object->EqualsBool(CKA_MODIFIABLE, CK_FALSE)) {
      Trace("Session - Object not modifiable");
      rv = CKR_ATTRIBUTE_READ_ONLY;
    } else {
      rv = object->CopyFrom(changes, false);
      if (rv != CKR_OK) Trace("Session - Failed to set attributes for object");
    }
    // Both branches above end here, so a refused change gives the object back too.
    ReleaseObject(handle);
  } else {
    Trace("Session - Object handle invalid");
    rv = CKR_OBJECT_HANDLE_INVALID;
  }
  if (rv != CKR_OK) Trace("Session - Failed to set attribute value");
  return rv;
}

// ---- search ----------------------------------------------------------------------

CK_RV CSession::FindObjectsInit(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
  CCriticalGuard guard(lock_);
  if (TokenOrTrace() == nullptr) return CKR_SESSION_CLOSED;
  if (search_ != nullptr) {
    Trace("Session - Search operation active");
    return CKR_OPERATION_ACTIVE;
  }
  // Built aside and moved in only when the template is good. A non-null search_ means that a
  // search is active, so a bad template must not leave one behind.
  auto search = std::make_unique<CAttributes>();
  CK_RV rv = search->SetTemplate(attributes, count);
  if (rv != CKR_OK) {
    Trace("Session - Failed to initialize search template");
    return rv;
  }
  search_ = std::move(search);
  // Each cursor counts the matches already handed out from its source; a new search has to start
  // both at 0.
  sessionCursor_ = 0;
  tokenCursor_ = 0;
  return CKR_OK;
}

// Runs both searches anew at each call and skips what earlier calls delivered, token objects
// first. With 3 matches on the token, 2 in the store and a maximum of 4, the first call gives 3
// and 1, the second the last one and the third none, which tells the caller that the search is
// complete. This relies on both sources keeping the order of their matches between calls.
CK_RV CSession::FindObjects(CK_OBJECT_HANDLE* handles, CK_ULONG maximum, CK_ULONG* count) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  if (search_ == nullptr) {
    Trace("Session - Find not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  *count = 0;
  if (maximum == 0) {
    Trace("Session - WARNING no objects wanted");
    return CKR_OK;
  }
  CK_OBJECT_HANDLE found[kSearchLimit];
  CK_ULONG n = kSearchLimit;
  CK_RV rv = token->FindObjects(*search_, found, &n);
  if (rv != CKR_OK) {
    Trace("Session - Failed to find objects on token");
    return rv;
  }
  for (CK_ULONG i = tokenCursor_; i < n && *count < maximum; ++i, ++tokenCursor_)
    handles[(*count)++] = found[i];
  // The count was overwritten with the token's number of matches, so it is set back to the full
  // room before the array is used again.
  n = kSearchLimit;
  rv = objects_->Find(*search_, slotId_, token->IsLoggedIn(kAnyUser), found, &n);
  if (rv != CKR_OK) {
    Trace("Session - Failed to find session objects");
    return rv;
  }
  for (CK_ULONG i = sessionCursor_; i < n && *count < maximum; ++i, ++sessionCursor_) {
    handles[(*count)++] = found[i];
  }
  return CKR_OK;
}

CK_RV CSession::FindObjectsFinal() {
  CCriticalGuard guard(lock_);
  if (TokenOrTrace() == nullptr) return CKR_SESSION_CLOSED;
  if (search_ == nullptr) {
    Trace("Session - Search operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  // Also needed after FindObjects has failed, since that leaves the search active and a new
  // FindObjectsInit would be refused.
  search_.reset();
  return CKR_OK;
}

// ---- random ----------------------------------------------------------------------

CK_RV CSession::SeedRandom(const CBuffer& seed) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  // The token is the source of random numbers for a session, so the seed goes there and the
  // token's own answer is handed back unchanged.
  CK_RV rv = token->SeedRandom(seed);
  if (rv != CKR_OK) Trace("Session - Failed to seed random on token");
  return rv;
}

CK_RV CSession::GenerateRandom(CBuffer& out) {
  CCriticalGuard guard(lock_);
  CToken* token = TokenOrTrace();
  if (token == nullptr) return CKR_SESSION_CLOSED;
  CK_RV rv = token->GenerateRandom(out);
  if (rv != CKR_OK) Trace("Session - Failed to generate random on token");
  return rv;
}

// Looks in the session store only, so callers sort out token handles first. The login is asked for
// at each call, and a missing token counts as not logged in, which hides private objects. A
// non-null result has to be given back through ReleaseObject with the same handle.
CObject* CSession::GetObject(CK_OBJECT_HANDLE handle) {
  Trace("Session - Try to get object 0x%lx", handle);
  CToken* token = slot_ != nullptr ? slot_->GetToken() : nullptr;
  const bool loggedIn = token != nullptr && token->IsLoggedIn(kAnyUser);
  CObject* object = objects_ != nullptr ? objects_->Get(handle, slotId_, loggedIn) : nullptr;
  if (object == nullptr) Trace("Session - Object not found");
  return object;
}

// The store needs no null test, because GetObject hands out an object only when objects_ is set.
void CSession::ReleaseObject(CK_OBJECT_HANDLE handle) { objects_->Release(handle); }
