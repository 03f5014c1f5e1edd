// The RSA engines computed in software from the key object's values:
// CKM_RSA_PKCS, CKM_RSA_X_509 and the hash-and-sign mechanisms, with wrap
// and unwrap of secret keys, and the key-pair generation engine. The
// engines of keys that a token holds derive from these and replace only the
// private-key step.
#pragma once
#include <cstddef>
#include <memory>

#include "common/crypto/rsa.h"
#include "p11/attributes.h"
#include "p11/engine.h"

// The padding an RSA engine applies.
enum class RsaPadding : int { kRaw = 0, kPkcs1 = 1 };

// An RSA key record that wipes and frees its values when it goes.
class CRsaKey {
 public:
  CRsaKey() { RsaKeyInit(&key_); }
  ~CRsaKey() { RsaKeyFree(&key_); }
  CRsaKey(const CRsaKey&) = delete;
  CRsaKey& operator=(const CRsaKey&) = delete;
  RsaKeyAttributes* get() { return &key_; }

 private:
  RsaKeyAttributes key_;
};

class CEngineRsa : public CEngine {
 public:
  static constexpr CK_ULONG kMinimumBits = 512;
  static constexpr CK_ULONG kMaximumBits = 4096;

  CEngineRsa(CSession* session, CK_MECHANISM_TYPE type, RsaPadding padding);

  CK_RV Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV Encrypt(CBuffer& in, CBuffer& out) override;
  CK_RV Decrypt(CBuffer& in, CBuffer& out) override;
  CK_RV Sign(CBuffer& in, CBuffer& out) override;
  CK_RV SignRecover(CBuffer& in, CBuffer& out) override;
  CK_RV Verify(CBuffer& data, CBuffer& signature) override;
  CK_RV VerifyRecover(CBuffer& signature, CBuffer& out) override;
  CK_RV WrapKey(CK_OBJECT_HANDLE key, CBuffer& out) override;
  CK_RV UnwrapKey(CBuffer& wrapped, CAttributes& attributes, CK_OBJECT_HANDLE* key) override;

  // The DER DigestInfo of the input under the mechanism's digest.
  virtual CK_RV DigestInfo(const CBuffer& in, CBuffer& out);
  virtual CK_RV SetKey(CK_OBJECT_HANDLE key);

  // The digest a hash-and-sign mechanism uses; 0 for the others.
  static CK_MECHANISM_TYPE DigestOf(CK_MECHANISM_TYPE type);

 protected:
  // Pads data to a k-byte block: type 2 with random non-zero bytes for a
  // public-key operation, type 1 with 0xFF bytes for a private one.
  CK_RV AddPadding(RsaPadding kind, bool privateKey, CBuffer& data) const;
  // Leaves the data that the block carries. Every malformed block gives the
  // same answer, and a decryption block is examined in constant time.
  CK_RV RemovePadding(RsaPadding kind, bool privateKey, CBuffer& data) const;
  static bool IsPrivateOperation(EngineOperation operation);
  // The checks of Init that the token engines share, with their trace
  // prefix and the text for a missing key.
  CK_RV CheckInit(const char* prefix, const char* noKey, EngineOperation operation,
                  const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) const;
  // Software steps, with the operation already checked and ended.
  CK_RV SoftwareSign(CBuffer& in, CBuffer& out);
  CK_RV SoftwareDecrypt(const CBuffer& in, CBuffer& out);
  // The private operation on a k-byte block in place.
  CK_RV PrivateOperation(CBuffer& block);
  CK_RV PublicOperation(CBuffer& block);
  // The data in, made the block a signature covers: its DigestInfo for a
  // hash-and-sign mechanism.
  CK_RV SignedData(CBuffer& in);
  // Hands out a result whose size is known only after the work.
  CK_RV GiveOut(const CBuffer& result, CBuffer& out, EngineOperation again, const char* prefix);
  CK_RV Recover(const CBuffer& signature, CBuffer& block, const char* failure);

  RsaPadding padding_;
  CK_MECHANISM_TYPE digest_;
  CAttributes keyValues_;  // the values read from the key object
  // The key object's Montgomery contexts; null when it could not give them.
  std::shared_ptr<const CRsaKeyContexts> contexts_;
  size_t k_ = 0;           // modulus bytes
};

class CEngineRsaKeyGen : public CEngine {
 public:
  CEngineRsaKeyGen(CSession* session, CK_MECHANISM_TYPE type);

  CK_RV Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) override;

 protected:
  // The template checks of a generation; the modulus size out.
  CK_RV CheckTemplates(const char* prefix, const CAttributes& publicAttributes,
                       const CAttributes& privateAttributes, CK_ULONG* bits) const;
  CK_RV GenerateInSoftware(CAttributes& publicAttributes, CAttributes& privateAttributes,
                           CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
};
