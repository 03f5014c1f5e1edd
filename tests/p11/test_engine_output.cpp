// The PKCS #11 output rules over every function that returns data: a null
// output asks the size and consumes nothing, a short buffer answers
// CKR_BUFFER_TOO_SMALL with the size and keeps the operation, the full call
// gives what a call without the detours gives, and any other error ends the
// operation.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/common/crypto_oracle.h"
#include "tests/common/test_rsa_keys.h"
#include "tests/p11/engine_fixture.h"

namespace {

using enginetest::Bytes;
using enginetest::In;

using Call = std::function<CK_RV(CK_BYTE_PTR, CK_ULONG*)>;

// One row describes one function under test. The loop runs call several times with different
// buffers, so the lambda must pass the same input whenever it is called. The lambdas capture
// locals of the test by reference and must not outlive it.
struct Row {
  const char* name;
  std::function<void()> start;  // begins the operation and any parts before the call
  Call call;
  // Read just when after is null. C_WrapKey leaves it false because it works without an operation,
  // so there is nothing to find ended.
  bool ends;                     // a successful call ends the operation
  Call after;                    // what follows the call while the operation goes on
  // The loop opens a fresh session and does not run start before this, so the lambda begins its
  // own operation and returns the result of the failing call.
  std::function<CK_RV()> fails;  // after start: a call that fails otherwise, or null
};

// Objects are created once through the base fixture, while the operations under test run in work_,
// which is replaced between runs. Closing work_ therefore drops a half-finished operation without
// losing the keys.
class OutputRules : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(rsatest::LoadKey(rsatest::FixturePath("key1024.pem"), &key_));
    static CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
    static CK_KEY_TYPE rsa = CKK_RSA;
    // The vector is filled completely before its elements are pointed at below: a later push_back
    // could move the strings and leave the attribute pointers dangling.
    for (unsigned i = 0; i < kRsaValueCount; ++i)
      values_.push_back(key_.Value(static_cast<RsaKeyValueIndex>(i)));
    std::vector<CK_ATTRIBUTE> a = {{CKA_CLASS, &privateClass, sizeof(privateClass)},
                                   {CKA_KEY_TYPE, &rsa, sizeof(rsa)}};
    for (unsigned i = 0; i < kRsaValueCount; ++i)
      a.push_back({key_.record.type[i], In(values_[i]), values_[i].size()});
    private_ = Create(a);
    // Indexes 0 and 1 are the modulus and the public exponent, the two values a public key
    // template needs.
    public_ = Create({{CKA_CLASS, &publicClass, sizeof(publicClass)},
                      {CKA_KEY_TYPE, &rsa, sizeof(rsa)},
                      {CKA_MODULUS, In(values_[0]), values_[0].size()},
                      {CKA_PUBLIC_EXPONENT, In(values_[1]), values_[1].size()}});
    static CK_BBOOL yes = CK_TRUE;
    // CKA_WRAP is set because the C_WrapKey row uses this key to wrap des3_.
    des_ = SecretKey(CKK_DES, oracle::Pattern(8, 1), {{CKA_WRAP, &yes, 1}});
    des3_ = SecretKey(CKK_DES3, oracle::Pattern(24, 2));
  }
  // ECB takes no IV, so its parameter length is 0; the CBC kinds pass the 8 bytes of one DES
  // block. The mechanism points into iv_, a member, so it stays valid after the return.
  CK_MECHANISM Des(CK_MECHANISM_TYPE type) { return {type, In(iv_), type == CKM_DES_ECB ? 0ul : 8ul}; }
  void Start(CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE), CK_MECHANISM m,
             CK_OBJECT_HANDLE key) {
    // A failed ASSERT returns from this helper alone; the caller carries on and its next call
    // fails as well.
    ASSERT_EQ(init(work_, &m, key), CKR_OK);
  }
  // A new session for the operations, so that none outlives its row; the
  // keys stay with the first.
  void Fresh() {
    // Zero means that no session has been opened yet, as on the first call of a test.
    if (work_ != 0) {
      EXPECT_EQ(C_CloseSession(work_), CKR_OK);
    }
    work_ = Open();
  }
  // The output of the call with room to spare, and of what follows it.
  std::pair<Bytes, Bytes> Run(const Row& row) {
    Fresh();
    row.start();
    return Finish(row);
  }
  // Expects the operation to be started already. It trims both outputs to the lengths the calls
  // report, so they can be compared byte for byte.
  std::pair<Bytes, Bytes> Finish(const Row& row) {
    Bytes out(1024, '\0'), rest(1024, '\0');
    CK_ULONG length = out.size();
    EXPECT_EQ(row.call(In(out), &length), CKR_OK);
    out.resize(length);
    // Without an after step the length stays 0 and the second output comes back empty instead of
    // as 1024 zeros.
    length = 0;
    if (row.after) {
      length = rest.size();
      EXPECT_EQ(row.after(In(rest), &length), CKR_OK);
    }
    return {out, rest.substr(0, length)};
  }

  rsatest::Key key_;
  std::vector<Bytes> values_;
  CK_OBJECT_HANDLE private_ = 0, public_ = 0, des_ = 0, des3_ = 0;
  CK_SESSION_HANDLE work_ = 0;
  Bytes iv_ = oracle::Pattern(8, 3);
};

