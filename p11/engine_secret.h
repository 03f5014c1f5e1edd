// The secret-key engines: DES, triple DES and RC2 in ECB, CBC and CBC with
// padding, and the RC4 stream, with wrap and unwrap of secret keys; one
// class holds the chaining, buffering and padding of all four ciphers. The
// key generators make DES, triple-DES, RC2 and RC4 key objects from random
// bytes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/crypto/des.h"
#include "common/crypto/rc2.h"
#include "common/crypto/rc4.h"
#include "p11/engine.h"

// Mode bits of a secret-key engine.
inline constexpr unsigned kSecretCbc = 0x1;
inline constexpr unsigned kSecretEcb = 0x2;
inline constexpr unsigned kSecretPadding = 0x4;
inline constexpr unsigned kSecretStream = 0x8;

class CEngineSecret : public CEngine {
 public:
  static constexpr size_t kBlock = 8;

  CEngineSecret(CSession* session, CK_MECHANISM_TYPE type, CK_KEY_TYPE keyType, unsigned mode,
                CK_ULONG minimumBits, CK_ULONG maximumBits);
  ~CEngineSecret() override;

  CK_RV Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV Encrypt(CBuffer& in, CBuffer& out) override;
  CK_RV EncryptUpdate(CBuffer& in, CBuffer& out) override;
  CK_RV EncryptFinal(CBuffer& out) override;
  CK_RV Decrypt(CBuffer& in, CBuffer& out) override;
  CK_RV DecryptUpdate(CBuffer& in, CBuffer& out) override;
  CK_RV DecryptFinal(CBuffer& out) override;
  CK_RV WrapKey(CK_OBJECT_HANDLE key, CBuffer& out) override;
  CK_RV UnwrapKey(CBuffer& wrapped, CAttributes& attributes, CK_OBJECT_HANDLE* key) override;

  // Parameter and key from given bytes, for callers without a key object.
  virtual CK_RV InitWithKey(EngineOperation operation, const unsigned char* key, size_t keyLength,
                            const void* parameter, size_t parameterLength);
  virtual CK_RV EncryptData(bool final, const CBuffer& in, CBuffer& out);
  virtual CK_RV DecryptData(bool final, const CBuffer& in, CBuffer& out);
  virtual CK_RV SetParameters(const void* parameter, size_t length);
  virtual CK_RV SetKey(const unsigned char* key, size_t length);
  // One block (or, for RC4, the whole run) in place.
  virtual void CipherBlock(bool encrypt, unsigned char* data, size_t length);

 private:
  CK_RV StartOperation(EngineOperation operation);
  CK_RV Run(EngineOperation operation, bool final, const CBuffer& in, CBuffer& out);
  // The bytes buffered so far followed by the input.
  CK_RV Gather(const CBuffer& in, CBuffer& all) const;

  CK_KEY_TYPE keyType_;
  unsigned mode_;
  unsigned char iv_[kBlock] = {};  // also the chaining value
  size_t buffered_ = 0;
  unsigned char buffer_[kBlock] = {};
  union {
    Des3Context des;
    Rc2KeySchedule rc2;
    Rc4State rc4;
  } state_{};
  CK_ULONG effectiveBits_ = 0;
};

class CEngineDes : public CEngineSecret {
 public:
  CEngineDes(CSession* session, CK_MECHANISM_TYPE type, unsigned mode)
      : CEngineSecret(session, type, CKK_DES, mode, 64, 64) {}
};

class CEngineDes3 : public CEngineSecret {
 public:
  CEngineDes3(CSession* session, CK_MECHANISM_TYPE type, unsigned mode)
      : CEngineSecret(session, type, CKK_DES3, mode, 192, 192) {}
};

class CEngineRc2 : public CEngineSecret {
 public:
  CEngineRc2(CSession* session, CK_MECHANISM_TYPE type, unsigned mode)
      : CEngineSecret(session, type, CKK_RC2, mode, 40, 1024) {}
};

class CEngineRc4 : public CEngineSecret {
 public:
  CEngineRc4(CSession* session, CK_MECHANISM_TYPE type)
      : CEngineSecret(session, type, CKK_RC4, kSecretStream, 40, 2048) {}
};

class CEngineSecretKeyGen : public CEngine {
 public:
  CEngineSecretKeyGen(CSession* session, CK_MECHANISM_TYPE type, CK_KEY_TYPE keyType, CK_ULONG minimumBits,
                      CK_ULONG maximumBits);

  CK_RV Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV GenerateKey(CAttributes& attributes, CK_OBJECT_HANDLE* key) override;

 private:
  CK_KEY_TYPE keyType_;
};

class CEngineDesKeyGen : public CEngineSecretKeyGen {
 public:
  explicit CEngineDesKeyGen(CSession* session)
      : CEngineSecretKeyGen(session, CKM_DES_KEY_GEN, CKK_DES, 64, 64) {}
};

class CEngineDes3KeyGen : public CEngineSecretKeyGen {
 public:
  explicit CEngineDes3KeyGen(CSession* session)
      : CEngineSecretKeyGen(session, CKM_DES3_KEY_GEN, CKK_DES3, 192, 192) {}
};

class CEngineRc2KeyGen : public CEngineSecretKeyGen {
 public:
  explicit CEngineRc2KeyGen(CSession* session)
      : CEngineSecretKeyGen(session, CKM_RC2_KEY_GEN, CKK_RC2, 40, 1024) {}
};

class CEngineRc4KeyGen : public CEngineSecretKeyGen {
 public:
  explicit CEngineRc4KeyGen(CSession* session)
      : CEngineSecretKeyGen(session, CKM_RC4_KEY_GEN, CKK_RC4, 40, 2048) {}
};
