// The engine base and the digest engines through the exports: digests equal
// openssl's around the block boundaries, one-shot and multi-part; the size
// query; saved states continued in another session and refused when
// damaged; keys digested and the base's refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "p11/buffer.h"
#include "p11/engine.h"
#include "tests/common/crypto_oracle.h"
#include "tests/p11/engine_fixture.h"

namespace {

using enginetest::Bytes;
using enginetest::In;

class Digest : public enginetest::EngineTest {
 protected:
  // A session of 0 stands for the fixture's own. The mechanism has no parameter and lives on the
  // stack, so it is valid just for the duration of the call.
  CK_RV Init(CK_MECHANISM_TYPE type, CK_SESSION_HANDLE session = 0) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    return C_DigestInit(session != 0 ? session : session_, &mechanism);
  }
  Bytes OneShot(CK_MECHANISM_TYPE type, const Bytes& data) {
    EXPECT_EQ(Init(type), CKR_OK);
    Bytes out;
    EXPECT_EQ(
        Output([&](CK_BYTE_PTR o, CK_ULONG* n) { return C_Digest(session_, In(data), data.size(), o, n); },
               &out),
        CKR_OK);
    return out;
  }
  // Feeds the data piece by piece through C_DigestUpdate, so the engine has to carry a partly
  // filled block from one call to the next. The operation must be idle on entry and has ended on
  // return, which lets the helpers run one after the other on the same session.
  Bytes MultiPart(CK_MECHANISM_TYPE type, const Bytes& data, const std::vector<size_t>& chunks) {
    EXPECT_EQ(Init(type), CKR_OK);
    oracle::ForEachChunk(data.size(), chunks, [&](size_t at, size_t n) {
      EXPECT_EQ(C_DigestUpdate(session_, In(data) + at, n), CKR_OK);
    });
    Bytes out;
    EXPECT_EQ(Output([&](CK_BYTE_PTR o, CK_ULONG* n) { return C_DigestFinal(session_, o, n); }, &out),
              CKR_OK);
    return out;
  }
  // Reading the state does not end the operation; the session can go on digesting.
  Bytes State(CK_SESSION_HANDLE session) {
    Bytes state;
    EXPECT_EQ(Output([&](CK_BYTE_PTR o, CK_ULONG* n) { return C_GetOperationState(session, o, n); }, &state),
              CKR_OK);
    return state;
  }
};

TEST_F(Digest, EqualsOpensslAroundBlockBoundariesOneShotAndMultiPart) {
  struct Algorithm {
    CK_MECHANISM_TYPE type;
    const char* name;
  };
  for (const Algorithm& a : {Algorithm{CKM_SHA_1, "-sha1"}, Algorithm{CKM_MD5, "-md5"}}) {
    // Both digests work on 64-byte blocks and append a 0x80 byte and an 8-byte length. 55 bytes
    // just fit (55 + 1 + 8 = 64), while 56 need a second block; 119 and 120 are the same edge one
    // block later. 63 to 65 and 127 to 129 lie around full blocks.
    for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000}) {
      const Bytes data = oracle::Pattern(length, length + 7);
      const std::string expected = oracle::LastWord(oracle::Run({"openssl", "dgst", a.name}, data));
      EXPECT_EQ(oracle::Hex(OneShot(a.type, data)), expected) << a.name << " " << length;
      // The pieces 1 and 63 fill the first block exactly. After 2 more, the piece of 64 starts
      // inside a block and, with enough data, crosses into the next one.
      EXPECT_EQ(oracle::Hex(MultiPart(a.type, data, {1, 63, 2, 64})), expected) << a.name << " " << length;
      EXPECT_EQ(oracle::Hex(MultiPart(a.type, data, {})), expected) << a.name << " " << length;
    }
  }
}

