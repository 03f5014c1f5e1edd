// The card-side RSA engines against a token whose "card" records what it
// is handed: the block and mechanism of a signature (padded here when the
// card has only raw RSA), the output capacity, the software path for keys
// that may leave the card, and key pairs the card made despite its error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/rsa.h"
#include "p11/attributes.h"
#include "p11/card/token/engine_rsa_sc.h"
#include "p11/cryptoki.h"
#include "p11/testtoken/test_token.h"
#include "tests/common/crypto_oracle.h"
#include "tests/common/test_rsa_keys.h"
#include "tests/p11/engine_fixture.h"

namespace {

using enginetest::Bytes;
using enginetest::In;

constexpr CK_SLOT_ID kCardSlot = 310;

// A test token that stands for a card: it signs and decrypts with the key
// record it was given, and remembers each request.
class CCardToken : public CTestToken {
 public:
  // The key record is borrowed, not copied: the token reads it again at each private operation, so
  // it has to outlive those calls.
  CCardToken(CCryptoKi& events, const RsaKeyAttributes* key)
      : CTestToken(events, "Card", "1234", "87654321"), key_(key) {}

  // Routes the RSA mechanisms to the engines under test. The padding argument separates the PKCS#1
  // family, hash-and-sign included, from raw RSA, and the token passes itself so that the engine
  // can call back into Sign, Decrypt and GenerateKeyPair below.
  CEngine* CreateEngine(CK_MECHANISM_TYPE type, CSession* session) override {
    switch (type) {
      case CKM_RSA_PKCS:
      case CKM_SHA1_RSA_PKCS:
      case CKM_MD5_RSA_PKCS:
        return new CEngineRsaSC(session, type, RsaPadding::kPkcs1, this);
      case CKM_RSA_X_509:
        return new CEngineRsaSC(session, type, RsaPadding::kRaw, this);
      case CKM_RSA_PKCS_KEY_PAIR_GEN:
        return new CEngineRsaKeyGenSC(session, type, this);
      default:
        return CToken::CreateEngine(type, session);
    }
  }
  // A card keeps the private values of the keys that may not leave it:
  // reads of them answer as sensitive, even internal ones.
  CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool internal) override {
    // An entry with no value serves as the question; the base token's read fills it in, and
    // EqualsBool then looks at the answer.
    CAttributes extractable;
    EXPECT_EQ(extractable.SetValue(CKA_EXTRACTABLE, nullptr, 0), CKR_OK);
    // The private exponent in the list is what marks a query for private values. A key whose
    // CKA_EXTRACTABLE reads true, or cannot be read, gets the plain answer of the test token.
    const bool asksPrivate = attributes.Has(CKA_PRIVATE_EXPONENT) &&
                             CTestToken::GetAttributeValue(handle, extractable, true) == CKR_OK &&
                             extractable.EqualsBool(CKA_EXTRACTABLE, CK_FALSE);
    // The full read comes first and the private values are blanked after it, so a modulus or
    // public exponent asked for in the same list stays filled in although the result is
    // CKR_ATTRIBUTE_SENSITIVE.
    CK_RV rv = CTestToken::GetAttributeValue(handle, attributes, internal);
    if (rv != CKR_OK || !asksPrivate) return rv;
    for (CK_ATTRIBUTE_TYPE type :
         {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
      EXPECT_EQ(attributes.SetValue(type, nullptr, 0), CKR_OK);
    return CKR_ATTRIBUTE_SENSITIVE;
  }
  // With rawOnly set, CKM_RSA_PKCS is the one mechanism refused; the others are still reported as
  // present. The tests switch this flag to move the padding from the card to the engine.
  CK_RV GetCardMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override {
    if (type == CKM_RSA_PKCS && rawOnly) return CKR_MECHANISM_INVALID;
    *info = {1024, 1024, CKF_HW | CKF_SIGN | CKF_DECRYPT};
    return CKR_OK;
  }
  CK_RV Sign(CK_OBJECT_HANDLE key, const CBuffer& in, CBuffer& out, const CK_MECHANISM* mechanism,
             const CBuffer*) override {
    // The request is recorded before anything can fail, so a test can inspect what arrived even
    // when the answer is an error.
    calls++;
    lastKey = key;
    lastMechanism = mechanism->mechanism;
    // On entry the length of the output buffer is the room the engine offers; it has to be read
    // before Set replaces the content.
    lastCapacity = out.GetLength();
    lastBlock.assign(reinterpret_cast<const char*>(in.GetData()), in.GetLength());
    Bytes block = lastBlock;
    // Plays a card that pads by itself: 36 bytes of data become 00 01, 89 bytes of FF, a 00 and
    // the data, 128 in all. Under CKM_RSA_X_509 the block is taken as it came and must already be
    // 128 bytes long.
    if (mechanism->mechanism == CKM_RSA_PKCS)
      block = Bytes("\x00\x01", 2) + Bytes(128 - 3 - block.size(), '\xff') + '\0' + block;
    if (block.size() != 128) return CKR_DATA_LEN_RANGE;
    // The private operation works in place and uses the one key record whatever handle was passed;
    // the handle is merely remembered for the tests.
    CK_RV rv = RsaPrivateCrypt(key_, reinterpret_cast<unsigned char*>(block.data()), block.size());
    if (rv != CKR_OK) return rv;
    // The bit is flipped after the private operation, so the card reports CKR_OK with a wrong
    // answer and the engine gets no other hint.
    Garble(block);
    return out.Set(block.data(), block.size());
  }
  CK_RV Decrypt(CK_OBJECT_HANDLE, const CBuffer& in, CBuffer& out, const CK_MECHANISM* mechanism,
                const CBuffer*) override {
    calls++;
    lastMechanism = mechanism->mechanism;
    lastCapacity = out.GetLength();
    Bytes block(reinterpret_cast<const char*>(in.GetData()), in.GetLength());
    CK_RV rv = RsaPrivateCrypt(key_, reinterpret_cast<unsigned char*>(block.data()), block.size());
    if (rv != CKR_OK) return rv;
    Garble(block);
    // Drops the padding as a padding card would, by cutting after the first zero past the two
    // leading bytes. For a 13-byte plaintext that zero is at index 114, and bytes 115 to 127
    // remain.
    if (mechanism->mechanism == CKM_RSA_PKCS) block = block.substr(block.find('\0', 2) + 1);
    return out.Set(block.data(), block.size());
  }
  // The card makes the pair, then reports a failure when asked to.
  CK_RV GenerateKeyPair(const CAttributes& publicAttributes, const CAttributes& privateAttributes,
                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) override {
    calls++;
    // Without the flag no object is created and the handles are left alone, which is the plain
    // failure case.
    if (!makeBeforeFailing) return CKR_DEVICE_ERROR;
    // The request lists are const, so the key values are added to copies.
    CAttributes pub, priv;
    EXPECT_EQ(pub.CopyFrom(publicAttributes, true), CKR_OK);
    EXPECT_EQ(priv.CopyFrom(privateAttributes, true), CKR_OK);
    EXPECT_FALSE(priv.Has(CKA_LABEL)) << "the label stays off the card's request";
    // The public object takes just the first two entries of the key record, the private one all of
    // them.
    AddValues(pub, false);
    AddValues(priv, true);
    (void)pub.Remove(CKA_MODULUS_BITS);
    EXPECT_EQ(CreateObject(priv, privateKey), CKR_OK);
    EXPECT_EQ(CreateObject(pub, publicKey), CKR_OK);
    // Both objects exist by now, yet the call fails. The engine has to discover the pair for
    // C_GenerateKeyPair to succeed.
    return CKR_DEVICE_ERROR;
  }

  bool rawOnly = false;
  bool makeBeforeFailing = false;
  // The byte of the answer flipped on its way from the card; -1 none.
  int garbled = -1;
  // Counts Sign, Decrypt and GenerateKeyPair, but not attribute reads or mechanism queries. An
  // unchanged count is how the tests show that an operation stayed in software.
  int calls = 0;
  CK_OBJECT_HANDLE lastKey = 0;
  CK_MECHANISM_TYPE lastMechanism = 0;
  size_t lastCapacity = 0;
  // The input as the engine handed it over, before this class adds padding. Sign alone sets it and
  // lastKey.
  Bytes lastBlock;

 private:
  void Garble(Bytes& answer) const {
    if (garbled >= 0 && static_cast<size_t>(garbled) < answer.size()) answer[garbled] ^= 0x01;
  }
  void AddValues(CAttributes& list, bool all) {
    for (unsigned i = 0; i < (all ? static_cast<unsigned>(kRsaValueCount) : 2u); ++i)
      EXPECT_EQ(list.SetValue(key_->type[i], key_->value[i].data, key_->value[i].length), CKR_OK);
  }
  const RsaKeyAttributes* key_;
};

// These are not const because CK_ATTRIBUTE holds a plain void pointer to its value.
CK_OBJECT_CLASS kPrivateClass = CKO_PRIVATE_KEY;
CK_KEY_TYPE kRsa = CKK_RSA;
CK_BBOOL kTrue = CK_TRUE;

// Puts a CCardToken into a slot of its own, opens a session there and creates a key that must be
// used on the card. The tests go through the C_ functions and then read the token's records
// through card_, while openssl with the public half of the same key acts as the independent judge.
class CardRsa : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    pem_ = rsatest::FixturePath("key1024.pem");
    ASSERT_TRUE(rsatest::LoadKey(pem_, &key_));
    auto token = std::make_unique<CCardToken>(TheCryptoKi(), &key_.record);
    // The raw pointer is taken before the move, since InsertSlot receives the ownership and the
    // unique_ptr is empty afterwards.
    card_ = token.get();
    ASSERT_EQ(TheCryptoKi().InsertSlot(kCardSlot, std::move(token), TheCryptoKi().MakeSlotInfo("Card")),
              CKR_OK);
    ASSERT_EQ(C_OpenSession(kCardSlot, enginetest::kRw, nullptr, nullptr, &card), CKR_OK);
    publicPem_ = tree_.Path("public.pem");
    testsupport::WriteFile(publicPem_, oracle::Run({"openssl", "pkey", "-in", pem_, "-pubout"}));
    // A token object that is not extractable: both properties are needed for the engine to go to
    // the card, as the software test shows by changing one at a time.
    onCard_ = Key(card, CK_TRUE, CK_FALSE);
  }
  // A private key object; its values stand for what the card holds.
  CK_OBJECT_HANDLE Key(CK_SESSION_HANDLE session, CK_BBOOL onToken, CK_BBOOL extractable,
                       const char* id = "k1") {
    // The template below points into values_, tokens_ and extractables_, so the new elements are
    // stored in the fixture first and addressed afterwards.
    values_.emplace_back();
    for (unsigned i = 0; i < kRsaValueCount; ++i)
      values_.back().push_back(key_.Value(static_cast<RsaKeyValueIndex>(i)));
    const std::vector<Bytes>& v = values_.back();
    tokens_.push_back(onToken);
    extractables_.push_back(extractable);
    std::vector<CK_ATTRIBUTE> a = {{CKA_CLASS, &kPrivateClass, sizeof(kPrivateClass)},
                                   {CKA_KEY_TYPE, &kRsa, sizeof(kRsa)},
                                   {CKA_TOKEN, &tokens_.back(), 1},
                                   {CKA_EXTRACTABLE, &extractables_.back(), 1},
                                   {CKA_ID, const_cast<char*>(id), strlen(id)}};
    for (unsigned i = 0; i < kRsaValueCount; ++i) a.push_back({key_.record.type[i], In(v[i]), v[i].size()});
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(C_CreateObject(session, a.data(), a.size(), &handle), CKR_OK);
    return handle;
  }
  // Signs in the two steps of PKCS#11: a call with a null output asks for the length and leaves
  // the operation active, and the second call signs. The caller's string is written on success
  // alone, which the garbled-answer test relies on.
  CK_RV Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& data, Bytes* out) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    CK_RV rv = C_SignInit(card, &mechanism, key);
    if (rv != CKR_OK) return rv;
    CK_ULONG length = 0;
    rv = C_Sign(card, In(data), data.size(), nullptr, &length);
    if (rv != CKR_OK) return rv;
    EXPECT_EQ(length, 128u);
    Bytes result(length, '\0');
    rv = C_Sign(card, In(data), data.size(), In(result), &length);
    if (rv == CKR_OK) *out = result.substr(0, length);
    return rv;
  }
  // Without a digest option pkeyutl compares the data itself with the content of the padded block,
  // which matches CKM_RSA_PKCS. The data must therefore be what was signed, not a message still to
  // be hashed.
  bool OpensslVerifies(const Bytes& data, const Bytes& signature) {
    const std::string path = tree_.Path("sig");
    testsupport::WriteFile(path, signature);
    return oracle::Run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", publicPem_, "-sigfile", path},
                       data) != "<failed>";
  }

  rsatest::Key key_;
  std::string pem_, publicPem_;
  CCardToken* card_ = nullptr;
  // The session handle on the card slot; card_, with the underscore, is the token itself.
  CK_SESSION_HANDLE card = 0;
  CK_OBJECT_HANDLE onCard_ = 0;
  std::vector<std::vector<Bytes>> values_ = std::vector<std::vector<Bytes>>(0);
  std::vector<CK_BBOOL> tokens_, extractables_;

 public:
  CardRsa() {
    // Room for 16 calls of Key in a test. Up to that number the vectors do not reallocate, so
    // addresses placed in earlier templates stay valid.
    values_.reserve(16);
    tokens_.reserve(16);
    extractables_.reserve(16);
  }
};

