// The secret-key engines through the exports: every mode of DES, triple
// DES, RC2 and RC4 equals openssl enc, one-shot and multi-part; RC2's
// effective key bits against RFC 2268; padding, parameters, wrapping and
// key generation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p11/engine_secret.h"
#include "tests/common/crypto_oracle.h"
#include "tests/common/rc2_vectors.h"
#include "tests/p11/engine_fixture.h"

namespace {

using enginetest::Bytes;
using enginetest::In;

// One row drives both sides of the comparison. The iv flag chooses the form of the mechanism
// parameter and adds -iv for openssl, and a false padding flag adds -nopad and drops lengths that
// do not fill blocks. Key lengths are in bytes.
struct Cipher {
  const char* name;
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE keyType;
  size_t keyLength;
  const char* openssl;  // enc cipher name
  bool iv;
  bool padding;
  // Read only for CKK_RC2 rows, where it travels in the mechanism parameter. The other rows carry
  // 0, which nothing looks at.
  CK_ULONG effectiveBits;  // RC2
};

// Some tests pick rows by index: 1 is DES CBC, 2 is DES CBC PAD and 5 is 3DES CBC PAD. Add new
// rows at the end, or those tests silently run another cipher.
const Cipher kCiphers[] = {
    {"DES ECB", CKM_DES_ECB, CKK_DES, 8, "-des-ecb", false, false, 0},
    {"DES CBC", CKM_DES_CBC, CKK_DES, 8, "-des-cbc", true, false, 0},
    {"DES CBC PAD", CKM_DES_CBC_PAD, CKK_DES, 8, "-des-cbc", true, true, 0},
    {"3DES ECB", CKM_DES3_ECB, CKK_DES3, 24, "-des-ede3", false, false, 0},
    {"3DES CBC", CKM_DES3_CBC, CKK_DES3, 24, "-des-ede3-cbc", true, false, 0},
    {"3DES CBC PAD", CKM_DES3_CBC_PAD, CKK_DES3, 24, "-des-ede3-cbc", true, true, 0},
    {"RC2 ECB 128", CKM_RC2_ECB, CKK_RC2, 16, "-rc2-ecb", false, false, 128},
    {"RC2 CBC 128", CKM_RC2_CBC, CKK_RC2, 16, "-rc2-cbc", true, false, 128},
    {"RC2 CBC PAD 128", CKM_RC2_CBC_PAD, CKK_RC2, 16, "-rc2-cbc", true, true, 128},
    {"RC2 CBC PAD 40", CKM_RC2_CBC_PAD, CKK_RC2, 5, "-rc2-40-cbc", true, true, 40},
    {"RC2 CBC 64", CKM_RC2_CBC, CKK_RC2, 8, "-rc2-64-cbc", true, false, 64},
    {"RC4 128", CKM_RC4, CKK_RC4, 16, "-rc4", false, false, 0},
    {"RC4 40", CKM_RC4, CKK_RC4, 5, "-rc4-40", false, false, 0},
};

// The mechanisms built here point into the fixture's own members, so a second call of Mechanism
// for the same kind of parameter overwrites what the first one points at. Build one, pass it to
// its Init call, then build the next.
class Secret : public enginetest::EngineTest {
 protected:
  // The mechanism with its parameter kept alive in the fixture.
  CK_MECHANISM Mechanism(const Cipher& c, const Bytes& iv) {
    // This case must come before the plain RC2 one: a CBC row also has key type CKK_RC2 and would
    // otherwise get the bare bit count, without its IV.
    if (c.keyType == CKK_RC2 && c.iv) {
      rc2Cbc_.ulEffectiveBits = c.effectiveBits;
      // Eight bytes are copied whatever the size of iv, so a caller with a CBC row must pass at
      // least eight.
      std::memcpy(rc2Cbc_.iv, iv.data(), 8);
      return {c.mechanism, &rc2Cbc_, sizeof(rc2Cbc_)};
    }
    // Only RC2 without an IV gets here, and its parameter is the effective bit count alone.
    if (c.keyType == CKK_RC2) {
      rc2_ = c.effectiveBits;
      return {c.mechanism, &rc2_, sizeof(rc2_)};
    }
    if (c.iv) {
      // The copy makes the mechanism point at the member and not at the caller's argument, so it
      // stays valid after this method returns.
      iv_ = iv;
      return {c.mechanism, In(iv_), 8};
    }
    // DES and triple DES in ECB mode and RC4 take no parameter. MechanismParameters below expects
    // a refusal when DES ECB or RC4 is given one.
    return {c.mechanism, nullptr, 0};
  }
  // Returns the Init code if that fails, and otherwise the code of the single data call. A test
  // that expects a length or padding error therefore sees it through the same return value.
  CK_RV OneShot(bool encrypt, const Cipher& c, CK_OBJECT_HANDLE key, const Bytes& iv, const Bytes& in,
                Bytes* out) {
    CK_MECHANISM m = Mechanism(c, iv);
    CK_RV rv = encrypt ? C_EncryptInit(session_, &m, key) : C_DecryptInit(session_, &m, key);
    if (rv != CKR_OK) return rv;
    return Output(
        [&](CK_BYTE_PTR o, CK_ULONG* n) {
          return encrypt ? C_Encrypt(session_, In(in), in.size(), o, n)
                         : C_Decrypt(session_, In(in), in.size(), o, n);
        },
        out);
  }
  // Runs Init, one Update for each chunk and then Final, and joins the outputs in call order. The
  // result must equal that of OneShot for the same input, however the chunks fall.
  CK_RV MultiPart(bool encrypt, const Cipher& c, CK_OBJECT_HANDLE key, const Bytes& iv, const Bytes& in,
                  const std::vector<size_t>& chunks, Bytes* out) {
    CK_MECHANISM m = Mechanism(c, iv);
    CK_RV rv = encrypt ? C_EncryptInit(session_, &m, key) : C_DecryptInit(session_, &m, key);
    if (rv != CKR_OK) return rv;
    // Cleared only once Init has succeeded, so after a refused Init the caller's buffer still has
    // its earlier content.
    out->clear();
    // The callback returns nothing, so it cannot stop the walk. After a failed Update the
    // remaining chunks skip the call and append an empty part, and rv keeps the first error.
    oracle::ForEachChunk(in.size(), chunks, [&](size_t at, size_t n) {
      Bytes part;
      const Bytes piece = in.substr(at, n);
      if (rv == CKR_OK)
        rv = Output(
            [&](CK_BYTE_PTR o, CK_ULONG* len) {
              return encrypt ? C_EncryptUpdate(session_, In(piece), n, o, len)
                             : C_DecryptUpdate(session_, In(piece), n, o, len);
            },
            &part);
      *out += part;
    });
    if (rv != CKR_OK) return rv;
    // The final call can have output of its own. Sixteen bytes under DES CBC PAD become 24, and
    // the padding can be made only when no more data will come.
    Bytes last;
    rv = Output(
        [&](CK_BYTE_PTR o, CK_ULONG* len) {
          return encrypt ? C_EncryptFinal(session_, o, len) : C_DecryptFinal(session_, o, len);
        },
        &last);
    *out += last;
    return rv;
  }
  CK_OBJECT_HANDLE Key(const Cipher& c, const Bytes& value) { return SecretKey(c.keyType, value); }