// A plain run of each row gives the expected bytes. A second session then goes through the size
// query, the short buffer and the full call, and has to arrive at the same bytes.
TEST_F(OutputRules, SizeQueryAndShortBufferOverEveryFunctionThatReturnsData) {
  // Sizes chosen around the 8-byte DES block: 16 is two whole blocks, while 13 leaves 5 bytes over
  // and pads to 16.
  const Bytes block16 = oracle::Pattern(16, 4), odd = oracle::Pattern(13, 5), data = oracle::Pattern(36, 6);
  Bytes sealed16, sealedPad, signature;
  {
    // Inputs that need the engines themselves: made once, up front.
    Fresh();
    Start(C_EncryptInit, Des(CKM_DES_CBC), des_);
    sealed16.resize(16);
    CK_ULONG n = 16;
    ASSERT_EQ(C_Encrypt(work_, In(block16), 16, In(sealed16), &n), CKR_OK);
    // The one-call C_Encrypt above ended its operation, so the same session can start the next
    // one.
    Start(C_EncryptInit, Des(CKM_DES_CBC_PAD), des_);
    sealedPad.resize(16);
    n = 16;
    ASSERT_EQ(C_Encrypt(work_, In(odd), odd.size(), In(sealedPad), &n), CKR_OK);
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(work_, &pkcs, private_), CKR_OK);
    signature.resize(128);
    n = 128;
    ASSERT_EQ(C_Sign(work_, In(data), data.size(), In(signature), &n), CKR_OK);
  }
  Fresh();
  // A reference, not a copy: Fresh replaces work_ for the rows, and the lambdas must see the
  // handle of the moment.
  const CK_SESSION_HANDLE& s = work_;
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
  // One byte more than fits: PKCS #1 padding needs 11 of the 128 bytes, which leaves 117.
  const Bytes tooLong(118, 'l');
  // The length is right for the 1024-bit key, so a refusal has to come from the content.
  const Bytes forged(128, '\x01');
  const Row rows[] = {
      {"C_Encrypt", [&] { Start(C_EncryptInit, Des(CKM_DES_CBC_PAD), des_); },
       [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_Encrypt(s, In(odd), odd.size(), o, n); }, true, nullptr,
       [&] {
         // 13 bytes are not a multiple of 8, and CBC without padding cannot take them.
         Start(C_EncryptInit, Des(CKM_DES_CBC), des_);
         CK_ULONG n = 64;
         Bytes o(64, '\0');
         return C_Encrypt(s, In(odd), odd.size(), In(o), &n);
       }},
      {"C_EncryptUpdate", [&] { Start(C_EncryptInit, Des(CKM_DES_CBC), des_); },
       [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_EncryptUpdate(s, In(block16), 13, o, n); }, false,
       [&](CK_BYTE_PTR o, CK_ULONG* n) {
         // The call before this took 13 bytes, gave 8 and kept 5. These 3 complete the second
         // block, and the final call then has nothing left to give.
         CK_ULONG room = *n;
         CK_RV rv = C_EncryptUpdate(s, In(block16) + 13, 3, o, &room);
         *n = room;
         // The length has been stored in *n already, since the final call overwrites room.
         return rv != CKR_OK ? rv : C_EncryptFinal(s, o + room, &room);
       },
       nullptr},
      {"C_EncryptUpdate, all kept back", [&] { Start(C_EncryptInit, Des(CKM_DES_CBC), des_); },
       [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_EncryptUpdate(s, In(block16), 3, o, n); }, false,
       [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_EncryptUpdate(s, In(block16) + 3, 13, o, n); }, nullptr},
      {"C_EncryptFinal",
       [&] {
         // 13 bytes in give 8 out and keep 5, so the final call pads with 3 and returns one block.
         Start(C_EncryptInit, Des(CKM_DES_CBC_PAD), des_);
         Bytes o(16, '\0');
         CK_ULONG n = 16;
         ASSERT_EQ(C_EncryptUpdate(s, In(odd), odd.size(), In(o), &n), CKR_OK);
       },
       [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_EncryptFinal(s, o, n); }, true, nullptr,
       [&] {
         Start(C_EncryptInit, Des(CKM_DES_CBC), des_);
         Bytes o(16, '\0');
         CK_ULONG n = 16;
         // EXPECT rather than ASSERT, because the lambda returns a value and a failed ASSERT needs
         // a void function.
         EXPECT_EQ(C_EncryptUpdate(s, In(odd), 3, In(o), &n), CKR_OK);
         // The update stored its output length in n. Without the reset the final call could fail
         // for lack of room, which is not the error wanted here.
         n = 16;
         return C_EncryptFinal(s, In(o), &n);
       }},
      {"C_Decrypt", [&] { Start(C_DecryptInit, Des(CKM_DES_CBC_PAD), des_); },
       [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_Decrypt(s, In(sealedPad), sealedPad.size(), o, n); }, true,
       nullptr,
       [&] {
         Start(C_DecryptInit, Des(CKM_DES_CBC_PAD), des_);
         Bytes o(64, '\0');
         CK_ULONG n = 64;
         // 15 bytes cut the last block short, so the input length itself is wrong.
         return C_Decrypt(s, In(sealedPad), 15, In(o), &n);
       }},
      {"C_DecryptUpdate", [&] { Start(C_DecryptInit, Des(CKM_DES_CBC), des_); },
       [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_DecryptUpdate(s, In(sealed16), 11, o, n); }, false,
       [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_DecryptUpdate(s, In(sealed16) + 11, 5, o, n); }, nullptr},
      {"C_DecryptFinal",
       [&] {
         // The last block may hold padding and has to wait for the final call, which gives the
         // last 5 of the 13 bytes. The size query can still answer 8.
         Start(C_DecryptInit, Des(CKM_DES_CBC_PAD), des_);
         Bytes o(16, '\0');
         CK_ULONG n = 16;
         ASSERT_EQ(C_DecryptUpdate(s, In(sealedPad), 16, In(o), &n), CKR_OK);
       },
       [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_DecryptFinal(s, o, n); }, true, nullptr,
       [&] {
         Start(C_DecryptInit, Des(CKM_DES_CBC_PAD), des_);
         Bytes o(16, '\0');
         CK_ULONG n = 16;
         // sealed16 was encrypted without padding, so the final call meets plain data where the
         // padding should be.
         EXPECT_EQ(C_DecryptUpdate(s, In(sealed16), 16, In(o), &n), CKR_OK);
         n = 16;
         return C_DecryptFinal(s, In(o), &n);
       }},
      {"C_Digest", [&] { ASSERT_EQ(C_DigestInit(s, &sha1), CKR_OK); },
       [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_Digest(s, In(data), data.size(), o, n); }, true, nullptr,
       nullptr},
      {"C_DigestFinal",
       [&] {
         ASSERT_EQ(C_DigestInit(s, &sha1), CKR_OK);
         ASSERT_EQ(C_DigestUpdate(s, In(data), data.size()), CKR_OK);
       },
       [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_DigestFinal(s, o, n); }, true, nullptr, nullptr},
      {"C_GetOperationState",
       [&] {
         // Reading the state must leave the digest running; the after step finishes it and
         // compares the hash.
         ASSERT_EQ(C_DigestInit(s, &sha1), CKR_OK);
         ASSERT_EQ(C_DigestUpdate(s, In(data), data.size()), CKR_OK);
       },
       [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_GetOperationState(s, o, n); }, false,
       [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_DigestFinal(s, o, n); }, nullptr},
      {"C_Sign", [&] { ASSERT_EQ(C_SignInit(s, &pkcs, private_), CKR_OK); },
       [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_Sign(s, In(data), data.size(), o, n); }, true, nullptr,
       [&] {
         EXPECT_EQ(C_SignInit(s, &pkcs, private_), CKR_OK);
         Bytes o(128, '\0');
         CK_ULONG n = 128;
         return C_Sign(s, In(tooLong), tooLong.size(), In(o), &n);
       }},
      {"C_SignRecover", [&] { ASSERT_EQ(C_SignRecoverInit(s, &pkcs, private_), CKR_OK); },
       [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_SignRecover(s, In(data), data.size(), o, n); }, true,
       nullptr,
       [&] {
         EXPECT_EQ(C_SignRecoverInit(s, &pkcs, private_), CKR_OK);
         Bytes o(128, '\0');
         CK_ULONG n = 128;
         return C_SignRecover(s, In(tooLong), tooLong.size(), In(o), &n);
       }},
      {"C_VerifyRecover", [&] { ASSERT_EQ(C_VerifyRecoverInit(s, &pkcs, public_), CKR_OK); },
       [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_VerifyRecover(s, In(signature), signature.size(), o, n); },
       true, nullptr,
       [&] {
         EXPECT_EQ(C_VerifyRecoverInit(s, &pkcs, public_), CKR_OK);
         Bytes o(128, '\0');
         CK_ULONG n = 128;
         return C_VerifyRecover(s, In(forged), forged.size(), In(o), &n);
       }},
      {"C_WrapKey", [] {},
       [&](CK_BYTE_PTR o, CK_ULONG* n) {
         CK_MECHANISM m = Des(CKM_DES_CBC_PAD);
         return C_WrapKey(s, &m, des_, des3_, o, n);
       },
       false, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::pair<Bytes, Bytes> expected = Run(row);
    Fresh();
    row.start();
    // A value the query has to overwrite. For a 128-byte RSA output the upper bound below is 136,
    // so an untouched 777 shows.
    CK_ULONG needed = 777;
    ASSERT_EQ(row.call(nullptr, &needed), CKR_OK);
    // The size suffices; padded decryptions answer the bound before the
    // padding is seen.
    EXPECT_GE(needed, expected.first.size()) << "the size query answers a size that suffices";
    EXPECT_LE(needed, expected.first.size() + 8);
    // Three bytes do not fill a DES block, so a query may answer 0; needed - 1 would then wrap
    // round to a huge length.
    if (needed > 0) {
      Bytes small(needed, '\0');
      CK_ULONG length = needed - 1;
      EXPECT_EQ(row.call(In(small), &length), CKR_BUFFER_TOO_SMALL);
      EXPECT_EQ(length, needed) << "a short buffer learns the size";
      // What the query answered is enough.
      length = needed;
      EXPECT_EQ(row.call(In(small), &length), CKR_OK);
      small.resize(length);
      EXPECT_EQ(oracle::Hex(small), oracle::Hex(expected.first));
    } else {
      // One byte of storage gives a pointer that is not null; a null one would ask for the size
      // again.
      Bytes none(1, '\0');
      CK_ULONG length = 0;
      EXPECT_EQ(row.call(In(none), &length), CKR_OK);
      EXPECT_EQ(length, 0u);
    }
    // Neither detour consumed anything: what follows gives what the plain
    // run gave.
    if (row.after) {
      Bytes rest(1024, '\0');
      CK_ULONG length = rest.size();
      EXPECT_EQ(row.after(In(rest), &length), CKR_OK);
      EXPECT_EQ(oracle::Hex(rest.substr(0, length)), oracle::Hex(expected.second));
    } else if (row.ends) {
      CK_ULONG length = 0;
      // A size query serves as the probe: it would answer CKR_OK if the operation were still
      // there.
      EXPECT_EQ(row.call(nullptr, &length), CKR_OPERATION_NOT_INITIALIZED)
          << "the full call ended the operation";
    }
    if (row.fails) {
      Fresh();
      const CK_RV rv = row.fails();
      EXPECT_NE(rv, CKR_OK);
      // A short buffer is the one error that keeps the operation, so it cannot stand for the
      // failures meant here.
      EXPECT_NE(rv, CKR_BUFFER_TOO_SMALL);
      CK_ULONG length = 0;
      EXPECT_EQ(row.call(nullptr, &length), CKR_OPERATION_NOT_INITIALIZED) << "any other error ended it";
    }
  }
}

}  // namespace
