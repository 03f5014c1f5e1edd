// The software RSA engines through the exports, with openssl as the peer:
// signatures it verifies, its encryptions decrypted, forged PKCS #1 blocks
// refused, key sizes and key checks, wrap and unwrap, and generated pairs.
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

// These are not const because CK_ATTRIBUTE holds a plain void pointer to its value. The templates
// below point at them, so no test may change them.
CK_OBJECT_CLASS kPrivateClass = CKO_PRIVATE_KEY;
CK_OBJECT_CLASS kPublicClass = CKO_PUBLIC_KEY;
CK_OBJECT_CLASS kSecretClass = CKO_SECRET_KEY;
CK_KEY_TYPE kRsa = CKK_RSA;
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

// Indexed with the RSA value index, so the order has to follow that enumeration.
const char* const kTypeNames[] = {"n", "e", "d", "p", "q", "dp", "dq", "qinv"};

// The tests share the one session_ of the base fixture, and a session refuses a second init while
// an operation runs. Each step therefore has to end its operation before the next begins, and
// several tests rely on a failed call doing just that.
class Rsa : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The engine and openssl work from the same PEM file: its values become the token objects, and
    // the file itself goes to the openssl commands.
    pem_ = rsatest::FixturePath("key1024.pem");
    ASSERT_TRUE(rsatest::LoadKey(pem_, &key_));
    for (unsigned i = 0; i < kRsaValueCount; ++i)
      values_.push_back(key_.Value(static_cast<RsaKeyValueIndex>(i)));
    publicPem_ = tree_.Path("public.pem");
    // openssl derives the public half, so the peer's public key does not depend on the values read
    // by LoadKey.
    testsupport::WriteFile(publicPem_, oracle::Run({"openssl", "pkey", "-in", pem_, "-pubout"}));
    privateKey_ = PrivateKey(values_);
    publicKey_ = PublicKey(values_[kRsaModulus]);
  }
  // v must hold kRsaValueCount values in index order. The attributes in extra go after them, which
  // lets a test restrict the key, for example with CKA_SIGN set to false.
  CK_OBJECT_HANDLE PrivateKey(const std::vector<Bytes>& v, std::vector<CK_ATTRIBUTE> extra = {}) {
    std::vector<CK_ATTRIBUTE> a = {{CKA_CLASS, &kPrivateClass, sizeof(kPrivateClass)},
                                   {CKA_KEY_TYPE, &kRsa, sizeof(kRsa)}};
    for (unsigned i = 0; i < kRsaValueCount; ++i) a.push_back({key_.record.type[i], In(v[i]), v[i].size()});
    for (const CK_ATTRIBUTE& e : extra) a.push_back(e);
    return Create(a);
  }
  // The exponent comes from the fixture key and the modulus from the caller, so a test can pass
  // one with a leading zero or one cut to another size.
  CK_OBJECT_HANDLE PublicKey(const Bytes& modulus) {
    return Create(
        {{CKA_CLASS, &kPublicClass, sizeof(kPublicClass)},
         {CKA_KEY_TYPE, &kRsa, sizeof(kRsa)},
         {CKA_MODULUS, In(modulus), modulus.size()},
         {CKA_PUBLIC_EXPONENT, In(values_[kRsaPublicExponent]), values_[kRsaPublicExponent].size()}});
  }
  CK_RV Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, Bytes* out) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    CK_RV rv = C_SignInit(session_, &mechanism, key);
    // An init error is returned at once, so the caller can tell it from an error of the signing
    // itself.
    if (rv != CKR_OK) return rv;
    return Output([&](CK_BYTE_PTR o, CK_ULONG* n) { return C_Sign(session_, In(data), data.size(), o, n); },
                  out);
  }
  // A refused signature ends the operation as a good one does, which is why the tests can call
  // this in a loop.
  CK_RV Verify(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& signature) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    CK_RV rv = C_VerifyInit(session_, &mechanism, key);
    if (rv != CKR_OK) return rv;
    return C_Verify(session_, In(data), data.size(), In(signature), signature.size());
  }
  // Uses the fixture's private key; the failure cases below count on a failed call leaving no
  // operation behind.
  CK_RV Decrypt(CK_MECHANISM_TYPE type, const Bytes& data, Bytes* out) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    CK_RV rv = C_DecryptInit(session_, &mechanism, privateKey_);
    if (rv != CKR_OK) return rv;
    return Output(
        [&](CK_BYTE_PTR o, CK_ULONG* n) { return C_Decrypt(session_, In(data), data.size(), o, n); }, out);
  }
  // The raw public operation on a block, by openssl.
  Bytes RawPublic(const Bytes& block) {
    // Without padding this is the block raised to the public exponent. It opens a signature to
    // show the block inside, and it also turns a hand-made block into a ciphertext. The block must
    // be 128 bytes long and, as a number, below the modulus.
    return oracle::Run({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", publicPem_, "-pkeyopt",
                        "rsa_padding_mode:none"},
                       block);
  }
  // A block signed with the private key as it stands, by openssl.
  Bytes RawPrivate(const Bytes& block) {
    // An unpadded decryption is the block raised to the private exponent, in other words a
    // signature over whatever block the test has built. The forged blocks get a mathematically
    // correct signature this way.
    return oracle::Run(
        {"openssl", "pkeyutl", "-decrypt", "-inkey", pem_, "-pkeyopt", "rsa_padding_mode:none"}, block);
  }

  rsatest::Key key_;
  std::vector<Bytes> values_;
  std::string pem_, publicPem_;
  CK_OBJECT_HANDLE privateKey_ = 0, publicKey_ = 0;
};