  // Backing store for the mechanism parameters. It belongs to the fixture because Init receives a
  // pointer to it after Mechanism has returned.
  CK_RC2_CBC_PARAMS rc2Cbc_{};
  CK_RC2_PARAMS rc2_ = 0;
  Bytes iv_;
};

// The outputs of openssl are the reference in both directions, so an error that the engine made
// alike in encryption and decryption could not cancel itself out.
TEST_F(Secret, EveryModeEqualsOpensslEncOneShotAndMultiPart) {
  for (const Cipher& c : kCiphers) {
    // The second argument keeps rows of the same mechanism apart: the two RC4 rows add 16 and 5 to
    // the same mechanism number.
    const Bytes value = oracle::Pattern(c.keyLength, c.mechanism + c.keyLength);
    // DES, triple DES and RC2 all have blocks of eight bytes, so one IV length fits every row that
    // needs one.
    const Bytes iv = oracle::Pattern(8, 99);
    const CK_OBJECT_HANDLE key = Key(c, value);
    // The lengths lie on and around block edges: nothing at all, 7, 8 and 9 about the first block,
    // 23 one short of three blocks, and 100, which is twelve blocks and four bytes.
    for (size_t length : {0, 1, 7, 8, 9, 16, 23, 64, 100}) {
      // Without padding a block mode takes whole blocks only, which leaves 0, 8, 16 and 64. RC4 is
      // a stream cipher and runs through all nine lengths.
      if (!c.padding && c.keyType != CKK_RC4 && length % 8 != 0) continue;
      const Bytes plain = oracle::Pattern(length, length + 1);
      // With -K openssl takes the key bytes as given and derives nothing from a password.
      std::vector<std::string> args = {"openssl", "enc", c.openssl, "-K", oracle::Hex(value)};
      for (const std::string& a : oracle::LegacyProviders()) args.push_back(a);
      if (c.iv) {
        args.push_back("-iv");
        args.push_back(oracle::Hex(iv));
      }
      // By default openssl enc pads block ciphers, which would add a block to the reference that
      // the unpadded mechanisms do not produce.
      if (!c.padding) args.push_back("-nopad");
      const Bytes expected = oracle::Run(args, plain);
      // A run that failed is told apart by this text. Stopping here keeps an openssl problem from
      // looking like a wrong cipher result.
      ASSERT_NE(expected, "<failed>") << c.name;
      Bytes out;
      ASSERT_EQ(OneShot(true, c, key, iv, plain, &out), CKR_OK) << c.name << " " << length;
      EXPECT_EQ(oracle::Hex(out), oracle::Hex(expected)) << c.name << " " << length;
      // These chunks end at 3, 11, 12 and 25, never on a multiple of eight, so the engine has to
      // carry a partial block from one call to the next.
      ASSERT_EQ(MultiPart(true, c, key, iv, plain, {3, 8, 1, 13}, &out), CKR_OK) << c.name << " " << length;
      EXPECT_EQ(oracle::Hex(out), oracle::Hex(expected)) << c.name << " multi-part " << length;
      ASSERT_EQ(OneShot(false, c, key, iv, expected, &out), CKR_OK) << c.name << " " << length;
      EXPECT_EQ(out, plain) << c.name << " decrypt " << length;
      // Chunks of eight hand over exact blocks, the case where padded decryption must hold one
      // back. The ends 5, 16 and 18 fall first inside a block, then on an edge, then inside again.
      for (const std::vector<size_t>& chunks : {std::vector<size_t>{8}, std::vector<size_t>{5, 11, 2}}) {
        ASSERT_EQ(MultiPart(false, c, key, iv, expected, chunks, &out), CKR_OK) << c.name << " " << length;
        EXPECT_EQ(out, plain) << c.name << " multi-part decrypt " << length;
      }
    }
  }
}

TEST_F(Secret, Rc2EffectiveKeyBitsOfRfc2268) {
  for (const rc2test::Rc2Vector& v : rc2test::kRfc2268) {
    const Bytes key = oracle::Unhex(v.key);
    const Bytes plain = oracle::Unhex(v.plain);
    // Keys below 40 bits are no key objects; the engine takes them as bytes.
    CEngineRc2 engine(nullptr, CKM_RC2_ECB, kSecretEcb);
    // The engine takes the parameter as raw bytes with a size, in the same form in which a caller
    // of C_EncryptInit passes CK_RC2_PARAMS.
    CK_RC2_PARAMS bits = v.effectiveBits;
    ASSERT_EQ(
        engine.InitWithKey(EngineOperation::kEncrypt, reinterpret_cast<const unsigned char*>(key.data()),
                           key.size(), &bits, sizeof(bits)),
        CKR_OK);
    CBuffer in, out;
    ASSERT_EQ(in.Set(plain.data(), plain.size()), CKR_OK);
    // Room for one RC2 block, set before the call because the length of the buffer tells how much
    // may be written.
    ASSERT_EQ(out.SetLength(8), CKR_OK);
    ASSERT_EQ(engine.Encrypt(in, out), CKR_OK);
    EXPECT_EQ(oracle::Hex(out.GetData(), out.GetLength()), v.cipher) << v.key << " " << v.effectiveBits;
    // Five bytes are the 40 bits below which no key object can be made, so the shorter vectors end
    // with the direct engine check.
    if (key.size() < 5) continue;
    // The same through a key object and CKM_RC2_ECB with CK_RC2_PARAMS.
    const Cipher c = {"RC2", CKM_RC2_ECB, CKK_RC2, key.size(), "", false, false, v.effectiveBits};
    Bytes result;
    // The empty IV is never read, since the row has iv false and Mechanism takes the branch with
    // the bare bit count.
    ASSERT_EQ(OneShot(true, c, Key(c, key), "", plain, &result), CKR_OK);
    EXPECT_EQ(oracle::Hex(result), v.cipher) << v.key << " " << v.effectiveBits;
  }
}

// One DES key serves both rows. What the padded mode wrote is decrypted with plain CBC, which
// leaves the padding bytes in place where they can be compared.
TEST_F(Secret, PaddingBlocksAndLengths) {
  const Cipher& desPad = kCiphers[2];
  const Cipher& desCbc = kCiphers[1];
  const Bytes iv(8, '\x11');
  const CK_OBJECT_HANDLE key = Key(desPad, oracle::Pattern(8, 1));
  Bytes out;
  ASSERT_EQ(OneShot(true, desPad, key, iv, Bytes(13, 'a'), &out), CKR_OK);
  EXPECT_EQ(out.size(), 16u);
  // Data that already fills its blocks still gets padding, a whole block of it: 16 + 8 = 24.
  // Without that a reader could not tell padding from data.
  ASSERT_EQ(OneShot(true, desPad, key, iv, Bytes(16, 'a'), &out), CKR_OK);
  ASSERT_EQ(out.size(), 24u);
  Bytes raw;
  ASSERT_EQ(OneShot(false, desCbc, key, iv, out, &raw), CKR_OK);
  EXPECT_EQ(raw.substr(16), Bytes(8, '\x08')) << "a whole block of eight 08 bytes";
  ASSERT_EQ(OneShot(true, desCbc, key, iv, Bytes(16, 'a'), &out), CKR_OK);
  EXPECT_EQ(out.size(), 16u);
  // The same length of 15 gives a different code in each direction: the data is at fault when
  // encrypting, the encrypted data when decrypting.
  EXPECT_EQ(OneShot(true, desCbc, key, iv, Bytes(15, 'a'), &out), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(OneShot(false, desCbc, key, iv, Bytes(15, 'a'), &out), CKR_ENCRYPTED_DATA_LEN_RANGE);
  // Malformed padding, whichever byte is wrong.
  for (const Bytes& block : {Bytes(8, '\0'), Bytes(8, '\x09'), Bytes(7, 'x') + '\x00',
                             Bytes("xxxxx\x02\x03\x03", 8), Bytes("xxxx\x04\x04\x05\x04", 8)}) {
    // Plain CBC seals a last block of the test's choice. The five blocks have a count of 0, a
    // count of 9 that exceeds the block, a 0 after text, a count of 3 whose third byte from the
    // end is 02, and a count of 4 with an 05 among its bytes.
    Bytes sealed;
    ASSERT_EQ(OneShot(true, desCbc, key, iv, Bytes(8, 'p') + block, &sealed), CKR_OK);
    EXPECT_EQ(OneShot(false, desPad, key, iv, sealed, &out), CKR_ENCRYPTED_DATA_INVALID)
        << oracle::Hex(block);
  }
}

TEST_F(Secret, PaddedDecryptionHoldsTheLastBlockUntilTheFinalCall) {
  const Cipher& c = kCiphers[5];
  const Bytes iv = oracle::Pattern(8, 5);
  const CK_OBJECT_HANDLE key = Key(c, oracle::Pattern(24, 6));
  Bytes sealed;
  ASSERT_EQ(OneShot(true, c, key, iv, Bytes(8, 'q'), &sealed), CKR_OK);
  ASSERT_EQ(sealed.size(), 16u);
  CK_MECHANISM m = Mechanism(c, iv);
  ASSERT_EQ(C_DecryptInit(session_, &m, key), CKR_OK);
  CK_BYTE out[32];
  // After the first block the engine cannot know whether more follows, so it gives out nothing.
  // The second block proves the first was not the last: eight bytes come out and the second is now
  // held.
  for (int block = 0; block < 2; ++block) {
    // The length is read as the room and written as the result, so each call needs it set afresh.
    CK_ULONG length = sizeof(out);
    ASSERT_EQ(C_DecryptUpdate(session_, In(sealed) + 8 * block, 8, out, &length), CKR_OK);
    EXPECT_EQ(length, block == 0 ? 0u : 8u);
  }
  CK_ULONG length = sizeof(out);
  ASSERT_EQ(C_DecryptFinal(session_, out, &length), CKR_OK);
  EXPECT_EQ(length, 0u) << "the held block was all padding";
}

// Each Init in this test is refused, so no operation stays active and the one session serves all
// cases.
TEST_F(Secret, MechanismParameters) {
  const CK_OBJECT_HANDLE des = Key(kCiphers[1], oracle::Pattern(8, 1));
  // One byte short of a DES IV. The same array also stands in as the unwanted parameter for ECB
  // and RC4.
  CK_BYTE seven[7] = {};
  CK_MECHANISM shortIv = {CKM_DES_CBC, seven, sizeof(seven)};
  EXPECT_EQ(C_EncryptInit(session_, &shortIv, des), CKR_MECHANISM_PARAM_INVALID);
  CK_MECHANISM ecbWithIv = {CKM_DES_ECB, seven, sizeof(seven)};
  EXPECT_EQ(C_EncryptInit(session_, &ecbWithIv, des), CKR_MECHANISM_PARAM_INVALID);
  const CK_OBJECT_HANDLE rc4 = SecretKey(CKK_RC4, oracle::Pattern(16, 2));
  CK_MECHANISM rc4WithParameter = {CKM_RC4, seven, 1};
  EXPECT_EQ(C_EncryptInit(session_, &rc4WithParameter, rc4), CKR_MECHANISM_PARAM_INVALID);
  const CK_OBJECT_HANDLE rc2 = SecretKey(CKK_RC2, oracle::Pattern(16, 3));
  CK_RC2_PARAMS zeroBits = 0;
  CK_MECHANISM rc2Zero = {CKM_RC2_ECB, &zeroBits, sizeof(zeroBits)};
  EXPECT_EQ(C_EncryptInit(session_, &rc2Zero, rc2), CKR_MECHANISM_PARAM_INVALID);
  CK_MECHANISM rc2None = {CKM_RC2_CBC, nullptr, 0};
  EXPECT_EQ(C_EncryptInit(session_, &rc2None, rc2), CKR_MECHANISM_PARAM_INVALID);
  CK_MECHANISM ecb = {CKM_DES_ECB, nullptr, 0};
  EXPECT_EQ(C_EncryptInit(session_, &ecb, rc2), CKR_KEY_TYPE_INCONSISTENT);
  // Sixteen bytes make an object of type CKK_DES3, but the mechanism wants 24, so the refusal
  // comes from Init.
  const CK_OBJECT_HANDLE twoKey = SecretKey(CKK_DES3, oracle::Pattern(16, 4));
  CK_MECHANISM des3 = {CKM_DES3_ECB, nullptr, 0};
  EXPECT_EQ(C_EncryptInit(session_, &des3, twoKey), CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(C_EncryptInit(session_, &ecb, 0), CKR_KEY_HANDLE_INVALID);
  CK_BBOOL no = CK_FALSE;
  const CK_OBJECT_HANDLE noEncrypt = SecretKey(CKK_DES, oracle::Pattern(8, 5), {{CKA_ENCRYPT, &no, 1}});
  EXPECT_EQ(C_EncryptInit(session_, &ecb, noEncrypt), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_F(Secret, WrapAndUnwrap) {
  CK_MECHANISM ecb = {CKM_DES_ECB, nullptr, 0};
  const Bytes wrappingValue = oracle::Pattern(8, 7);
  CK_BBOOL yes = CK_TRUE;
  const CK_OBJECT_HANDLE wrapping =
      SecretKey(CKK_DES, wrappingValue, {{CKA_WRAP, &yes, 1}, {CKA_UNWRAP, &yes, 1}});
  const Bytes des3Value = oracle::Pattern(24, 8);
  const CK_OBJECT_HANDLE des3 = SecretKey(CKK_DES3, des3Value);
  Bytes wrapped;
  ASSERT_EQ(
      Output([&](CK_BYTE_PTR o, CK_ULONG* n) { return C_WrapKey(session_, &ecb, wrapping, des3, o, n); },
             &wrapped),
      CKR_OK);
  // ECB wrapping adds no padding, so three blocks of key stay three blocks.
  ASSERT_EQ(wrapped.size(), 24u);
  std::vector<std::string> args = {"openssl", "enc", "-des-ecb", "-nopad", "-K", oracle::Hex(wrappingValue)};
  for (const std::string& a : oracle::LegacyProviders()) args.push_back(a);
  EXPECT_EQ(oracle::Hex(wrapped), oracle::Hex(oracle::Run(args, des3Value)));
  const CK_OBJECT_HANDLE rc4 = SecretKey(CKK_RC4, oracle::Pattern(5, 9));
  EXPECT_EQ(Output([&](CK_BYTE_PTR o, CK_ULONG* n) { return C_WrapKey(session_, &ecb, wrapping, rc4, o, n); },
                   &wrapped),
            CKR_KEY_SIZE_RANGE)
      << "5 bytes do not fill DES blocks";
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_KEY_TYPE des3Type = CKK_DES3;
  // The template names no length. The new key takes it from the unwrapped data, as the 24 bytes
  // read back below show.
  CK_ATTRIBUTE unwrapTemplate[] = {{CKA_CLASS, &secretClass, sizeof(secretClass)},
                                   {CKA_KEY_TYPE, &des3Type, sizeof(des3Type)}};
  // The input comes from openssl and not from the module's own wrapping, and the buffer wrapped
  // has since been handed to the refused RC4 call.
  const Bytes sealed = oracle::Run(args, des3Value);
  CK_OBJECT_HANDLE unwrapped = 0;
  ASSERT_EQ(C_UnwrapKey(session_, &ecb, wrapping, In(sealed), sealed.size(), unwrapTemplate, 2, &unwrapped),
            CKR_OK);
  CK_BYTE value[32];
  CK_ATTRIBUTE read = {CKA_VALUE, value, sizeof(value)};
  ASSERT_EQ(C_GetAttributeValue(session_, unwrapped, &read, 1), CKR_OK);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(value), read.ulValueLen), des3Value);
}

TEST_F(Secret, KeyGeneration) {
  CK_MECHANISM des3Gen = {CKM_DES3_KEY_GEN, nullptr, 0};
  CK_ULONG length = 24;
  // The attribute points at the variable length, so the later assignments of 300 and 16 change
  // this template without rebuilding it.
  CK_ATTRIBUTE withLength[] = {{CKA_VALUE_LEN, &length, sizeof(length)}};
  CK_OBJECT_HANDLE key = 0;
  // The length of a triple DES key is fixed by the mechanism. Naming it is refused even when the
  // value, 24, is right.
  EXPECT_EQ(C_GenerateKey(session_, &des3Gen, withLength, 1, &key), CKR_ATTRIBUTE_VALUE_INVALID);
  ASSERT_EQ(C_GenerateKey(session_, &des3Gen, nullptr, 0, &key), CKR_OK);
  CK_BYTE value[300];
  CK_BBOOL local = CK_FALSE;
  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE read[] = {
      {CKA_VALUE, value, sizeof(value)}, {CKA_LOCAL, &local, 1}, {CKA_KEY_TYPE, &type, sizeof(type)}};
  ASSERT_EQ(C_GetAttributeValue(session_, key, read, 3), CKR_OK);
  EXPECT_EQ(read[0].ulValueLen, 24u);
  EXPECT_EQ(local, CK_TRUE);
  EXPECT_EQ(type, CKK_DES3);
  // In a DES key the low bit of each byte makes the number of one bits odd. A byte 0x07 has three,
  // 3 % 2 is 1, and it passes.
  for (size_t i = 0; i < 24; ++i)
    EXPECT_EQ(__builtin_popcount(value[i]) % 2, 1) << "odd parity in byte " << i;
  // The generated key works.
  CK_MECHANISM ecb = {CKM_DES3_ECB, nullptr, 0};
  ASSERT_EQ(C_EncryptInit(session_, &ecb, key), CKR_OK);
  Bytes sealed;
  EXPECT_EQ(
      Output([&](CK_BYTE_PTR o, CK_ULONG* n) { return C_Encrypt(session_, In(Bytes(8, 'a')), 8, o, n); },
             &sealed),
      CKR_OK);
  CK_MECHANISM rc4Gen = {CKM_RC4_KEY_GEN, nullptr, 0};
  length = 300;
  EXPECT_EQ(C_GenerateKey(session_, &rc4Gen, withLength, 1, &key), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(C_GenerateKey(session_, &rc4Gen, nullptr, 0, &key), CKR_TEMPLATE_INCOMPLETE);
  length = 16;
  ASSERT_EQ(C_GenerateKey(session_, &rc4Gen, withLength, 1, &key), CKR_OK);
  // The read above left 24 here, the size of the triple DES key. The field must again tell the
  // room in the buffer before the next read.
  read[0].ulValueLen = sizeof(value);
  ASSERT_EQ(C_GetAttributeValue(session_, key, read, 1), CKR_OK);
  EXPECT_EQ(read[0].ulValueLen, 16u);
  CK_KEY_TYPE rc2Type = CKK_RC2;
  // The length of 16 was accepted just above, so only the key type that contradicts the mechanism
  // can cause the refusal.
  CK_ATTRIBUTE wrongType[] = {{CKA_VALUE_LEN, &length, sizeof(length)},
                              {CKA_KEY_TYPE, &rc2Type, sizeof(rc2Type)}};
  EXPECT_EQ(C_GenerateKey(session_, &rc4Gen, wrongType, 2, &key), CKR_ATTRIBUTE_VALUE_INVALID);
  CK_MECHANISM desGen = {CKM_DES_KEY_GEN, nullptr, 0};
  ASSERT_EQ(C_GenerateKey(session_, &desGen, nullptr, 0, &key), CKR_OK);
}

}  // namespace
