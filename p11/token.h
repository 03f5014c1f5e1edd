// The base of every token behind a slot: token information, session
// counting and states, the automatic logout deadline, the token objects and
// the mechanism list. Operations only a real token can do answer "not
// supported" here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/base/critical.h"
#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"
#include "p11/engine.h"
#include "p11/handlestore.h"
#include "p11/object.h"

class CAttributes;
class CSession;
struct Pkcs12Pfx;

// Token-object handles; smaller handles name session objects. A token's
// store holds 129 objects at a time and hands its handles out in turn over
// the whole range (31 bits, for clients that keep handles in 32), so a
// handle of a destroyed object stays invalid for as long as a token lives.
inline constexpr CK_OBJECT_HANDLE kFirstTokenObject = 0x10001;
inline constexpr CK_OBJECT_HANDLE kLastTokenObject = 0x7FFFFFFF;
inline constexpr CK_OBJECT_HANDLE kTokenObjectBoundary = 0x10000;
inline constexpr size_t kTokenObjectCapacity = 129;
// A soft token's file holds up to 255 objects, and its store all of them.
inline constexpr size_t kSoftTokenObjectCapacity = 255;
// One search of a store can find every object of the largest store.
inline constexpr CK_ULONG kSearchLimit = kSoftTokenObjectCapacity;
// IsLoggedIn for any user.
inline constexpr CK_USER_TYPE kAnyUser = static_cast<CK_USER_TYPE>(-1);

// Writes the SHA-1 digest of the bytes (an RSA modulus: a CKA_ID) into out
// when outSize is at least 20; does nothing otherwise.
void ComputeKeyId(uint8_t* out, size_t outSize, const uint8_t* bytes, size_t length);

class CToken {
 public:
  CToken();
  virtual ~CToken();
  CToken(const CToken&) = delete;
  CToken& operator=(const CToken&) = delete;

  virtual CK_RV Initialize(CK_SLOT_ID slot);
  virtual CK_SLOT_ID GetSlotId();
  virtual CK_RV GetTokenInfo(CK_TOKEN_INFO* info);
  virtual CK_STATE GetSessionState(bool readWrite);
  virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* types, CK_ULONG* count);
  virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
  // The engine for a mechanism, owned by the caller; null when the token
  // has none.
  virtual CEngine* CreateEngine(CK_MECHANISM_TYPE type, CSession* session);
  virtual CK_RV InitToken(const CBuffer& soPin, const CBuffer& label);
  virtual CK_RV ResetToken(const CBuffer& pin);
  virtual bool IsWriteProtected();
  virtual bool IsLoginRequired();
  virtual bool IsTokenPresent();
  virtual bool IsLoggedIn(CK_USER_TYPE user);
  // Logs out once the deadline has passed; false when it did.
  virtual bool CheckAutoLogout();
  virtual bool LogoutAfterSign();
  virtual CK_RV OpenSession(CK_FLAGS flags, CK_SESSION_HANDLE session);
  // Whether a read-only session of the token is open.
  bool HasReadOnlySession();
  virtual CK_RV CloseSession(CK_SESSION_HANDLE session, CK_FLAGS flags);
  virtual CK_RV CloseAllSessions();
  virtual CK_RV Login(CK_USER_TYPE user, const CBuffer& pin);
  virtual CK_RV Logout();
  virtual CK_RV SetLogoutDeadline(int seconds);
  virtual CK_RV InitPin(const CBuffer& pin);
  virtual CK_RV SetPin(const CBuffer& oldPin, const CBuffer& newPin);
  virtual CK_RV UnlockPin(const CBuffer& puk, const CBuffer& newPin);
  // Key-pair and key generation pass kGenerated, so the key keeps
  // CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE.
  virtual CK_RV CreateObject(const CAttributes& attributes, CK_OBJECT_HANDLE* handle,
                             ObjectOrigin origin = ObjectOrigin::kCreated);
  virtual CK_RV DestroyObject(CK_OBJECT_HANDLE handle);
  virtual CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool internal);
  virtual CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, const CAttributes& attributes);
  // The Montgomery contexts of an RSA key object (CObject::RsaContexts).
  virtual CK_RV GetRsaContexts(CK_OBJECT_HANDLE handle, std::shared_ptr<const CRsaKeyContexts>* contexts);
  virtual CK_RV FindObjects(const CAttributes& search, CK_OBJECT_HANDLE* handles, CK_ULONG* count);
  virtual CK_RV SeedRandom(const CBuffer& seed);
  virtual CK_RV GenerateRandom(CBuffer& out);
  // A key's private step on the token's own hardware. pin: what a
  // context-specific login gave for this one operation (null: none).
  virtual CK_RV Decrypt(CK_OBJECT_HANDLE key, const CBuffer& in, CBuffer& out, const CK_MECHANISM* mechanism,
                        const CBuffer* pin);
  virtual CK_RV Sign(CK_OBJECT_HANDLE key, const CBuffer& in, CBuffer& out, const CK_MECHANISM* mechanism,
                     const CBuffer* pin);
  virtual CK_RV GenerateKeyPair(const CAttributes& publicAttributes, const CAttributes& privateAttributes,
                                CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
  // The card's own information for a mechanism, without the software
  // fallback; an error when the card lacks it. Tokens without a card have
  // none.
  virtual CK_RV GetCardMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
  virtual CK_RV LoadObjects();
  // A PKCS #12 import template (CKO_X_PKCS12) that a token's CreateObject
  // hands on: decodes and decrypts the PFX and creates its objects. The
  // handle out names the private key (or the first object) it holds.
  virtual CK_RV ImportPkcs12(const CAttributes& attributes, CK_OBJECT_HANDLE* handle);
  // The key bags, then the certificate bags, of decrypted contents as
  // objects sharing their CKA_ID; objects already there are not made again.
  virtual CK_RV ImportKeyPair(const Pkcs12Pfx& contents, const char* label, CK_OBJECT_HANDLE* handle);
  static bool IsPkcs12Import(const CAttributes& attributes);

 protected:
  // Whether the logout deadline has passed; clears it then. Under the lock.
  bool DeadlinePassedLocked();
  // Finds an object equal to the list, or creates it with the label added.
  CK_RV CreateUnlessPresent(CAttributes& list, const char* label, CK_OBJECT_HANDLE* handle);

  bool initialized_ = false;
  CK_TOKEN_INFO info_{};
  CK_SLOT_ID slot_ = 0;
  CList mechanisms_;
  CCritical lock_;
  CObjectStore objects_;
  size_t objectCapacity_ = kTokenObjectCapacity;  // of the store
  CK_USER_TYPE user_ = CKU_USER;
  int64_t deadline_ = 0;  // monotonic milliseconds; 0 = none
};