// One direction is judged by openssl, so a mistake shared by the engine's own signing and
// verifying would still show.
TEST_F(Rsa, SignaturesVerifyWithOpenssl) {
  const Bytes data = oracle::Pattern(36, 1);
  Bytes signature;
  ASSERT_EQ(Sign(CKM_RSA_PKCS, privateKey_, data, &signature), CKR_OK);
  ASSERT_EQ(signature.size(), 128u);
  const std::string sigPath = tree_.Path("sig");
  testsupport::WriteFile(sigPath, signature);
  // No digest is named, so openssl compares its input as it stands with the 36 bytes recovered
  // from the signature. The test reads the text <failed> as a command that did not succeed.
  EXPECT_NE(oracle::Run(
                {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", publicPem_, "-sigfile", sigPath}, data),
            "<failed>");
  const Bytes message = oracle::Pattern(1000, 2);
  // 1000 bytes are far over the 117 that plain PKCS #1 can take; this mechanism hashes first and
  // signs the short DigestInfo.
  ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, privateKey_, message, &signature), CKR_OK);
  testsupport::WriteFile(sigPath, signature);
  EXPECT_NE(oracle::Run({"openssl", "dgst", "-sha1", "-verify", publicPem_, "-signature", sigPath}, message),
            "<failed>");
  EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, publicKey_, message, signature), CKR_OK);
  Bytes changed = message;
  // A single flipped bit in the middle changes the hash, and the old signature must no longer fit.
  changed[500] ^= 1;
  EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, publicKey_, changed, signature), CKR_SIGNATURE_INVALID);
  // The hash-and-sign signature is the PKCS #1 signature of the 35-byte
  // DigestInfo, and MD5 signs as openssl does.
  Bytes info = oracle::Unhex("3021300906052b0e03021a05000414") +
               oracle::Run({"openssl", "dgst", "-sha1", "-binary"}, message);
  Bytes direct;
  ASSERT_EQ(Sign(CKM_RSA_PKCS, privateKey_, info, &direct), CKR_OK);
  // Signature padding is a run of 0xff without random bytes, so the same DigestInfo gives the same
  // signature and the two can be compared directly.
  EXPECT_EQ(direct, signature);
  ASSERT_EQ(Sign(CKM_MD5_RSA_PKCS, privateKey_, message, &signature), CKR_OK);
  testsupport::WriteFile(sigPath, signature);
  EXPECT_NE(oracle::Run({"openssl", "dgst", "-md5", "-verify", publicPem_, "-signature", sigPath}, message),
            "<failed>");
}

// Raw RSA treats the data as a number, so the padding rules do not apply and leading zeros make no
// difference. Recovery then returns the signed data from a PKCS #1 signature.
TEST_F(Rsa, RawSignatureAndRecovery) {
  const Bytes data = oracle::Pattern(20, 3);
  Bytes signature;
  ASSERT_EQ(Sign(CKM_RSA_X_509, privateKey_, data, &signature), CKR_OK);
  // 20 bytes of data in a 128-byte block leave 108 zeros in front.
  EXPECT_EQ(RawPublic(signature), Bytes(108, '\0') + data) << "zeros in front up to the modulus length";
  EXPECT_EQ(Verify(CKM_RSA_X_509, publicKey_, data, signature), CKR_OK);
  // 22 bytes now, but the same number as the 20 that were signed.
  EXPECT_EQ(Verify(CKM_RSA_X_509, publicKey_, Bytes(2, '\0') + data, signature), CKR_OK) << "leading zeros";
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_SignRecoverInit(session_, &pkcs, privateKey_), CKR_OK);
  Bytes recovered;
  ASSERT_EQ(
      Output([&](CK_BYTE_PTR o, CK_ULONG* n) { return C_SignRecover(session_, In(data), data.size(), o, n); },
             &signature),
      CKR_OK);
  ASSERT_EQ(C_VerifyRecoverInit(session_, &pkcs, publicKey_), CKR_OK);
  ASSERT_EQ(
      Output([&](CK_BYTE_PTR o,
                 CK_ULONG* n) { return C_VerifyRecover(session_, In(signature), signature.size(), o, n); },
             &recovered),
      CKR_OK);
  // Recovery strips the padding and returns just the 20 bytes that were signed.
  EXPECT_EQ(recovered, data);
  CK_MECHANISM sha1 = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  // A hash-and-sign signature holds the hash and not the message, so there is no data to recover
  // and the init refuses the mechanism.
  EXPECT_EQ(C_SignRecoverInit(session_, &sha1, privateKey_), CKR_MECHANISM_INVALID);
}

