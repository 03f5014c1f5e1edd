// Sessions in threads of their own sign, verify, encrypt and decrypt with
// the same RSA key objects at once, session objects and token objects, while
// the objects' Montgomery contexts are made at the first use of each: every
// result is the one a lone thread gets (TSan watches the sharing).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/crypto_oracle.h"
#include "tests/common/test_rsa_keys.h"
#include "tests/p11/engine_fixture.h"

namespace {

using enginetest::Bytes;
using enginetest::In;

CK_OBJECT_CLASS kPrivateClass = CKO_PRIVATE_KEY;
CK_OBJECT_CLASS kPublicClass = CKO_PUBLIC_KEY;
CK_KEY_TYPE kRsa = CKK_RSA;
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

// One key pair as two objects, with a signature made before the threads.
struct Pair {
  std::string pem;
  rsatest::Key key;
  std::vector<Bytes> values;
  CK_OBJECT_HANDLE privateKey = 0, publicKey = 0;
  Bytes signature;
};

class RsaThreads : public enginetest::EngineTest {
 protected:
  void Make(const char* fixture, bool token, Pair* pair) {
    pair->pem = rsatest::FixturePath(fixture);
    ASSERT_TRUE(rsatest::LoadKey(pair->pem, &pair->key));
    for (unsigned i = 0; i < kRsaValueCount; ++i)
      pair->values.push_back(pair->key.Value(static_cast<RsaKeyValueIndex>(i)));
    CK_BBOOL* onToken = token ? &kTrue : &kFalse;
    std::vector<CK_ATTRIBUTE> privateTemplate = {{CKA_CLASS, &kPrivateClass, sizeof(kPrivateClass)},
                                                 {CKA_KEY_TYPE, &kRsa, sizeof(kRsa)},
                                                 {CKA_TOKEN, onToken, 1}};
    for (unsigned i = 0; i < kRsaValueCount; ++i)
      privateTemplate.push_back({pair->key.record.type[i], In(pair->values[i]), pair->values[i].size()});
    pair->privateKey = Create(privateTemplate);
    const Bytes& n = pair->values[kRsaModulus];
    const Bytes& e = pair->values[kRsaPublicExponent];
    pair->publicKey = Create({{CKA_CLASS, &kPublicClass, sizeof(kPublicClass)},
                              {CKA_KEY_TYPE, &kRsa, sizeof(kRsa)},
                              {CKA_TOKEN, onToken, 1},
                              {CKA_MODULUS, In(n), n.size()},
                              {CKA_PUBLIC_EXPONENT, In(e), e.size()}});
    ASSERT_NE(pair->privateKey, 0u);
    ASSERT_NE(pair->publicKey, 0u);
  }

  static CK_RV Sign(CK_SESSION_HANDLE session, const Pair& pair, const Bytes& data, Bytes* out) {
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = C_SignInit(session, &mechanism, pair.privateKey);
    Bytes signature(pair.values[kRsaModulus].size(), '\0');
    CK_ULONG length = signature.size();
    if (rv == CKR_OK) rv = C_Sign(session, In(data), data.size(), In(signature), &length);
    *out = signature.substr(0, length);
    return rv;
  }
  static CK_RV Verify(CK_SESSION_HANDLE session, const Pair& pair, const Bytes& data, const Bytes& signature) {
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = C_VerifyInit(session, &mechanism, pair.publicKey);
    if (rv == CKR_OK) rv = C_Verify(session, In(data), data.size(), In(signature), signature.size());
    return rv;
  }
  // Encrypted with the public key and decrypted with the private one.
  static CK_RV RoundTrip(CK_SESSION_HANDLE session, const Pair& pair, const Bytes& data, Bytes* out) {
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    Bytes encrypted(pair.values[kRsaModulus].size(), '\0'), plain(encrypted.size(), '\0');
    CK_ULONG length = encrypted.size();
    CK_RV rv = C_EncryptInit(session, &mechanism, pair.publicKey);
    if (rv == CKR_OK) rv = C_Encrypt(session, In(data), data.size(), In(encrypted), &length);
    if (rv == CKR_OK) rv = C_DecryptInit(session, &mechanism, pair.privateKey);
    CK_ULONG plainLength = plain.size();
    if (rv == CKR_OK) rv = C_Decrypt(session, In(encrypted), length, In(plain), &plainLength);
    *out = plain.substr(0, rv == CKR_OK ? plainLength : 0);
    return rv;
  }
};

TEST_F(RsaThreads, SessionsUseTheSameKeyObjectsAtOnce) {
  Pair pairs[2];
  Make("key1024.pem", false, &pairs[0]);
  Make("key1040-p-below-q.pem", true, &pairs[1]);
  const Bytes data = oracle::Pattern(40, 7);
  // The expected signatures come from openssl, so that the first use of each
  // object's contexts happens in the threads, all at once.
  for (Pair& pair : pairs) {
    pair.signature = oracle::Run({"openssl", "pkeyutl", "-sign", "-inkey", pair.pem}, data);
    ASSERT_EQ(pair.signature.size(), pair.values[kRsaModulus].size());
  }
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  std::atomic<int> ready{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CK_SESSION_HANDLE session = 0;
      if (C_OpenSession(enginetest::kSlot, enginetest::kRw, nullptr, nullptr, &session) != CKR_OK) {
        ++failures;
        return;
      }
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        // Each thread starts on another pair, so both are first used at once.
        for (int p = 0; p < 2; ++p) {
          const Pair& pair = pairs[(p + t) % 2];
          Bytes signature, plain;
          if (Sign(session, pair, data, &signature) != CKR_OK || signature != pair.signature) ++failures;
          if (Verify(session, pair, data, pair.signature) != CKR_OK) ++failures;
          if (RoundTrip(session, pair, data, &plain) != CKR_OK || plain != data) ++failures;
        }
      }
      (void)C_CloseSession(session);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
