// The interface a session routes its one cryptographic operation through.
// A token makes the engine for a mechanism; the session owns it until the
// operation ends.
#pragma once
#include "common/pkcs11.h"
#include "p11/buffer.h"

class CAttributes;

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
  virtual ~CEngine() = default;

  virtual CK_RV Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) = 0;
  virtual CK_RV Reset() = 0;
  virtual bool IsActive() = 0;
  virtual CK_MECHANISM_TYPE GetMechanismType() = 0;
  virtual CK_RV GetOperationState(CBuffer& out) = 0;
  virtual CK_RV SetOperationState(CBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                                  CK_OBJECT_HANDLE authenticationKey) = 0;
  virtual CK_RV Encrypt(CBuffer& in, CBuffer& out) = 0;
  virtual CK_RV EncryptUpdate(CBuffer& in, CBuffer& out) = 0;
  virtual CK_RV EncryptFinal(CBuffer& out) = 0;
  virtual CK_RV Decrypt(CBuffer& in, CBuffer& out) = 0;
  virtual CK_RV DecryptUpdate(CBuffer& in, CBuffer& out) = 0;
  virtual CK_RV DecryptFinal(CBuffer& out) = 0;
  virtual CK_RV Digest(CBuffer& in, CBuffer& out) = 0;
  virtual CK_RV DigestUpdate(CBuffer& in) = 0;
  virtual CK_RV DigestKey(CK_OBJECT_HANDLE key) = 0;
  virtual CK_RV DigestFinal(CBuffer& out) = 0;
  virtual CK_RV Sign(CBuffer& in, CBuffer& out) = 0;
  virtual CK_RV SignRecover(CBuffer& in, CBuffer& out) = 0;
  virtual CK_RV Verify(CBuffer& data, CBuffer& signature) = 0;
  virtual CK_RV VerifyRecover(CBuffer& signature, CBuffer& out) = 0;
  virtual CK_RV GenerateKey(CAttributes& attributes, CK_OBJECT_HANDLE* key) = 0;
  virtual CK_RV GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                                CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) = 0;
  virtual CK_RV WrapKey(CK_OBJECT_HANDLE key, CBuffer& out) = 0;
  virtual CK_RV UnwrapKey(CBuffer& wrapped, CAttributes& attributes, CK_OBJECT_HANDLE* key) = 0;
};