TEST_F(Rsa, OpensslEncryptionsDecrypt) {
  // 117 bytes is the most a 1024-bit key takes: 128 less 3 fixed bytes and at least 8 of padding.
  const Bytes plain = oracle::Pattern(117, 4);
  const Bytes encrypted =
      oracle::Run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", publicPem_}, plain);
  ASSERT_EQ(encrypted.size(), 128u);
  Bytes out;
  ASSERT_EQ(Decrypt(CKM_RSA_PKCS, encrypted, &out), CKR_OK);
  EXPECT_EQ(out, plain);
  // A short buffer: the plaintext length, the operation kept for the retry.
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_DecryptInit(session_, &pkcs, privateKey_), CKR_OK);
  CK_BYTE buffer[128];
  // 100 is less than the 117 bytes of plaintext but more than nothing, so this is a short buffer
  // and not a size query.
  CK_ULONG length = 100;
  EXPECT_EQ(C_Decrypt(session_, In(encrypted), encrypted.size(), buffer, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 117u);
  // The failed call left 117 in length, and the retry passes it on as the room available.
  ASSERT_EQ(C_Decrypt(session_, In(encrypted), encrypted.size(), buffer, &length), CKR_OK);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(buffer), length), plain);
  // The leading zero keeps the number below the modulus, as raw RSA requires, while the block
  // still has its 128 bytes.
  const Bytes raw = RawPublic(Bytes(1, '\0') + oracle::Pattern(127, 5));
  ASSERT_EQ(Decrypt(CKM_RSA_X_509, raw, &out), CKR_OK);
  // The zero in front must come back too: a raw decryption returns the full modulus length.
  EXPECT_EQ(out, Bytes(1, '\0') + oracle::Pattern(127, 5));
  // Our encryption decrypts in openssl.
  ASSERT_EQ(C_EncryptInit(session_, &pkcs, publicKey_), CKR_OK);
  ASSERT_EQ(
      Output([&](CK_BYTE_PTR o, CK_ULONG* n) { return C_Encrypt(session_, In(plain), plain.size(), o, n); },
             &out),
      CKR_OK);
  // Encryption padding is random, so the ciphertext cannot be compared with a known one; openssl
  // decrypts it instead.
  EXPECT_EQ(oracle::Run({"openssl", "pkeyutl", "-decrypt", "-inkey", pem_}, out), plain);
  ASSERT_EQ(C_EncryptInit(session_, &pkcs, publicKey_), CKR_OK);
  EXPECT_EQ(Output([&](CK_BYTE_PTR o,
                       CK_ULONG* n) { return C_Encrypt(session_, In(plain + "x"), plain.size() + 1, o, n); },
                   &out),
            CKR_DATA_LEN_RANGE)
      << "118 bytes do not fit a 1024-bit key";
}

