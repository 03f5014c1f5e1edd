// The digest engine for MD5 and SHA-1: one class for both mechanisms, with
// a saved operation state of 92 bytes (the hash context in 88, then the
// mechanism type).
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/crypto/md5.h"
#include "common/crypto/sha1.h"
#include "p11/engine.h"

class CEngineDigest : public CEngine {
 public:
  static constexpr size_t kStateLength = 92;
  static constexpr size_t kMaximumKeyLength = 512;

  CEngineDigest(CSession* session, CK_MECHANISM_TYPE type);
  ~CEngineDigest() override;

  CK_RV Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV GetOperationState(CBuffer& out) override;
  CK_RV SetOperationState(CBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                          CK_OBJECT_HANDLE authenticationKey) override;
  CK_RV Digest(CBuffer& in, CBuffer& out) override;
  CK_RV DigestUpdate(CBuffer& in) override;
  CK_RV DigestKey(CK_OBJECT_HANDLE key) override;
  CK_RV DigestFinal(CBuffer& out) override;

  // The digest length of the mechanism, 0 for one without a digest here.
  static size_t DigestLength(CK_MECHANISM_TYPE type);

 private:
  bool Start();
  CK_RV Update(const unsigned char* data, size_t length);
  CK_RV Finish(CBuffer& out);
  bool RequireDigest();

  union {
    Md5Context md5;
    Sha1Context sha1;
  } context_{};
};