TEST_F(CardRsa, ACardWithOnlyRawRsaGetsTheBlockPaddedHere) {
  card_->rawOnly = true;
  const Bytes data = oracle::Pattern(36, 1);
  Bytes signature;
  ASSERT_EQ(Sign(CKM_RSA_PKCS, onCard_, data, &signature), CKR_OK);
  EXPECT_EQ(card_->calls, 1) << "the size query does not reach the card";
  EXPECT_EQ(card_->lastMechanism, CKM_RSA_X_509);
  // For 36 bytes of data the fill is 128 - 3 - 36 = 89 bytes of FF.
  EXPECT_EQ(card_->lastBlock, Bytes("\x00\x01", 2) + Bytes(128 - 3 - 36, '\xff') + '\0' + data);
  EXPECT_EQ(card_->lastCapacity, 128u) << "the driver's output capacity is the modulus length";
  EXPECT_EQ(card_->lastKey, onCard_);
  EXPECT_TRUE(OpensslVerifies(data, signature));
  // PKCS#1 padding takes at least 11 bytes, so 117 is the longest input for a 128-byte modulus and
  // 118 is one too many.
  EXPECT_EQ(Sign(CKM_RSA_PKCS, onCard_, Bytes(118, 'x'), &signature), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(card_->calls, 1) << "data its padding cannot take never reaches the card";
}

TEST_F(CardRsa, ACardThatPadsGetsItsMechanismOrTheDigestInfo) {
  const Bytes data = oracle::Pattern(36, 2);
  Bytes signature;
  ASSERT_EQ(Sign(CKM_RSA_PKCS, onCard_, data, &signature), CKR_OK);
  EXPECT_EQ(card_->lastMechanism, CKM_RSA_PKCS);
  EXPECT_EQ(card_->lastBlock, data);
  EXPECT_TRUE(OpensslVerifies(data, signature));
  const Bytes message = oracle::Pattern(300, 3);
  ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, onCard_, message, &signature), CKR_OK);
  EXPECT_EQ(card_->lastMechanism, CKM_RSA_PKCS);
  // The message is hashed before the card is involved: the card receives a 15-byte prefix and the
  // 20-byte SHA-1 digest, 35 bytes instead of the 300 of the message.
  EXPECT_EQ(card_->lastBlock, oracle::Unhex("3021300906052b0e03021a05000414") +
                                  oracle::Run({"openssl", "dgst", "-sha1", "-binary"}, message));
  // The card changes its answer between two signatures with the same key, so the choice of
  // mechanism has to follow what the card reports now.
  card_->rawOnly = true;
  Bytes padded;
  ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, onCard_, message, &padded), CKR_OK);
  EXPECT_EQ(card_->lastMechanism, CKM_RSA_X_509);
  EXPECT_EQ(padded, signature) << "padded here or on the card, the same signature";
  // The last block already carries its padding from the signature before, so it is a full 128-byte
  // input for raw RSA.
  ASSERT_EQ(Sign(CKM_RSA_X_509, onCard_, card_->lastBlock, &padded), CKR_OK);
  EXPECT_EQ(card_->lastMechanism, CKM_RSA_X_509) << "raw RSA is never padded";
}