// Every malformed type 2 block answers the one error, and none of them
// leaves the operation or output behind.
TEST_F(Rsa, BadDecryptionBlocksGiveOneAnswer) {
  // Six bytes, which leaves 119 for the padding of the good block: 2 + 119 + 1 + 6 = 128.
  const Bytes message = "secret";
  struct Case {
    const char* name;
    Bytes block;
  };
  const Bytes good =
      Bytes("\x00\x02", 2) + Bytes(128 - 3 - message.size(), '\x33') + Bytes(1, '\0') + message;
  // Each block breaks one rule of the type 2 format and keeps the 128 bytes. The first byte is 0
  // or 1, so the number stays below the modulus and the refusal comes from the format. The
  // seven-byte case is one short of the minimum of 8, and a zero right after the type means no
  // padding at all.
  const Case cases[] = {
      {"block type 1", Bytes("\x00\x01", 2) + good.substr(2)},
      {"leading byte", Bytes("\x01\x02", 2) + good.substr(2)},
      {"no zero after the padding", Bytes("\x00\x02", 2) + Bytes(126, '\x33')},
      {"padding of seven bytes", Bytes("\x00\x02", 2) + Bytes(7, '\x33') + Bytes(1, '\0') + Bytes(118, 'm')},
      {"zero right after the type", Bytes("\x00\x02\x00", 3) + Bytes(125, 'm')},
  };
  Bytes out;
  // The well-formed block goes first: it shows that blocks built this way decrypt, so the refusals
  // below come from what was changed.
  ASSERT_EQ(Decrypt(CKM_RSA_PKCS, RawPublic(good), &out), CKR_OK);
  EXPECT_EQ(out, message);
  for (const Case& c : cases) {
    ASSERT_EQ(c.block.size(), 128u) << c.name;
    EXPECT_EQ(Decrypt(CKM_RSA_PKCS, RawPublic(c.block), &out), CKR_ENCRYPTED_DATA_INVALID) << c.name;
    // No operation is active here, yet the null length pointer is what gets reported: the
    // arguments are checked first.
    EXPECT_EQ(C_Decrypt(session_, In(c.block), 128, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    CK_ULONG length = 0;
    // With a length pointer in place the same call reaches the missing operation.
    EXPECT_EQ(C_Decrypt(session_, In(c.block), 128, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED)
        << c.name << ": the failure ended the operation";
  }
  // 127 bytes do not match the modulus length, which has its own error code and says nothing about
  // the padding.
  EXPECT_EQ(Decrypt(CKM_RSA_PKCS, good.substr(1), &out), CKR_ENCRYPTED_DATA_LEN_RANGE);
}

// The blocks are signed with the real private key, so the arithmetic of the signature is right and
// the verifier has to refuse them for their structure. A verifier that parsed loosely would accept
// some of them.
TEST_F(Rsa, VerifyRefusesForgedSignatures) {
  const Bytes data = oracle::Pattern(500, 6);
  const Bytes hash = oracle::Run({"openssl", "dgst", "-sha1", "-binary"}, data);
  const Bytes prefix = oracle::Unhex("3021300906052b0e03021a05000414");
  // Builds 00 01, ffCount bytes of 0xff, a zero and the payload. The total is 3 + ffCount + the
  // payload size, and callers choose the count so that it comes to 128.
  auto pad = [](const Bytes& payload, size_t ffCount) {
    return Bytes("\x00\x01", 2) + Bytes(ffCount, '\xff') + Bytes(1, '\0') + payload;
  };
  const Bytes info = prefix + hash;
  // 15 bytes of prefix and 20 of hash make 35, so the padding is 128 - 3 - 35 = 90 bytes.
  const Bytes good = pad(info, 128 - 3 - info.size());
  Bytes signature = RawPrivate(good);
  // If this did not verify, the refusals below would prove nothing.
  ASSERT_EQ(Verify(CKM_SHA1_RSA_PKCS, publicKey_, data, signature), CKR_OK) << "the well-formed block";
  Bytes changedPadding = good;
  // The padding runs from index 2 to 91, so 20 lies well inside it.
  changedPadding[20] = '\xfe';
  Bytes changedType = good;
  changedType[1] = '\x02';
  Bytes wrongOid = good;
  // Index 102 lies in the DigestInfo, which starts at 93, and before the hash, which starts at
  // 108. The hash stays correct while the algorithm part changes.
  wrongOid[128 - 20 - 6] ^= 1;
  Bytes wrongLength = good;
  // Index 94 is the second byte of the DigestInfo, its outer length. It goes from 0x21, the 33
  // bytes that follow, to 0x22.
  wrongLength[128 - 35 + 1] = 0x22;
  struct Case {
    const char* name;
    Bytes block;
  };
  // The checks after the loop pick blocks 0, 1, 4 and 5 by index, so a new row belongs at the end.
  // The garbage cases shorten the padding to make room: with 8 bytes of 0xff, 128 - 3 - 8 - 35 =
  // 82 bytes follow the DigestInfo.
  const Case blocks[] = {
      {"a padding byte changed", changedPadding},
      {"block type 2", changedType},
      {"short padding and garbage after the DigestInfo",
       pad(info + Bytes(128 - 3 - 8 - info.size(), 'g'), 8)},
      {"long padding: the DigestInfo cut", pad(info.substr(0, 30), 128 - 3 - 30)},
      {"no zero after the padding", Bytes("\x00\x01", 2) + Bytes(126 - info.size(), '\xff') + info},
      {"padding of seven bytes", pad(info + Bytes(128 - 3 - 7 - info.size(), 'x'), 7)},
      {"a wrong digest algorithm", wrongOid},
      {"a DigestInfo length changed", wrongLength},
      {"trailing garbage after the hash", pad(info + "zz", 128 - 3 - info.size() - 2)},
      {"a DigestInfo without its NULL",
       pad(oracle::Unhex("301f300706052b0e03021a0414") + hash, 128 - 3 - 13 - hash.size())},
  };
  for (const Case& c : blocks) {
    // A block of another length would be refused for its size and miss the rule it is meant to
    // break.
    ASSERT_EQ(c.block.size(), 128u) << c.name;
    EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, publicKey_, data, RawPrivate(c.block)), CKR_SIGNATURE_INVALID)
        << c.name;
  }
  EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, publicKey_, data, signature.substr(1)), CKR_SIGNATURE_LEN_RANGE)
      << "one byte short";
  EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, publicKey_, data, signature + "x"), CKR_SIGNATURE_LEN_RANGE)
      << "one byte long";
  // A signature has to be a number below the modulus; the modulus itself is the first value that
  // is not.
  EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, publicKey_, data, values_[kRsaModulus]), CKR_SIGNATURE_INVALID)
      << "the modulus itself";
  EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, publicKey_, data, Bytes(128, '\xff')), CKR_SIGNATURE_INVALID)
      << "a value above the modulus";
  // The same through CKM_RSA_PKCS with the DigestInfo as data, and through
  // the recovery.
  EXPECT_EQ(Verify(CKM_RSA_PKCS, publicKey_, info, signature), CKR_OK);
  // Block 5 has seven padding bytes, one fewer than the minimum.
  EXPECT_EQ(Verify(CKM_RSA_PKCS, publicKey_, info, RawPrivate(blocks[5].block)), CKR_SIGNATURE_INVALID);
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  // Just the blocks whose padding is broken. Recovery does not look for a DigestInfo: a block with
  // a wrong algorithm, or with garbage after eight padding bytes, is correctly padded and its
  // content would be returned as data.
  for (const Case& c : {blocks[0], blocks[1], blocks[4], blocks[5]}) {
    ASSERT_EQ(C_VerifyRecoverInit(session_, &pkcs, publicKey_), CKR_OK);
    const Bytes forged = RawPrivate(c.block);
    CK_BYTE out[128];
    CK_ULONG length = sizeof(out);
    EXPECT_EQ(C_VerifyRecover(session_, In(forged), forged.size(), out, &length), CKR_SIGNATURE_INVALID)
        << c.name;
  }
}

