// A PKCS #11 session: opened on one slot, it works through that slot's token,
// holds one cryptographic operation and one object search at a time, and
// creates session objects in the store that all sessions share.
#pragma once
#include <array>
#include <memory>

#include "common/base/critical.h"
#include "common/pkcs11/pkcs11_api.h"
#include "p11/attributes.h"
#include "p11/buffer.h"
#include "p11/engine.h"
#include "p11/handlestore.h"
#include "p11/object.h"

class CSlot;
class CToken;

// The store of session objects with the slot and session each object was
// made by: a session sees only the session objects of its own slot, and only
// their maker destroys them.
class CSessionObjects {
 public:
  // Handles below the token objects' for at most 128 objects at a time.
  static constexpr CK_OBJECT_HANDLE kFirst = 1;
  static constexpr CK_OBJECT_HANDLE kLast = 0xFFFF;
  static constexpr size_t kCapacity = 128;

  CK_RV Init();
  CK_RV Add(CObject* object, CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle);
  // The object with a reference, when it belongs to the slot; private ones
  // only while someone is logged in on it.
  CObject* Get(CK_OBJECT_HANDLE handle, CK_SLOT_ID slot, bool loggedIn);
  void Release(CK_OBJECT_HANDLE handle);
  bool IsOwnedBy(CK_OBJECT_HANDLE handle, CK_SLOT_ID slot, CK_SESSION_HANDLE session);
  void Remove(CK_OBJECT_HANDLE handle);
  CK_RV Find(const CAttributes& search, CK_SLOT_ID slot, bool loggedIn, CK_OBJECT_HANDLE* handles,
             CK_ULONG* count);
  // Every object a session made, when it closes.
  void RemoveOwnedBy(CK_SLOT_ID slot, CK_SESSION_HANDLE session);
  // Every private object of a slot, at its logout.
  void RemovePrivate(CK_SLOT_ID slot);

 private:
  struct Owner {
    CK_OBJECT_HANDLE handle = 0;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
  };
  // Two live handles of the store never share a place: it is their entry
  // in the store.
  static size_t PlaceOf(CK_OBJECT_HANDLE handle) { return (handle - kFirst) % kCapacity; }
  bool BelongsLocked(CK_OBJECT_HANDLE handle, CK_SLOT_ID slot) const;
  bool VisibleLocked(CK_OBJECT_HANDLE handle, CK_SLOT_ID slot, bool loggedIn);

  CObjectStore store_;
  std::array<Owner, kCapacity> owners_{};
  CCritical lock_;
};

class CSession {
 public:
  explicit CSession(CK_SLOT_ID slot);
  virtual ~CSession();
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  CK_SLOT_ID GetSlotId() const { return slotId_; }
  CK_SESSION_HANDLE GetHandle() const { return handle_; }

  CK_RV Open(CSlot* slot, CK_FLAGS flags, CSessionObjects* objects, CK_SESSION_HANDLE handle);
  CK_RV GetInfo(CK_SESSION_INFO* info);