TEST_F(CardRsa, DecryptionOnTheCard) {
  const Bytes plain = "the plaintext";
  const Bytes encrypted =
      oracle::Run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", publicPem_}, plain);
  for (bool rawOnly : {false, true}) {
    card_->rawOnly = rawOnly;
    CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_DecryptInit(card, &pkcs, onCard_), CKR_OK);
    CK_BYTE out[128];
    // Four bytes cannot hold the 13-byte plaintext. The call must report the needed length and
    // keep the operation active, because the second C_Decrypt follows without a new C_DecryptInit.
    CK_ULONG length = 4;
    EXPECT_EQ(C_Decrypt(card, In(encrypted), encrypted.size(), out, &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, plain.size());
    EXPECT_GE(card_->lastCapacity, 128u);
    EXPECT_EQ(card_->lastMechanism, rawOnly ? CKM_RSA_X_509 : CKM_RSA_PKCS);
    length = sizeof(out);
    ASSERT_EQ(C_Decrypt(card, In(encrypted), encrypted.size(), out, &length), CKR_OK);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), length), plain);
  }
  // A block the card hands back raw and malformed.
  card_->rawOnly = true;
  // Applying the bare public operation to a chosen block yields an input that decrypts to exactly
  // that block. Its 2 + 4 + 1 + 121 bytes make 128, but 4 bytes of fill are fewer than the 8 that
  // PKCS#1 requires. The leading zero keeps the number below the modulus.
  const Bytes bad = oracle::Run({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", publicPem_,
                                 "-pkeyopt", "rsa_padding_mode:none"},
                                Bytes("\x00\x02", 2) + Bytes(4, 'p') + '\0' + Bytes(121, 'm'));
  ASSERT_EQ(bad.size(), 128u);
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(C_DecryptInit(card, &pkcs, onCard_), CKR_OK);
  CK_BYTE out[128];
  CK_ULONG length = sizeof(out);
  EXPECT_EQ(C_Decrypt(card, In(bad), bad.size(), out, &length), CKR_ENCRYPTED_DATA_INVALID);
}