// These calls share one session, so each refusal must also end its operation or the next init
// would find it active.
TEST_F(Rsa, SignRefusesDataItsPaddingCannotTake) {
  Bytes signature;
  // 118 + 11 = 129, one byte over the modulus length; 117 on the next line fits exactly.
  EXPECT_EQ(Sign(CKM_RSA_PKCS, privateKey_, Bytes(118, 'a'), &signature), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(Sign(CKM_RSA_PKCS, privateKey_, Bytes(117, 'a'), &signature), CKR_OK);
  EXPECT_EQ(Sign(CKM_RSA_X_509, privateKey_, Bytes(129, 'a'), &signature), CKR_DATA_LEN_RANGE);
  // 128 bytes is an allowed length, so the value is at fault: a block of 0xff bytes is not below a
  // 1024-bit modulus. Hence a different code from the 129-byte case.
  EXPECT_EQ(Sign(CKM_RSA_X_509, privateKey_, Bytes(128, '\xff'), &signature), CKR_DATA_INVALID)
      << "not below the modulus";
}

TEST_F(Rsa, KeySizesAndKeyChecks) {
  // A modulus with a leading zero byte counts without it.
  const CK_OBJECT_HANDLE padded = PublicKey(Bytes(1, '\0') + values_[kRsaModulus]);
  const Bytes data = "data";
  Bytes signature;
  ASSERT_EQ(Sign(CKM_RSA_PKCS, privateKey_, data, &signature), CKR_OK);
  EXPECT_EQ(Verify(CKM_RSA_PKCS, padded, data, signature), CKR_OK);
  // 64 bytes cut from the real modulus; the first byte then sets the bit length to either side of
  // the 512-bit minimum.
  Bytes small = values_[kRsaModulus].substr(0, 64);
  small[0] = 0x7F;  // 511 bits
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(C_VerifyInit(session_, &pkcs, PublicKey(small)), CKR_KEY_TYPE_INCONSISTENT);
  small[0] = static_cast<char>(0x80);  // 512 bits
  EXPECT_EQ(C_VerifyInit(session_, &pkcs, PublicKey(small)), CKR_OK);
  // The init above succeeded, so its operation is still open. The verification that follows is
  // there to end it and its result is ignored; 64 is the signature length of a 512-bit key.
  CK_ULONG length = 0;
  (void)C_Verify(session_, In(data), data.size(), In(signature), 64);
  // The key's usage and kind.
  const CK_OBJECT_HANDLE noSign = PrivateKey(values_, {{CKA_SIGN, &kFalse, 1}});
  EXPECT_EQ(C_SignInit(session_, &pkcs, noSign), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(C_SignInit(session_, &pkcs, publicKey_), CKR_KEY_TYPE_INCONSISTENT)
      << "a public key has no CKA_SIGN";
  // 99 stands for a handle that no object has.
  EXPECT_EQ(C_SignInit(session_, &pkcs, 99), CKR_KEY_HANDLE_INVALID);
  CK_BYTE parameter[4] = {};
  // This mechanism takes no parameter, so one of four bytes is refused and not ignored.
  CK_MECHANISM withParameter = {CKM_RSA_PKCS, parameter, sizeof(parameter)};
  EXPECT_EQ(C_SignInit(session_, &withParameter, privateKey_), CKR_MECHANISM_PARAM_INVALID);
  ASSERT_EQ(C_EncryptInit(session_, &pkcs, publicKey_), CKR_OK);
  // The second init is refused without disturbing the first: the size query below still finds its
  // operation.
  EXPECT_EQ(C_EncryptInit(session_, &pkcs, publicKey_), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(C_Encrypt(session_, In(data), data.size(), nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 128u) << "the size query keeps the operation";
  Bytes encrypted(128, '\0');
  // length still holds the 128 from the size query, which is exactly the room of the buffer.
  EXPECT_EQ(C_Encrypt(session_, In(data), data.size(), In(encrypted), &length), CKR_OK);
  // A private key missing values fails only when it is used.
  std::vector<CK_ATTRIBUTE> a = {{CKA_CLASS, &kPrivateClass, sizeof(kPrivateClass)},
                                 {CKA_KEY_TYPE, &kRsa, sizeof(kRsa)}};
  // Stops before the coefficient, so that one value is left out of the template.
  for (unsigned i = 0; i < kRsaCoefficient; ++i)
    a.push_back({key_.record.type[i], In(values_[i]), values_[i].size()});
  const CK_OBJECT_HANDLE incomplete = Create(a);
  ASSERT_EQ(C_SignInit(session_, &pkcs, incomplete), CKR_OK) << kTypeNames[kRsaCoefficient];
  // Creating the key and starting the operation both succeed, so the failure has to show here. The
  // test asks for an error but not for a particular code.
  EXPECT_NE(Output([&](CK_BYTE_PTR o, CK_ULONG* n) { return C_Sign(session_, In(data), data.size(), o, n); },
                   &signature),
            CKR_OK);
}

// Multi-part signing is not served: the call ends the operation it would
// continue, so the single-part call can start again; another kind stays.
TEST_F(Rsa, UnservedMultiPartCallsEndTheirOperation) {
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  CK_BYTE data[4] = {1, 2, 3, 4};
  CK_BYTE signature[128] = {};
  CK_ULONG length = sizeof(signature);
  struct Case {
    const char* name;
    // Chooses the init that matches the call, and with it the single-part call tried afterwards.
    bool sign;
    std::function<CK_RV()> call;
  };
  const Case cases[] = {
      {"C_SignUpdate", true, [&] { return C_SignUpdate(session_, data, sizeof(data)); }},
      {"C_SignFinal", true, [&] { return C_SignFinal(session_, signature, &length); }},
      {"C_VerifyUpdate", false, [&] { return C_VerifyUpdate(session_, data, sizeof(data)); }},
      {"C_VerifyFinal", false, [&] { return C_VerifyFinal(session_, signature, sizeof(signature)); }},
  };
  for (const Case& c : cases) {
    // Starts the kind of operation that the row's call would continue.
    auto init = [&] {
      return c.sign ? C_SignInit(session_, &pkcs, privateKey_) : C_VerifyInit(session_, &pkcs, publicKey_);
    };
    ASSERT_EQ(init(), CKR_OK) << c.name;
    EXPECT_EQ(c.call(), CKR_FUNCTION_NOT_SUPPORTED) << c.name;
    // The init doubles as the check: with the first operation still active it would answer
    // CKR_OPERATION_ACTIVE.
    EXPECT_EQ(init(), CKR_OK) << c.name << ": the operation ended";
    // The calls write through length, so it is set back to the full buffer before it is used
    // again.
    length = sizeof(signature);
    if (c.sign) {
      EXPECT_EQ(C_Sign(session_, data, sizeof(data), signature, &length), CKR_OK) << c.name;
    } else {
      // The buffer holds the ciphertext that the previous row's C_Encrypt wrote, so the signature
      // is refused. That ends the operation as well, which the next init needs.
      EXPECT_EQ(C_Verify(session_, data, sizeof(data), signature, sizeof(signature)), CKR_SIGNATURE_INVALID);
    }
    // An encryption is not the operation these calls continue.
    ASSERT_EQ(C_EncryptInit(session_, &pkcs, publicKey_), CKR_OK);
    EXPECT_EQ(c.call(), CKR_FUNCTION_NOT_SUPPORTED) << c.name;
    // Here the refused init is the good sign: the encryption survived the call.
    EXPECT_EQ(C_EncryptInit(session_, &pkcs, publicKey_), CKR_OPERATION_ACTIVE) << c.name;
    length = sizeof(signature);
    // Completes the encryption, both to show that it still works and to leave the session free for
    // the next row.
    EXPECT_EQ(C_Encrypt(session_, data, sizeof(data), signature, &length), CKR_OK) << c.name;
  }
  // 999 is no open session, yet the answer is the same, so the function is refused before the
  // session is looked at.
  EXPECT_EQ(C_SignUpdate(999, data, sizeof(data)), CKR_FUNCTION_NOT_SUPPORTED) << "no session";
}

// A call that continues another kind of operation than the active one is
// not initialised, and the active one goes on.
TEST_F(Rsa, CallsOfAnotherOperationAreNotInitialized) {
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
  CK_BYTE data[4] = {1, 2, 3, 4};
  CK_BYTE out[128] = {};
  CK_ULONG length = sizeof(out);
  struct Case {
    const char* name;
    std::function<CK_RV()> call;
  };
  // None of these continues an encryption. C_Decrypt is among them because the two directions
  // count as different operations.
  const Case others[] = {
      {"C_Digest", [&] { return C_Digest(session_, data, sizeof(data), out, &length); }},
      {"C_DigestUpdate", [&] { return C_DigestUpdate(session_, data, sizeof(data)); }},
      {"C_DigestKey", [&] { return C_DigestKey(session_, publicKey_); }},
      {"C_DigestFinal", [&] { return C_DigestFinal(session_, out, &length); }},
      {"C_Sign", [&] { return C_Sign(session_, data, sizeof(data), out, &length); }},
      {"C_Decrypt", [&] { return C_Decrypt(session_, out, sizeof(out), out, &length); }},
      {"C_Verify", [&] { return C_Verify(session_, data, sizeof(data), out, sizeof(out)); }},
  };
  ASSERT_EQ(C_EncryptInit(session_, &pkcs, publicKey_), CKR_OK);
  for (const Case& c : others) {
    // Set back before each call, so that the size of the buffer cannot be the reason for an error.
    length = sizeof(out);
    EXPECT_EQ(c.call(), CKR_OPERATION_NOT_INITIALIZED) << c.name << " during an encryption";
  }
  length = sizeof(out);
  // After seven refused calls the encryption still has its state and completes, which also frees
  // the session for the digest.
  EXPECT_EQ(C_Encrypt(session_, data, sizeof(data), out, &length), CKR_OK) << "the encryption went on";
  // The same rule the other way round, with a digest active and the RSA calls refused.
  ASSERT_EQ(C_DigestInit(session_, &sha1), CKR_OK);
  length = sizeof(out);
  EXPECT_EQ(C_Encrypt(session_, data, sizeof(data), out, &length), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_Sign(session_, data, sizeof(data), out, &length), CKR_OPERATION_NOT_INITIALIZED);
  length = sizeof(out);
  EXPECT_EQ(C_Digest(session_, data, sizeof(data), out, &length), CKR_OK) << "the digest went on";
  // The length of a SHA-1 hash, so the digest itself produced this output.
  EXPECT_EQ(length, 20u);
}

TEST_F(Rsa, WrapAndUnwrapSecretKeys) {
  const Bytes secretValue = oracle::Pattern(16, 7);
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  // No CKA_EXTRACTABLE is given, and the key can be wrapped below; the locked key further down
  // differs from it in that attribute.
  const CK_OBJECT_HANDLE secret = Create({{CKA_CLASS, &kSecretClass, sizeof(kSecretClass)},
                                          {CKA_KEY_TYPE, &generic, sizeof(generic)},
                                          {CKA_VALUE, In(secretValue), secretValue.size()}});
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  Bytes wrapped;
  ASSERT_EQ(
      Output([&](CK_BYTE_PTR o, CK_ULONG* n) { return C_WrapKey(session_, &pkcs, publicKey_, secret, o, n); },
             &wrapped),
      CKR_OK);
  ASSERT_EQ(wrapped.size(), 128u);
  // Wrapping with this mechanism is a PKCS #1 encryption of the key's value, so openssl gets the
  // 16 bytes back.
  EXPECT_EQ(oracle::Run({"openssl", "pkeyutl", "-decrypt", "-inkey", pem_}, wrapped), secretValue);
  // The key to be wrapped is an RSA private key here, which this mechanism does not take.
  EXPECT_EQ(Output([&](CK_BYTE_PTR o,
                       CK_ULONG* n) { return C_WrapKey(session_, &pkcs, publicKey_, privateKey_, o, n); },
                   &wrapped),
            CKR_KEY_NOT_WRAPPABLE);
  const CK_OBJECT_HANDLE locked = Create({{CKA_CLASS, &kSecretClass, sizeof(kSecretClass)},
                                          {CKA_KEY_TYPE, &generic, sizeof(generic)},
                                          {CKA_VALUE, In(secretValue), secretValue.size()},
                                          {CKA_EXTRACTABLE, &kFalse, 1}});
  EXPECT_EQ(
      Output([&](CK_BYTE_PTR o, CK_ULONG* n) { return C_WrapKey(session_, &pkcs, publicKey_, locked, o, n); },
             &wrapped),
      CKR_KEY_NOT_WRAPPABLE);
  // Unwrapping a 3DES key takes the last 24 bytes of what comes out.
  const Bytes des3 = oracle::Pattern(24, 8);
  // 4 bytes of "head" and 24 of key make 28. Taking the first 24 would give a wrong key, so the
  // comparison below shows which end was used.
  const Bytes sealed =
      oracle::Run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", publicPem_}, Bytes("head") + des3);
  CK_KEY_TYPE des3Type = CKK_DES3;
  // The template gives no length: the key type fixes it at 24 bytes.
  CK_ATTRIBUTE unwrapTemplate[] = {{CKA_CLASS, &kSecretClass, sizeof(kSecretClass)},
                                   {CKA_KEY_TYPE, &des3Type, sizeof(des3Type)}};
  CK_OBJECT_HANDLE unwrapped = 0;
  ASSERT_EQ(
      C_UnwrapKey(session_, &pkcs, privateKey_, In(sealed), sealed.size(), unwrapTemplate, 2, &unwrapped),
      CKR_OK);
  // More room than the 24 bytes expected, so a longer value would be read in full and fail the
  // comparison.
  CK_BYTE value[32];
  CK_ATTRIBUTE read = {CKA_VALUE, value, sizeof(value)};
  ASSERT_EQ(C_GetAttributeValue(session_, unwrapped, &read, 1), CKR_OK);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(value), read.ulValueLen), des3);
}

// The new pair has to work together and carry the attributes that generation sets by itself; after
// that come the templates it must refuse.
TEST_F(Rsa, GeneratedPairsSignAndVerify) {
  CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  // Big-endian 65537.
  CK_BYTE exponent[] = {1, 0, 1};
  CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof(bits)},
                                   {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)}};
  // Sensitive and not extractable from the start, which is what lets the token report the two
  // history flags checked below as true.
  CK_ATTRIBUTE privateTemplate[] = {{CKA_SENSITIVE, &kTrue, 1}, {CKA_EXTRACTABLE, &kFalse, 1}};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(
      C_GenerateKeyPair(session_, &generate, publicTemplate, 2, privateTemplate, 2, &publicKey, &privateKey),
      CKR_OK);
  const Bytes data = oracle::Pattern(77, 9);
  Bytes signature;
  ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, privateKey, data, &signature), CKR_OK);
  EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, publicKey, data, signature), CKR_OK);
  // They start as 0, so a CK_TRUE found later was written by the token.
  CK_BBOOL local = 0, alwaysSensitive = 0, neverExtractable = 0;
  CK_ATTRIBUTE flags[] = {{CKA_LOCAL, &local, 1},
                          {CKA_ALWAYS_SENSITIVE, &alwaysSensitive, 1},
                          {CKA_NEVER_EXTRACTABLE, &neverExtractable, 1}};
  ASSERT_EQ(C_GetAttributeValue(session_, privateKey, flags, 3), CKR_OK);
  EXPECT_EQ(local, CK_TRUE);
  EXPECT_EQ(alwaysSensitive, CK_TRUE);
  EXPECT_EQ(neverExtractable, CK_TRUE);
  CK_BYTE modulus[256];
  CK_ATTRIBUTE read = {CKA_MODULUS, modulus, sizeof(modulus)};
  ASSERT_EQ(C_GetAttributeValue(session_, publicKey, &read, 1), CKR_OK);
  // 1024 bits are 128 bytes; the buffer of 256 would also have shown a longer modulus.
  EXPECT_EQ(read.ulValueLen, 128u);
  // Template errors.
  CK_ULONG tooSmall = 511;
  // 511 bits is one below the smallest size accepted. The rest of the template is valid, so the
  // size is what gets refused.
  CK_ATTRIBUTE smallTemplate[] = {{CKA_MODULUS_BITS, &tooSmall, sizeof(tooSmall)},
                                  {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)}};
  EXPECT_EQ(
      C_GenerateKeyPair(session_, &generate, smallTemplate, 2, privateTemplate, 2, &publicKey, &privateKey),
      CKR_ATTRIBUTE_VALUE_INVALID);
  // The count of 1 passes just the modulus size and leaves out the public exponent.
  EXPECT_EQ(
      C_GenerateKeyPair(session_, &generate, publicTemplate, 1, privateTemplate, 2, &publicKey, &privateKey),
      CKR_TEMPLATE_INCOMPLETE);
  // The private template names the public key class, which contradicts the object it is meant to
  // describe.
  CK_ATTRIBUTE wrongClass[] = {{CKA_CLASS, &kPublicClass, sizeof(kPublicClass)}};
  EXPECT_EQ(C_GenerateKeyPair(session_, &generate, publicTemplate, 2, wrongClass, 1, &publicKey, &privateKey),
            CKR_TEMPLATE_INCONSISTENT);
}

}  // namespace