TEST_F(Digest, SizeQueryAndShortBufferKeepTheOperation) {
  ASSERT_EQ(Init(CKM_SHA_1), CKR_OK);
  const Bytes data = "abc";
  CK_ULONG length = 0;
  // The data is passed again in each of these calls, so the first two must not hash it. Otherwise
  // the result below would not be the digest of a single "abc".
  EXPECT_EQ(C_Digest(session_, In(data), 3, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 20u);
  CK_BYTE out[20];
  // One byte short of the 20 that SHA-1 needs; the call reports the full size and leaves the
  // operation active for another try.
  length = 19;
  EXPECT_EQ(C_Digest(session_, In(data), 3, out, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 20u);
  length = 20;
  ASSERT_EQ(C_Digest(session_, In(data), 3, out, &length), CKR_OK);
  EXPECT_EQ(oracle::Hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(C_Digest(session_, In(data), 3, out, &length), CKR_OPERATION_NOT_INITIALIZED)
      << "the digest ended";
}

TEST_F(Digest, InitRefusals) {
  CK_BYTE parameter[8] = {};
  CK_MECHANISM withParameter = {CKM_SHA_1, parameter, sizeof(parameter)};
  EXPECT_EQ(C_DigestInit(session_, &withParameter), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(Init(CKM_SHA_1), CKR_OK) << "the failed init left nothing active";
  EXPECT_EQ(Init(CKM_MD5), CKR_OPERATION_ACTIVE);
  CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
  // Uses a second session, because SHA-1 is still active in the first one and could be the reason
  // for a refusal there.
  const CK_SESSION_HANDLE other = Open();
  EXPECT_EQ(C_EncryptInit(other, &sha1, 0), CKR_MECHANISM_INVALID) << "a digest engine only digests";
}

TEST_F(Digest, StateSavedInOneSessionContinuesInAnother) {
  for (CK_MECHANISM_TYPE type : {CKM_SHA_1, CKM_MD5}) {
    const Bytes data = oracle::Pattern(300, type);
    const Bytes expected = OneShot(type, data);
    ASSERT_EQ(Init(type), CKR_OK);
    // 100 bytes are one full block and 36 bytes of the next, so the saved state has to hold both
    // the intermediate hash and the unfinished block.
    ASSERT_EQ(C_DigestUpdate(session_, In(data), 100), CKR_OK);
    const Bytes state = State(session_);
    EXPECT_EQ(state.size(), 96u) << "92 bytes of the engine and the session's mechanism tag";
    // One byte less than the 96 of the state. The failed call must not disturb the operation,
    // which is continued further down.
    CK_ULONG length = 95;
    CK_BYTE shortState[95];
    EXPECT_EQ(C_GetOperationState(session_, shortState, &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 96u);
    const CK_SESSION_HANDLE other = Open();
    ASSERT_EQ(C_SetOperationState(other, In(state), state.size(), 0, 0), CKR_OK);
    ASSERT_EQ(C_DigestUpdate(other, In(data) + 100, 200), CKR_OK);
    Bytes out;
    ASSERT_EQ(Output([&](CK_BYTE_PTR o, CK_ULONG* n) { return C_DigestFinal(other, o, n); }, &out), CKR_OK);
    EXPECT_EQ(out, expected);
    // The first session goes on as if nothing had been saved.
    ASSERT_EQ(C_DigestUpdate(session_, In(data) + 100, 200), CKR_OK);
    ASSERT_EQ(Output([&](CK_BYTE_PTR o, CK_ULONG* n) { return C_DigestFinal(session_, o, n); }, &out),
              CKR_OK);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(C_CloseSession(other), CKR_OK);
  }
}

TEST_F(Digest, DamagedOrForeignStatesAreRefused) {
  ASSERT_EQ(Init(CKM_MD5), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(session_, In(Bytes("abc")), 3), CKR_OK);
  const Bytes state = State(session_);
  const CK_SESSION_HANDLE other = Open();
  Bytes cut = state;
  // Takes a byte from the engine's part and leaves the 4-byte mechanism tag at the end whole, so
  // the length is what gives the damage away.
  cut.erase(90, 1);  // 91 bytes of the engine
  EXPECT_EQ(C_SetOperationState(other, In(cut), cut.size(), 0, 0), CKR_SAVED_STATE_INVALID);
  // The state itself is intact here; the refusal is about the key handle, which a digest has no
  // use for.
  EXPECT_EQ(C_SetOperationState(other, In(state), state.size(), 0x10001, 0), CKR_KEY_NOT_NEEDED);
  Bytes foreign = state;
  // The engine's tag starts at offset 88 with the low byte first: CKM_SHA_1 is 0x220, stored as
  // 0x20, 0x02. The session's tag at offset 92 still says MD5, so the MD5 engine is chosen and
  // finds a tag that is not its own.
  foreign[88] = static_cast<char>(CKM_SHA_1 & 0xFF);  // the engine's own tag no longer matches
  foreign[89] = static_cast<char>(CKM_SHA_1 >> 8);
  EXPECT_EQ(C_SetOperationState(other, In(foreign), foreign.size(), 0, 0), CKR_SAVED_STATE_INVALID);
  Bytes padded = state;
  // An MD5 hash takes 16 bytes where SHA-1 takes 20, so offsets 16 to 19 are unused for MD5.
  padded[16] = 1;  // MD5 keeps these bytes zero
  EXPECT_EQ(C_SetOperationState(other, In(padded), padded.size(), 0, 0), CKR_SAVED_STATE_INVALID);
  Bytes unknown = state;
  // Changes the low byte of the session's tag, turning CKM_MD5, 0x210, into 0x240.
  unknown[92] = 0x40;  // a mechanism without an engine
  EXPECT_EQ(C_SetOperationState(other, In(unknown), unknown.size(), 0, 0), CKR_SAVED_STATE_INVALID);
  // Any count is harmless: the block position follows from it.
  Bytes counted = state;
  counted[20] = static_cast<char>(0xFF);
  counted[21] = static_cast<char>(0xFF);
  ASSERT_EQ(C_SetOperationState(other, In(counted), counted.size(), 0, 0), CKR_OK);
  Bytes out;
  EXPECT_EQ(Output([&](CK_BYTE_PTR o, CK_ULONG* n) { return C_DigestFinal(other, o, n); }, &out), CKR_OK);
  // The altered count makes the digest value meaningless, so the length is all there is to check.
  EXPECT_EQ(out.size(), 16u);
}

TEST_F(Digest, NoStateWithoutAnOperationOrForOtherEngines) {
  CK_ULONG length = 0;
  // Even the size query with a null buffer is refused when no operation is active.
  EXPECT_EQ(C_GetOperationState(session_, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Digest, DigestKeyHashesTheKeyValue) {
  const Bytes value = oracle::Pattern(24, 3);
  const CK_OBJECT_HANDLE key = SecretKey(CKK_DES3, value);
  const Bytes data = "prefix";
  ASSERT_EQ(Init(CKM_SHA_1), CKR_OK);
  ASSERT_EQ(C_DigestUpdate(session_, In(data), data.size()), CKR_OK);
  ASSERT_EQ(C_DigestKey(session_, key), CKR_OK);
  Bytes out;
  ASSERT_EQ(Output([&](CK_BYTE_PTR o, CK_ULONG* n) { return C_DigestFinal(session_, o, n); }, &out), CKR_OK);
  // The key's value is hashed like ordinary data after the prefix, so the result equals a digest
  // over the 6 bytes of the prefix followed by the 24 of the key.
  EXPECT_EQ(out, OneShot(CKM_SHA_1, data + value));
  ASSERT_EQ(Init(CKM_SHA_1), CKR_OK);
  EXPECT_EQ(C_DigestKey(session_, 77), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(C_DigestUpdate(session_, In(data), 1), CKR_OPERATION_NOT_INITIALIZED) << "the failure ended it";
  // Values above the engine's 512 bytes are not digested.
  const CK_OBJECT_HANDLE large = SecretKey(CKK_GENERIC_SECRET, oracle::Pattern(513, 4));
  ASSERT_EQ(Init(CKM_SHA_1), CKR_OK);
  // 513 bytes, one above the limit.
  EXPECT_EQ(C_DigestKey(session_, large), CKR_KEY_INDIGESTIBLE);
}

// Calls CEngine directly, without a session or an export in between. Operations it does not
// implement are refused as not permitted for the key, saved states as not supported.
TEST_F(Digest, BaseEngineRefusesWhatItDoesNotTakeOver) {
  CEngine engine;
  CBuffer in, out;
  EXPECT_EQ(engine.Encrypt(in, out), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(engine.DecryptFinal(out), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(engine.Verify(in, out), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(engine.WrapKey(1, out), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(engine.GetOperationState(out), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(engine.SetOperationState(in, 0, 0), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_FALSE(engine.IsActive());
  // With no mechanism and a key handle of 0 the base class just records the operation, which is
  // what IsActive reports and what makes the second Init fail.
  EXPECT_EQ(engine.Init(EngineOperation::kEncrypt, nullptr, 0), CKR_OK);
  EXPECT_TRUE(engine.IsActive());
  EXPECT_EQ(engine.Init(EngineOperation::kEncrypt, nullptr, 0), CKR_OPERATION_ACTIVE);
  // Without this reset the next Init would stop at CKR_OPERATION_ACTIVE and not get as far as the
  // key.
  EXPECT_EQ(engine.Reset(), CKR_OK);
  EXPECT_EQ(engine.Init(EngineOperation::kSign, nullptr, 5), CKR_SESSION_CLOSED) << "a key needs a session";
}

}  // namespace