// A card whose answer lost a bit on the way: the signature or raw result is
// checked with the key's public half and refused, never handed out.
TEST_F(CardRsa, AGarbledCardAnswerIsADeviceErrorNeverAResult) {
  const Bytes data = oracle::Pattern(20, 5);
  struct Case {
    const char* what;
    CK_MECHANISM_TYPE mechanism;
    bool rawOnly;
    int garbled;
  } cases[] = {
      {"padded by the card, last byte", CKM_RSA_PKCS, false, 127},
      {"padded by the card, first byte", CKM_RSA_PKCS, false, 0},
      {"hash and sign", CKM_SHA1_RSA_PKCS, false, 64},
      {"padded here", CKM_RSA_PKCS, true, 127},
      {"raw", CKM_RSA_X_509, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    card_->rawOnly = c.rawOnly;
    card_->garbled = c.garbled;
    // Raw RSA needs a full block whose value is below the modulus, hence one zero byte in front of
    // 127 pattern bytes.
    const Bytes input = c.mechanism == CKM_RSA_X_509 ? Bytes(1, '\0') + oracle::Pattern(127, 6) : data;
    // A marker that must survive the failed call, showing that no part of the wrong signature came
    // out.
    Bytes signature = "untouched";
    EXPECT_EQ(Sign(c.mechanism, onCard_, input, &signature), CKR_DEVICE_ERROR);
    EXPECT_EQ(signature, "untouched");
    // The same input with the flip switched off must pass, so the refusal above is due to the
    // flipped bit and nothing else.
    card_->garbled = -1;
    ASSERT_EQ(Sign(c.mechanism, onCard_, input, &signature), CKR_OK) << "a sound answer passes";
  }
  // The raw decryption result must encrypt to the input again.
  const Bytes encrypted =
      oracle::Run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", publicPem_}, Bytes("plain"));
  for (CK_MECHANISM_TYPE type : {CKM_RSA_X_509, CKM_RSA_PKCS}) {
    // For CKM_RSA_PKCS the card is made raw-only so that the engine receives the whole 128-byte
    // block. Once a card has stripped the padding, there is no full block left to encrypt again
    // and compare.
    card_->rawOnly = type == CKM_RSA_PKCS;
    // A flip in the last byte leaves the padding well formed: "plain" would come out as "plaio". A
    // check of the padding cannot notice that; encrypting the result again can.
    card_->garbled = 127;
    CK_MECHANISM mechanism = {type, nullptr, 0};
    ASSERT_EQ(C_DecryptInit(card, &mechanism, onCard_), CKR_OK);
    CK_BYTE out[128];
    CK_ULONG length = sizeof(out);
    EXPECT_EQ(C_Decrypt(card, In(encrypted), encrypted.size(), out, &length), CKR_DEVICE_ERROR) << type;
  }
  card_->garbled = -1;
}

TEST_F(CardRsa, KeysThatMayLeaveTheCardAndSessionKeysStayInSoftware) {
  const Bytes data = oracle::Pattern(20, 4);
  Bytes signature;
  // Two keys that each miss one condition for the card: k2 is a token object but extractable, k3
  // is not extractable but lives in the session.
  ASSERT_EQ(Sign(CKM_RSA_PKCS, Key(card, CK_TRUE, CK_TRUE, "k2"), data, &signature), CKR_OK);
  ASSERT_EQ(Sign(CKM_RSA_PKCS, Key(card, CK_FALSE, CK_FALSE, "k3"), data, &signature), CKR_OK);
  EXPECT_EQ(card_->calls, 0);
  EXPECT_TRUE(OpensslVerifies(data, signature));
}

TEST_F(CardRsa, APairTheCardMadeDespiteItsErrorIsFoundOnlyWhenNew) {
  CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  // Big-endian, as PKCS#11 big integers are: 01 00 01 is 65537.
  CK_BYTE exponent[] = {1, 0, 1};
  char id[] = "new";
  char label[] = "label";
  CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &kTrue, 1},
                                   {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                                   {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)},
                                   {CKA_ID, id, 3}};
  // The label is given here on purpose, so that the token can check that it is missing from the
  // request that reaches the card.
  CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_ID, id, 3}, {CKA_LABEL, label, 5}};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  EXPECT_EQ(
      C_GenerateKeyPair(card, &generate, publicTemplate, 4, privateTemplate, 3, &publicKey, &privateKey),
      CKR_DEVICE_ERROR)
      << "nothing made, the card's error";
  card_->makeBeforeFailing = true;
  ASSERT_EQ(
      C_GenerateKeyPair(card, &generate, publicTemplate, 4, privateTemplate, 3, &publicKey, &privateKey),
      CKR_OK);
  CK_OBJECT_CLASS cls = 0;
  // The same query reads both handles. The differing classes show that the private and the public
  // handle were not swapped.
  CK_ATTRIBUTE read = {CKA_CLASS, &cls, sizeof(cls)};
  ASSERT_EQ(C_GetAttributeValue(card, privateKey, &read, 1), CKR_OK);
  EXPECT_EQ(cls, CKO_PRIVATE_KEY);
  ASSERT_EQ(C_GetAttributeValue(card, publicKey, &read, 1), CKR_OK);
  EXPECT_EQ(cls, CKO_PUBLIC_KEY);
  // A pair with that id exists now: a failure that makes nothing new must
  // not hand out the old pair.
  card_->makeBeforeFailing = false;
  // The template still carries the id "new", so looking for the id alone would find the earlier
  // pair. The error must come through instead.
  EXPECT_EQ(
      C_GenerateKeyPair(card, &generate, publicTemplate, 4, privateTemplate, 3, &publicKey, &privateKey),
      CKR_DEVICE_ERROR);
  // Session templates generate in software.
  CK_ATTRIBUTE sessionPublic[] = {{CKA_MODULUS_BITS, &bits, sizeof(bits)},
                                  {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)}};
  // The count is compared with its value at this point because the generations above have already
  // raised it.
  const int before = card_->calls;
  // Neither template sets CKA_TOKEN, which defaults to false, so both keys are session objects;
  // the private template may be null with a count of 0.
  ASSERT_EQ(C_GenerateKeyPair(card, &generate, sessionPublic, 2, nullptr, 0, &publicKey, &privateKey),
            CKR_OK);
  EXPECT_EQ(card_->calls, before);
}

}  // namespace