  CK_RV SetEngine(CK_MECHANISM_TYPE type);
  CK_RV InitOperation(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  void EndOperation();
  // Ends the operation only when it is of this kind.
  void EndOperationOf(EngineOperation operation);
  CK_RV GetOperationState(CBuffer& state);
  CK_RV SetOperationState(CBuffer& state, CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE authenticationKey);

  CK_RV Encrypt(CBuffer& in, CBuffer& out);
  CK_RV EncryptUpdate(CBuffer& in, CBuffer& out);
  CK_RV EncryptFinal(CBuffer& out);
  CK_RV Decrypt(CBuffer& in, CBuffer& out);
  CK_RV DecryptUpdate(CBuffer& in, CBuffer& out);
  CK_RV DecryptFinal(CBuffer& out);
  CK_RV Digest(CBuffer& in, CBuffer& out);
  CK_RV DigestUpdate(CBuffer& in);
  CK_RV DigestKey(CK_OBJECT_HANDLE key);
  CK_RV DigestFinal(CBuffer& out);
  CK_RV Sign(CBuffer& in, CBuffer& out);
  CK_RV SignRecover(CBuffer& in, CBuffer& out);
  CK_RV Verify(CBuffer& data, CBuffer& signature);
  CK_RV VerifyRecover(CBuffer& signature, CBuffer& out);
  CK_RV GenerateKey(CAttributes& attributes, CK_OBJECT_HANDLE* key);
  CK_RV GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
  CK_RV WrapKey(CK_OBJECT_HANDLE key, CBuffer& out);
  CK_RV UnwrapKey(CBuffer& wrapped, CAttributes& attributes, CK_OBJECT_HANDLE* key);

  CK_RV Login(CK_USER_TYPE user, const CBuffer& pin);
  CK_RV Logout();
  CK_RV SetLoginTimeout(int seconds);
  CK_RV InitPin(const CBuffer& pin);
  CK_RV SetPin(const CBuffer& oldPin, const CBuffer& newPin);
  CK_RV UnlockPin(const CBuffer& puk, const CBuffer& newPin);

  // Engines create the keys they generate with ObjectOrigin::kGenerated.
  CK_RV CreateObject(const CAttributes& attributes, CK_OBJECT_HANDLE* handle,
                     ObjectOrigin origin = ObjectOrigin::kCreated);
  CK_RV CopyObject(CK_OBJECT_HANDLE handle, const CAttributes& changes, CK_OBJECT_HANDLE* copy);
  CK_RV DestroyObject(CK_OBJECT_HANDLE handle);
  CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* attributes, CK_ULONG count, bool internal);
  CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* attributes, CK_ULONG count);
  // Fills the listed types of an object (all of them into an empty list on an
  // internal read).
  CK_RV GetObjectAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool internal);
  // The Montgomery contexts of an RSA key object, for the engines.
  CK_RV GetRsaContexts(CK_OBJECT_HANDLE handle, std::shared_ptr<const CRsaKeyContexts>* contexts);

  CK_RV FindObjectsInit(const CK_ATTRIBUTE* attributes, CK_ULONG count);
  CK_RV FindObjects(CK_OBJECT_HANDLE* handles, CK_ULONG maximum, CK_ULONG* count);
  CK_RV FindObjectsFinal();

  CK_RV SeedRandom(const CBuffer& seed);
  CK_RV GenerateRandom(CBuffer& out);

  // A session object of this session's slot, with a reference.
  CObject* GetObject(CK_OBJECT_HANDLE handle);
  void ReleaseObject(CK_OBJECT_HANDLE handle);

 private:
  bool HidesTokenObject(CToken* token, CK_OBJECT_HANDLE handle);
  // A private token object works as a key only while its token is logged
  // in: asked when an operation starts and at each of its later calls, so an
  // operation whose token was logged out meanwhile ends there. started: a
  // key the token no longer holds while logged out went with the logout.
  CK_RV KeyUsable(CToken* token, CK_OBJECT_HANDLE key, bool started);
  // CKU_CONTEXT_SPECIFIC: the PIN for the operation waiting in this session,
  // when its key asks for one at each use (CKA_ALWAYS_AUTHENTICATE).
  CK_RV ContextLogin(CToken* token, const CBuffer& pin);
  // The slot's token, or null with the trace for a vanished token.
  CToken* TokenOrTrace();
  CK_STATE StateLocked(CToken* token);
  // ended: set when the call finished the operation.
  template <class Call>
  // expected: the operation the call continues (kNone: any); an active
  // operation of another kind answers CKR_OPERATION_NOT_INITIALIZED and
  // stays.
  CK_RV RunEngine(Call&& call, bool* ended = nullptr, EngineOperation expected = EngineOperation::kNone);
  // After a signature has ended (not after a size query), without the
  // session lock.
  void LogoutAfterSign();
  CK_RV CreateObjectLocked(CToken* token, const CAttributes& attributes, CK_OBJECT_HANDLE* handle,
                           ObjectOrigin origin = ObjectOrigin::kCreated);

  CK_SESSION_INFO info_{};
  CCritical lock_;
  CSlot* slot_ = nullptr;
  const CK_SLOT_ID slotId_;
  CK_SESSION_HANDLE handle_ = 0;
  CSessionObjects* objects_ = nullptr;
  std::unique_ptr<CEngine> engine_;
  std::unique_ptr<CAttributes> search_;
  CK_ULONG sessionCursor_ = 0;
  CK_ULONG tokenCursor_ = 0;
};
