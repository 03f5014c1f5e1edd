// The base of every mechanism engine: one cryptographic operation of one
// session. A token makes the engine for a mechanism; the session owns it
// until the operation ends. The base checks that no operation is active and
// that the key allows the operation, and refuses every operation that an
// engine does not take over.
#pragma once
#include <cstddef>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"

class CAttributes;
class CSession;

// The operation a session starts on its engine.
enum class EngineOperation : int {
  kEncrypt = 0,
  kDecrypt = 1,
  kDigest = 2,
  kSign = 3,
  kSignRecover = 4,
  kVerify = 5,
  kVerifyRecover = 6,
  kWrap = 7,
  kUnwrap = 8,
  kGenerate = 9,
  kNone = 11,
};

class CEngine {
 public:
  CEngine(CSession* session = nullptr, CK_MECHANISM_TYPE type = 0);
  virtual ~CEngine() = default;
  CEngine(const CEngine&) = delete;
  CEngine& operator=(const CEngine&) = delete;

  virtual CK_RV Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  virtual CK_RV Reset();
  virtual bool IsActive();
  virtual CK_MECHANISM_TYPE GetMechanismType();
  virtual CK_RV GetOperationState(CBuffer& out);
  virtual CK_RV SetOperationState(CBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                                  CK_OBJECT_HANDLE authenticationKey);
  virtual CK_RV Encrypt(CBuffer& in, CBuffer& out);
  virtual CK_RV EncryptUpdate(CBuffer& in, CBuffer& out);
  virtual CK_RV EncryptFinal(CBuffer& out);
  virtual CK_RV Decrypt(CBuffer& in, CBuffer& out);
  virtual CK_RV DecryptUpdate(CBuffer& in, CBuffer& out);
  virtual CK_RV DecryptFinal(CBuffer& out);
  virtual CK_RV Digest(CBuffer& in, CBuffer& out);
  virtual CK_RV DigestUpdate(CBuffer& in);
  virtual CK_RV DigestKey(CK_OBJECT_HANDLE key);
  virtual CK_RV DigestFinal(CBuffer& out);
  virtual CK_RV Sign(CBuffer& in, CBuffer& out);
  virtual CK_RV SignRecover(CBuffer& in, CBuffer& out);
  virtual CK_RV Verify(CBuffer& data, CBuffer& signature);
  virtual CK_RV VerifyRecover(CBuffer& signature, CBuffer& out);
  virtual CK_RV GenerateKey(CAttributes& attributes, CK_OBJECT_HANDLE* key);
  virtual CK_RV GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                                CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
  virtual CK_RV WrapKey(CK_OBJECT_HANDLE key, CBuffer& out);
  virtual CK_RV UnwrapKey(CBuffer& wrapped, CAttributes& attributes, CK_OBJECT_HANDLE* key);

  // The key sizes and flags the token lists for the mechanism.
  const CK_MECHANISM_INFO& GetInfo() const { return info_; }
  EngineOperation GetOperation() const { return operation_; }
  // The operation's key (0: none).
  CK_OBJECT_HANDLE GetKey() const { return key_; }
  // The PIN a context-specific login gave for this one operation, handed to
  // the token with the key's private step; null while none was given (an
  // empty one is a PIN pad's).
  CK_RV SetContextPin(const CBuffer& pin) {
    contextLogin_ = true;
    return contextPin_.SetFrom(pin);
  }
  const CBuffer* ContextPin() const { return contextLogin_ ? &contextPin_ : nullptr; }

 protected:
  // Whether the output takes `needed` bytes. When it does not, or the caller
  // only asked for the size (a null output), the output's length becomes the
  // needed one: the caller answers CKR_BUFFER_TOO_SMALL then and keeps the
  // operation.
  static bool OutputFits(CBuffer& out, size_t needed);
  // Whether the operation is the engine's; traces "<prefix> - Operation not
  // initialized" when not.
  bool Running(EngineOperation operation, const char* prefix) const;
  // Reads the listed types of a key through the session with internal
  // rights: `list` holds the types (values empty) on entry. A handle that
  // names no object (also one destroyed since an earlier read, as a logout
  // in another session does) is CKR_KEY_HANDLE_INVALID.
  CK_RV ReadAttributes(CK_OBJECT_HANDLE handle, CAttributes& list);
  // The value of a key to wrap: an extractable secret key's CKA_VALUE, else
  // CKR_KEY_NOT_WRAPPABLE.
  CK_RV ReadWrappableValue(CK_OBJECT_HANDLE key, CBuffer& value);
  // Ends the operation unless the result keeps it: success of a call that
  // does not finish it, or a size query.
  CK_RV EndUnless(CK_RV rv, bool keepOnSuccess);

  CK_MECHANISM_TYPE type_;
  CK_MECHANISM_INFO info_{};
  EngineOperation operation_ = EngineOperation::kNone;
  CSession* session_;
  CK_OBJECT_HANDLE key_ = 0;
  CK_BBOOL keyIsToken_ = CK_FALSE;
  bool contextLogin_ = false;
  CBuffer contextPin_;  // wiped when the engine goes
};
