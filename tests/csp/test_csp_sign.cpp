// Hashes, signatures and keys over the suite's own module with a soft
// token: hash values against openssl dgst in the same chunks, signatures
// verified by openssl (dgst -verify, pkeyutl -verifyrecover), openssl's
// signatures verified here, generated key pairs as pkcs11-tool and openssl
// see them, and the key parameters.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/capi/cryptoapi_types.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/slot_ranges.h"
#include "csp/csp_container.h"
#include "tests/common/crypto_oracle.h"
#include "tests/csp/csp_fixture.h"

namespace {

using namespace capi;
using csptest::Bytes;
using csptest::InOrder;

// One PIN serves every token here. SetPins gives it to a new token, Open hands it to the provider
// and the pkcs11-tool commands log in with it, so the three must agree. The key set test uses 9999
// as the PIN that must be refused.
constexpr const char* kPin = "4711";
// The pkcs11-tool commands spell this slot as the literal 100 and the one after it as 101 or
// (0x65), so a change of kFirstSoftSlot has to be carried into those strings too.
constexpr CK_SLOT_ID kSoftSlot = kFirstSoftSlot;
// Used only as an algorithm that CPCreateHash must refuse with NTE_BAD_ALGID.
constexpr ALG_ID kSha256 = 0x800C;

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
// CryptoAPI holds a signature or a wrapped key with the least significant byte first, openssl with
// the most significant first. Reversing twice gives the start again, so the one helper serves both
// directions. Data encrypted by CPEncrypt with an RSA key is the exception and is passed on as it
// is.
Bytes Reversed(Bytes bytes) { return Bytes(bytes.rbegin(), bytes.rend()); }

// openssl's digest of the data, as bytes.
Bytes OpensslDigest(const char* name, const std::string& data) {
  // With -r openssl prints the hex digest, a blank and then the input's name, so the text up to
  // the first blank is the digest.
  const std::string out = oracle::Run({"openssl", "dgst", std::string("-") + name, "-r"}, data);
  return ToBytes(oracle::Unhex(out.substr(0, out.find(' '))));
}

// A DER length and an unsigned INTEGER, for the public key openssl reads.
void DerLength(Bytes& out, size_t length) {
  // Lengths below 128 are their own single byte, longer ones are announced by 0x81 or 0x82 and the
  // number of bytes that follow. A length of 127 gives 7f, 128 gives 81 80 and 300 gives 82 01 2c.
  // The two-byte form reaches to 65535.
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
  } else if (length < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(length)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  }
}
// Takes the value with the most significant byte first, as PKCS #11 gives a modulus, and needs at
// least one byte, since the first one is read. Leading zeros go first because DER wants the
// shortest form: 00 01 00 01 becomes 02 03 01 00 01.
Bytes DerInteger(Bytes value) {
  while (value.size() > 1 && value[0] == 0) value.erase(value.begin());
  // A DER INTEGER is signed, so a set top bit would make the number negative. A 1024-bit modulus
  // has that bit set and therefore takes 129 bytes, 00 and then its 128.
  if (value[0] & 0x80) value.insert(value.begin(), 0);
  Bytes out = {0x02};
  DerLength(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Asks twice: the null pValue makes the first call report only the length, the second fills a
// buffer of that size. An empty result stands for a failed call as well as for an empty value, and
// the tests use it to see that an object has left the token.
Bytes Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE attribute = {type, nullptr, 0};
  if (WrapperPkcs11().GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return {};
  Bytes value(attribute.ulValueLen);
  attribute.pValue = value.data();
  if (WrapperPkcs11().GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return {};
  return value;
}

// Gives each test a soft token of its own in slot kSoftSlot with kPin already set, and the helpers
// that look past the CSP functions into the token. The helpers that return a value report trouble
// with EXPECT or an empty or zero result, because a gtest ASSERT can only be used in a function
// returning void.
class CspSignTest : public csptest::CspFixture {
 protected:
  void SetUp() override {
    // The soft token has to be configured before SetPins, which opens a session on the slot that
    // this line brings into being.
    Prepare("[Soft Tokens]\n1=" + tree_.Path("signer.tkn") + "\n", VRN_P11_MODULE);
    SetPins({kSoftSlot});
  }

  // openssl's PRIVATEKEYBLOB and PUBLICKEYBLOB of a 1024-bit key in PEM.
  void OpensslKeyBlobs(const std::string& pem, Bytes* privateBlob, Bytes* publicBlob) {
    const std::string privatePath = tree_.Path("msblob.bin"), publicPath = tree_.Path("msblob.pub");
    // An ASSERT leaves only this helper and not the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE. If openssl fails, both outputs keep what they held.
    ASSERT_NE(oracle::Run({"openssl", "rsa", "-in", pem, "-outform", "MSBLOB", "-out", privatePath}),
              "<failed>");
    ASSERT_NE(
        oracle::Run({"openssl", "rsa", "-in", pem, "-pubout", "-outform", "MSBLOB", "-out", publicPath}),
        "<failed>");
    *privateBlob = ToBytes(testsupport::ReadFile(privatePath));
    *publicBlob = ToBytes(testsupport::ReadFile(publicPath));
    // A private blob is 20 bytes of headers, the modulus of 128, five values of 64 (two primes,
    // two exponents, one coefficient) and the private exponent of 128: 20 + 128 + 320 + 128 = 596.
    // The public blob stops after the modulus: 20 + 128 = 148. HasShortValue and the bad blob test
    // rely on this layout.
    ASSERT_EQ(privateBlob->size(), 596u);
    ASSERT_EQ(publicBlob->size(), 148u);
  }

  // The first login sets a new soft token's PIN.
  void SetPins(const std::vector<CK_SLOT_ID>& slots) {
    CWrapperPkcs11& w = WrapperPkcs11();
    ASSERT_EQ(w.Initialize(nullptr, true), CKR_OK);
    for (CK_SLOT_ID slot : slots) {
      CK_SESSION_HANDLE session = 0;
      // The session is a read-write one because the login below may store a PIN on the token.
      ASSERT_EQ(w.OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
      ASSERT_EQ(HelperPkcs11Login(session, CKU_USER, kPin), CKR_OK);
      w.CloseSession(session);
    }
    // Balances the Initialize above, so the shared wrapper is not left initialized by this helper.
    // The PIN outlives it: the provider and pkcs11-tool, a process of its own, log in with it
    // later.
    w.Finalize(nullptr);
  }

  std::string Label(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(WrapperPkcs11().GetTokenInfo(slot, &info), CKR_OK);
    // PKCS #11 pads a token label with blanks to its full width and does not end it with a zero
    // byte. The string is therefore built from the array's size and the padding is cut off
    // afterwards.
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    return label.substr(0, label.find_last_not_of(' ') + 1);
  }

  // A context on the soft token with its PIN given for both key
  // specifications (the first login sets it).
  HCRYPTPROV Open(const char* name, DWORD flags = 0) {
    // Returns 0 after recording the failure together with the provider's trace, so a test has to
    // check the handle itself before it goes on.
    const HCRYPTPROV provider = Acquire(name, flags);
    if (provider == 0) {
      std::string lines;
      for (const std::string& line : Trace()) lines += "  " + line + "\n";
      ADD_FAILURE() << "acquire: " << std::hex << GetLastError() << "\n" << lines;
      return 0;
    }
    // Each key specification has a PIN parameter of its own. Both are set so that a test can make
    // or use a signature or an exchange pair without caring which one the context was opened for.
    // A refused PIN is recorded, but the context is still returned.
    const BYTE* pin = reinterpret_cast<const BYTE*>(kPin);
    EXPECT_TRUE(CPSetProvParam(provider, PP_SIGNATURE_PIN, pin, 0)) << std::hex << GetLastError();
    EXPECT_TRUE(CPSetProvParam(provider, PP_KEYEXCHANGE_PIN, pin, 0)) << std::hex << GetLastError();
    return provider;
  }

  std::string Dump() {
    std::string lines;
    for (const std::string& line : Trace()) lines += "  " + line + "\n";
    return lines;
  }

  // The hold that CspGetContextHandle takes is given back before the record is returned, so
  // callers have nothing to release. Use the record only while the provider handle is still
  // acquired.
  CspContextRef Record(HCRYPTPROV provider) {
    CspContextRef record = CspGetContextHandle(provider);
    CspReleaseContextHandle(record);
    return record;
  }

  // The handle is looked up and followed without a check, so the key must be live. A test that
  // needs the object after CPDestroyKey has to fetch it beforehand.
  CK_OBJECT_HANDLE Object(HCRYPTKEY key) { return CspGetKeyHandle(key)->object; }

  // Returns a live hash that the caller destroys. With empty data CPHashData is not called at all,
  // which the SSL3 hash needs because it refuses data, and which lets a test feed its own chunks.
  HCRYPTHASH Hash(HCRYPTPROV provider, ALG_ID algorithm, const std::string& data) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CPCreateHash(provider, algorithm, 0, 0, &hash));
    if (!data.empty()) {
      EXPECT_TRUE(CPHashData(provider, hash, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size()), 0));
    }
    return hash;
  }

  // Asks for the length with a null buffer and then for the value. Reading does not finish the
  // hash: more data can follow and a later call gives the value of everything so far.
  Bytes Value(HCRYPTPROV provider, HCRYPTHASH hash) {
    DWORD length = 0;
    EXPECT_TRUE(CPGetHashParam(provider, hash, HP_HASHVAL, nullptr, &length, 0));
    Bytes value(length);
    EXPECT_TRUE(CPGetHashParam(provider, hash, HP_HASHVAL, value.data(), &length, 0));
    value.resize(length);
    return value;
  }

  // The signature as CryptoAPI gives it (least significant byte first).
  Bytes Sign(HCRYPTPROV provider, HCRYPTHASH hash, DWORD keySpec, DWORD flags) {
    // The first call only asks for the length, the second signs. A failure of either gives an
    // empty result, and callers then print GetLastError, so nothing that could change it should be
    // added after a failed call.
    DWORD length = 0;
    if (!CPSignHash(provider, hash, keySpec, nullptr, flags, nullptr, &length)) return {};
    Bytes signature(length);
    if (!CPSignHash(provider, hash, keySpec, nullptr, flags, signature.data(), &length)) return {};
    signature.resize(length);
    return signature;
  }

  // The public key of a key handle as openssl's PEM file.
  std::string PublicPem(HCRYPTPROV provider, HCRYPTKEY key, const std::string& name) {
    // Reads modulus and exponent straight from the token and wraps them as a PKCS #1 RSAPublicKey,
    // a sequence with the modulus first. For 1024 bits and exponent 65537 the parts take 132 and 5
    // bytes, so the sequence starts 30 81 89. openssl then turns it into the PEM form its other
    // commands read. Files are named after the argument, so keys used side by side need different
    // names.
    const CK_SESSION_HANDLE session = Record(provider)->session;
    Bytes body = DerInteger(Attribute(session, Object(key), CKA_MODULUS));
    const Bytes exponent = DerInteger(Attribute(session, Object(key), CKA_PUBLIC_EXPONENT));
    body.insert(body.end(), exponent.begin(), exponent.end());
    Bytes der = {0x30};
    DerLength(der, body.size());
    der.insert(der.end(), body.begin(), body.end());
    const std::string derPath = tree_.Path(name + ".der"), pem = tree_.Path(name + ".pem");
    testsupport::WriteFile(derPath, Text(der));
    EXPECT_NE(oracle::Run({"openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", derPath, "-pubout",
                           "-out", pem}),
              "<failed>");
    return pem;
  }

  // openssl's key pair on the soft token; the public key's handle.
  HCRYPTKEY ImportOpensslKey(HCRYPTPROV provider, const std::string& keyPem) {
    const std::string keyDer = keyPem + ".der";
    EXPECT_NE(oracle::Run({"openssl", "genrsa", "-out", keyPem, "1024"}), "<failed>");
    // The option -traditional makes openssl write the PKCS #1 form of the private key instead of
    // wrapping it in PKCS #8.
    EXPECT_NE(
        oracle::Run({"openssl", "rsa", "-in", keyPem, "-traditional", "-outform", "DER", "-out", keyDer}),
        "<failed>");
    const Bytes der = ToBytes(testsupport::ReadFile(keyDer));
    // The import works by slot and PIN and not through the provider's session. The search below
    // then has to find the new public key from that session.
    EXPECT_EQ(HelperPkcs11ImportKeyPair(nullptr, kPin, kSoftSlot, der.data(), der.size(), "imported"),
              CKR_OK);
    const CK_SESSION_HANDLE session = Record(provider)->session;
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE search = {CKA_CLASS, &publicClass, sizeof publicClass};
    // There is room for four although exactly one public key is expected, so that a second one
    // shows in the count instead of being cut off. The helper therefore suits a token that holds
    // no other key pair yet.
    CK_OBJECT_HANDLE objects[4];
    CK_ULONG count = 0;
    EXPECT_EQ(WrapperPkcs11().FindObjectsInit(session, &search, 1), CKR_OK);
    EXPECT_EQ(WrapperPkcs11().FindObjects(session, objects, 4, &count), CKR_OK);
    WrapperPkcs11().FindObjectsFinal(session);
    EXPECT_EQ(count, 1u);
    HCRYPTKEY key = 0;
    // The handle is made directly and only its object is filled in, without CPGetUserKey. It
    // belongs to the provider's context and is destroyed with CPDestroyKey like any other. When
    // the search found nothing the object is 0, which is no valid PKCS #11 handle.
    CspNewKeyHandle(&key, Record(provider))->object = count > 0 ? objects[0] : 0;
    return key;
  }

  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = tree_.Path(name);
    testsupport::WriteFile(path, data);
    return path;
  }
};

TEST_F(CspSignTest, HashValuesEqualOpensslsInTheSameChunksAndReadTwice) {
  const HCRYPTPROV provider = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(provider, 0u);
  struct Case {
    size_t length;
    std::vector<size_t> chunks;
  };
  // The lengths lie on both sides of 65536, where the hash changes how it works: 65536 bytes leave
  // its digesting field at 0, 65537 set it to 1. The chunk lists bring data past that limit in
  // several calls, so both ways have to give openssl's value.
  const Case cases[] = {{0, {}}, {1, {}}, {65536, {}}, {65537, {}}, {90000, {30000}}, {70000, {65536, 1}}};
  for (ALG_ID algorithm : {CALG_MD5, CALG_SHA1}) {
    const char* name = algorithm == CALG_MD5 ? "md5" : "sha1";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " over " + std::to_string(c.length));
      const std::string data = oracle::Pattern(c.length, c.length);
      const HCRYPTHASH hash = Hash(provider, algorithm, "");
      oracle::ForEachChunk(c.length, c.chunks, [&](size_t offset, size_t count) {
        EXPECT_TRUE(CPHashData(provider, hash, reinterpret_cast<const BYTE*>(data.data() + offset),
                               static_cast<DWORD>(count), 0));
      });
      EXPECT_EQ(CspGetHashHandle(hash)->digesting, c.length > 65536 ? 1u : 0u);
      EXPECT_EQ(Value(provider, hash), OpensslDigest(name, data));
      // Read again with more data between: the value of all data so far.
      const std::string more = oracle::Pattern(1000, 7);
      // Adding data after a read would give a wrong value if the read had closed the digest. For
      // the 65536 case it also crosses the limit after a value was read: 65536 + 1000 = 66536
      // bytes.
      EXPECT_TRUE(CPHashData(provider, hash, reinterpret_cast<const BYTE*>(more.data()), 1000, 0));
      EXPECT_EQ(Value(provider, hash), OpensslDigest(name, data + more));
      EXPECT_TRUE(CPDestroyHash(provider, hash));
    }
  }
  // Counted before the context is released, so it shows that CPDestroyHash itself removed the
  // hashes and not the release.
  EXPECT_EQ(CspLiveHashes(), 0u);
  EXPECT_TRUE(CPReleaseContext(provider, 0));
}

TEST_F(CspSignTest, HashParametersStatesAndDuplicates) {
  const HCRYPTPROV provider = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(provider, 0u);
  // HP_ALGID and HP_HASHSIZE with 4 and 3 bytes.
  struct Case {
    ALG_ID algorithm;
    DWORD size;
  };
  for (const Case c : {Case{CALG_MD5, 16}, Case{CALG_SHA1, 20}, Case{CALG_SSL3_SHAMD5, 36}}) {
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CPCreateHash(provider, c.algorithm, 0, 0, &hash));
    for (DWORD parameter : {HP_ALGID, HP_HASHSIZE}) {
      BYTE word[4] = {};
      DWORD length = 4;
      EXPECT_TRUE(CPGetHashParam(provider, hash, parameter, word, &length, 0));
      // Puts the DWORD together from its bytes, lowest first. The last byte is cast before the
      // shift because a shift by 24 could otherwise run into the sign bit of an int.
      const DWORD value = word[0] | word[1] << 8 | word[2] << 16 | static_cast<DWORD>(word[3]) << 24;
      EXPECT_EQ(value, parameter == HP_ALGID ? c.algorithm : c.size);
      length = 3;
      EXPECT_FALSE(CPGetHashParam(provider, hash, parameter, word, &length, 0));
      EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
      // On ERROR_MORE_DATA for these two parameters the length stays as the caller gave it, so the
      // needed size is not to be learned from the failed call.
      EXPECT_EQ(length, 3u);
    }
    // Flags are judged before anything else: the parameter 3 and the null length pointer are wrong
    // too, yet the answer is NTE_BAD_FLAGS. With flags 0 the next call gets as far as the
    // parameter.
    EXPECT_FALSE(CPGetHashParam(provider, hash, 3, nullptr, nullptr, 1));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    DWORD length = 0;
    EXPECT_FALSE(CPGetHashParam(provider, hash, 3, nullptr, &length, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
    EXPECT_TRUE(CPDestroyHash(provider, hash));
  }

  // The SSL3 value: no data, no value until one is set, then exactly it.
  HCRYPTHASH ssl3 = 0;
  // The SSL3 value is an MD5 and a SHA-1 value side by side, 16 + 20 = 36 bytes, which the caller
  // computes. The provider can only hold and sign it.
  ASSERT_TRUE(CPCreateHash(provider, CALG_SSL3_SHAMD5, 0, 0, &ssl3));
  const BYTE byte = 1;
  EXPECT_FALSE(CPHashData(provider, ssl3, &byte, 1, 0));
  EXPECT_EQ(GetLastError(), NTE_FAIL);
  BYTE value[36];
  DWORD length = sizeof value;
  EXPECT_FALSE(CPGetHashParam(provider, ssl3, HP_HASHVAL, value, &length, 0));
  EXPECT_EQ(GetLastError(), NTE_FAIL);
  const Bytes set = ToBytes(oracle::Pattern(36, 3));
  // CPSetHashParam is given no length, so the buffer must hold as many bytes as the algorithm's
  // hash has: 36 here and 20 for the SHA-1 hash further down.
  EXPECT_TRUE(CPSetHashParam(provider, ssl3, HP_HASHVAL, set.data(), 0));
  EXPECT_EQ(Value(provider, ssl3), set);
  EXPECT_FALSE(CPSetHashParam(provider, ssl3, HP_ALGID, set.data(), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
  EXPECT_TRUE(CPDestroyHash(provider, ssl3));

  // Data after a set value is refused; the value replaces the data.
  const HCRYPTHASH sha1 = Hash(provider, CALG_SHA1, "abc");
  const Bytes twenty = ToBytes(oracle::Pattern(20, 9));
  EXPECT_TRUE(CPSetHashParam(provider, sha1, HP_HASHVAL, twenty.data(), 0));
  EXPECT_FALSE(CPHashData(provider, sha1, &byte, 1, 0));
  EXPECT_EQ(GetLastError(), NTE_FAIL);
  EXPECT_EQ(Value(provider, sha1), twenty);
  EXPECT_TRUE(CPDestroyHash(provider, sha1));

  // Algorithms and keyed hashes not offered.
  HCRYPTHASH none = 0;
  EXPECT_FALSE(CPCreateHash(provider, kSha256, 0, 0, &none));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  EXPECT_FALSE(CPCreateHash(provider, CALG_SHA1, 0x1234, 0, &none));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CPHashData(provider, 0, &byte, 1, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH);

  // A duplicate goes on by itself; destroying it leaves the original.
  const HCRYPTHASH original = Hash(provider, CALG_MD5, "first");
  HCRYPTHASH copy = 0;
  ASSERT_TRUE(CPDuplicateHash(provider, original, nullptr, 0, &copy));
  ASSERT_TRUE(CPHashData(provider, copy, reinterpret_cast<const BYTE*>("second"), 6, 0));
  EXPECT_EQ(Value(provider, copy), OpensslDigest("md5", "firstsecond"));
  EXPECT_TRUE(CPDestroyHash(provider, copy));
  // Read only after the copy took more data and was destroyed, so any state the two still shared
  // would show as a wrong value here.
  EXPECT_EQ(Value(provider, original), OpensslDigest("md5", "first"));
  EXPECT_TRUE(CPDestroyHash(provider, original));
  EXPECT_FALSE(CPDestroyHash(provider, original)) << "a destroyed hash is not live";
  EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
  EXPECT_TRUE(CPReleaseContext(provider, 0));
}

TEST_F(CspSignTest, GeneratedPairsCarryTheIdentifierAndExponentAndAnswerTheKeyParameters) {
  const HCRYPTPROV provider = Open("pair1");
  ASSERT_NE(provider, 0u);
  EXPECT_EQ(Record(provider)->slot, kSoftSlot);
  HCRYPTKEY user = 0;
  // Opening a container that has no key succeeds. The missing pair is reported only when it is
  // asked for.
  EXPECT_FALSE(CPGetUserKey(provider, AT_SIGNATURE, &user));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);

  HCRYPTKEY signature = 0, exchange = 0;
  // The upper 16 bits of the flags carry the key length in bits. The exchange pair below passes 0
  // there and the check of openssl's text expects 1024 bits for both, so 1024 is also the default.
  ASSERT_TRUE(CPGenKey(provider, AT_SIGNATURE, 1024u << 16, &signature)) << std::hex << GetLastError();
  // The token keeps one pair a CKA_ID: the exchange pair in a container of
  // its own.
  const HCRYPTPROV second = Open("pair2");
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(CPGenKey(second, AT_KEYEXCHANGE, 0, &exchange)) << std::hex << GetLastError();
  // One session is enough to read both pairs, since the two contexts are on the same token.
  const CK_SESSION_HANDLE session = Record(provider)->session;
  for (HCRYPTKEY key : {signature, exchange}) {
    EXPECT_EQ(Text(Attribute(session, Object(key), CKA_ID)), key == signature ? "pair1" : "pair2");
    const std::string text = oracle::Run({"openssl", "rsa", "-pubin", "-noout", "-text", "-in",
                                          PublicPem(provider, key, "pub" + std::to_string(key))});
    EXPECT_NE(text.find("Public-Key: (1024 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos) << text;
  }
  // The signature pair signs only; the exchange pair also wraps.
  CK_BBOOL wrap = CK_TRUE;
  // The attribute starts as CK_TRUE for the signature key, so the expected CK_FALSE can only come
  // from the token. The same variable is then CK_FALSE when the exchange key has to answer
  // CK_TRUE.
  CK_ATTRIBUTE attribute = {CKA_WRAP, &wrap, sizeof wrap};
  ASSERT_EQ(WrapperPkcs11().GetAttributeValue(session, Object(signature), &attribute, 1), CKR_OK);
  EXPECT_EQ(wrap, CK_FALSE);
  ASSERT_EQ(WrapperPkcs11().GetAttributeValue(session, Object(exchange), &attribute, 1), CKR_OK);
  EXPECT_EQ(wrap, CK_TRUE);

  // The key parameters of an RSA key and of session keys.
  struct Case {
    HCRYPTKEY key;
    DWORD parameter;
    bool ok;
    DWORD value;
  };
  HCRYPTKEY des = 0, rc2 = 0, rc4 = 0, des3 = 0;
  ASSERT_TRUE(CPGenKey(provider, CALG_DES, 0, &des)) << std::hex << GetLastError();
  ASSERT_TRUE(CPGenKey(provider, CALG_3DES, 0, &des3)) << std::hex << GetLastError();
  // 0x0080 in the upper half is 128, the key length in bits that the RC2 rows of the table expect.
  ASSERT_TRUE(CPGenKey(provider, CALG_RC2, 0x00800000, &rc2)) << std::hex << GetLastError();
  ASSERT_TRUE(CPGenKey(provider, CALG_RC4, 0, &rc4)) << std::hex << GetLastError();
  // An RSA pair answers CALG_RSA_SIGN even when it was made as an exchange pair. The DES lengths
  // count the parity bits: 8 bytes are 64 and 24 bytes are 192. RC4 is a stream cipher and so has
  // no mode, and only RC2 has an effective length that differs from its key length.
  const Case cases[] = {
      {exchange, KP_ALGID, true, CALG_RSA_SIGN},
      {exchange, KP_BLOCKLEN, true, 1024},
      {exchange, KP_PERMISSIONS, true, 4},
      {exchange, KP_KEYLEN, false, 0},
      {exchange, KP_MODE, false, 0},
      {des, KP_ALGID, true, CALG_DES},
      {des, KP_KEYLEN, true, 64},
      {des, KP_BLOCKLEN, true, 64},
      {des, KP_MODE, true, CRYPT_MODE_CBC},
      {des, KP_PADDING, true, PKCS5_PADDING},
      {des3, KP_ALGID, true, CALG_3DES},
      {des3, KP_KEYLEN, true, 192},
      {rc2, KP_ALGID, true, CALG_RC2},
      {rc2, KP_KEYLEN, true, 128},
      {rc2, KP_EFFECTIVE_KEYLEN, true, 128},
      {rc4, KP_ALGID, true, CALG_RC4},
      {rc4, KP_KEYLEN, true, 128},
      {rc4, KP_MODE, false, 0},
      {des, KP_EFFECTIVE_KEYLEN, false, 0},
      {des, KP_IV, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("parameter " + std::to_string(c.parameter) + " of key " + std::to_string(c.key));
    BYTE word[4] = {};
    DWORD length = sizeof word;
    // A key answers through the context that made it.
    const HCRYPTPROV owner = c.key == exchange ? second : provider;
    EXPECT_EQ(CPGetKeyParam(owner, c.key, c.parameter, word, &length, 0) != 0, c.ok)
        << std::hex << GetLastError();
    if (c.ok) {
      EXPECT_EQ(length, 4u);
      EXPECT_EQ(word[0] | word[1] << 8 | word[2] << 16 | static_cast<DWORD>(word[3]) << 24, c.value);
    }
  }
  // This release also drops the exchange key's handle. The failing CPDestroyKey further down and
  // the final count of no live keys both rest on it.
  EXPECT_TRUE(CPReleaseContext(second, 0));
  // The effective length set is what decryption and encryption use.
  const BYTE forty[4] = {40, 0, 0, 0};
  // The parameter is a DWORD given as bytes, lowest first, so 40 stands in the first one. Reading
  // it back shows that it replaces the 128 the key started with.
  EXPECT_TRUE(CPSetKeyParam(provider, rc2, KP_EFFECTIVE_KEYLEN, forty, 0));
  BYTE word[4] = {};
  DWORD length = sizeof word;
  EXPECT_TRUE(CPGetKeyParam(provider, rc2, KP_EFFECTIVE_KEYLEN, word, &length, 0));
  EXPECT_EQ(word[0], 40);
  const BYTE ecb[4] = {CRYPT_MODE_ECB, 0, 0, 0}, three[4] = {3, 0, 0, 0};
  EXPECT_TRUE(CPSetKeyParam(provider, des, KP_MODE, ecb, 0));
  EXPECT_EQ(CspGetKeyHandle(des)->mode, static_cast<DWORD>(CRYPT_MODE_ECB));
  EXPECT_FALSE(CPSetKeyParam(provider, des, KP_MODE, three, 0));
  EXPECT_FALSE(CPSetKeyParam(provider, des, KP_ALGID, three, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
  length = 0;
  EXPECT_TRUE(CPGetKeyParam(provider, des, KP_ALGID, nullptr, &length, 0));
  EXPECT_EQ(length, 4u);
  length = 3;
  EXPECT_FALSE(CPGetKeyParam(provider, des, KP_ALGID, word, &length, 0));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);

  // Destroying keys: session keys leave the token, key pairs stay.
  const CK_OBJECT_HANDLE desObject = Object(des), pairObject = Object(signature);
  // The exchange pair's handle went with its context.
  EXPECT_FALSE(CPDestroyKey(provider, exchange));
  for (HCRYPTKEY key : {des, des3, rc2, rc4, signature}) EXPECT_TRUE(CPDestroyKey(provider, key));
  // An empty answer means that the token no longer knows the object. The session is still usable
  // here because the first context has not been released.
  EXPECT_TRUE(Attribute(session, desObject, CKA_KEY_TYPE).empty());
  EXPECT_FALSE(Attribute(session, pairObject, CKA_KEY_TYPE).empty());
  EXPECT_EQ(CspLiveKeys(), 0u);
  EXPECT_FALSE(CPDestroyKey(provider, des));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);

  // The pairs are the container's from now on.
  ASSERT_TRUE(CPGetUserKey(provider, AT_SIGNATURE, &user));
  // A new handle leads to the same token object, so destroying the old handle had not touched the
  // pair.
  EXPECT_EQ(Object(user), pairObject);
  EXPECT_TRUE(CPDestroyKey(provider, user));
  EXPECT_FALSE(CPGenKey(provider, 0, 0, &user));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  // The variable still held the handle destroyed two calls earlier, so this shows that a failed
  // CPGenKey sets it to 0.
  EXPECT_EQ(user, 0u);
  EXPECT_TRUE(CPReleaseContext(provider, 0));

  // pkcs11-tool sees both pairs with the container's identifier.
  const std::string objects = oracle::Run(
      {"pkcs11-tool", "--module", VRN_P11_MODULE, "--slot", "100", "--login", "--pin", kPin, "-O"});
  // These are the hex forms of pair1 and pair2. Each must appear twice, once for the public and
  // once for the private key, and the private one is listed only because the command logs in.
  for (const std::string id : {"7061697231", "7061697232"}) {
    size_t ids = 0;
    for (size_t at = objects.find(id); at != std::string::npos; at = objects.find(id, at + 1)) ++ids;
    EXPECT_EQ(ids, 2u) << id << " in\n" << objects;
  }
}

TEST_F(CspSignTest, SignaturesVerifyWithOpensslAndOpensslsVerifyHere) {
  // Seeds the slot's entry before the provider is opened. The end of the test looks for this same
  // entry with the process number added to it.
  testsupport::WriteConfigFile(false, "[SSL Sessions]\nslot100=1\n");
  const HCRYPTPROV provider = Open("signer");
  ASSERT_NE(provider, 0u);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CPGenKey(provider, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
  const std::string pem = PublicPem(provider, key, "signer");

  struct Case {
    ALG_ID algorithm;
    size_t length;
    DWORD flags;
  };
  // With flags 1 the signature holds the bare digest without the algorithm's identifier, so
  // openssl dgst cannot verify it and the test recovers the content instead. The SSL3 value is
  // signed bare as well. The 70000-byte rows sign a hash that has gone past the 65536-byte limit.
  const Case cases[] = {{CALG_SHA1, 100, 0},     {CALG_MD5, 100, 0},  {CALG_SHA1, 70000, 0},
                        {CALG_MD5, 70000, 0},    {CALG_SHA1, 100, 1}, {CALG_MD5, 70000, 1},
                        {CALG_SSL3_SHAMD5, 0, 0}};
  for (const Case& c : cases) {
    const char* name = c.algorithm == CALG_MD5 ? "md5" : "sha1";
    SCOPED_TRACE(std::string(name) + " " + std::to_string(c.length) + " flags " + std::to_string(c.flags) +
                 " alg " + std::to_string(c.algorithm));
    const std::string data = oracle::Pattern(c.length, c.length + c.flags);
    const HCRYPTHASH hash = Hash(provider, c.algorithm, c.algorithm == CALG_SSL3_SHAMD5 ? "" : data);
    std::string expected;  // what verifyrecover gives, for the raw forms
    if (c.algorithm == CALG_SSL3_SHAMD5) {
      expected = oracle::Pattern(36, 5);
      ASSERT_TRUE(
          CPSetHashParam(provider, hash, HP_HASHVAL, reinterpret_cast<const BYTE*>(expected.data()), 0));
    } else if (c.flags != 0) {
      expected = Text(OpensslDigest(name, data));
    }
    // The result is in CryptoAPI's order and is turned round before openssl reads it. For the
    // 1024-bit key it has 1024 / 8 = 128 bytes.
    const Bytes signature = Sign(provider, hash, AT_SIGNATURE, c.flags);
    ASSERT_EQ(signature.size(), 128u) << std::hex << GetLastError();
    const std::string sigPath = Write("sig.bin", Text(Reversed(signature)));
    // An empty expected value picks the ordinary check over the data. Otherwise openssl shows what
    // was signed and that is compared byte for byte.
    if (expected.empty()) {
      const std::string dataPath = Write("data.bin", data);
      EXPECT_EQ(oracle::Run({"openssl", "dgst", std::string("-") + name, "-verify", pem, "-signature",
                             sigPath, dataPath}),
                "Verified OK\n");
    } else {
      EXPECT_EQ(
          oracle::Run({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", pem, "-in", sigPath}),
          expected);
    }
    // The provider verifies its own signature with the key; the caller's
    // bytes stay as given, also when they do not verify.
    if (c.algorithm != CALG_SSL3_SHAMD5 && c.flags == 0) {
      // Only the ordinary form is checked here, since the verify call passes flags 0 and so
      // expects the digest with its algorithm's identifier.
      const HCRYPTHASH again = Hash(provider, c.algorithm, data);
      EXPECT_TRUE(CPVerifySignature(provider, again, signature.data(), static_cast<DWORD>(signature.size()),
                                    key, nullptr, 0))
          << std::hex << GetLastError();
      Bytes wrong = signature;
      wrong[5] ^= 1;
      // The provider works in the other byte order inside, so this copy shows that it does not
      // leave the caller's buffer turned round, even after a failed verification.
      const Bytes given = wrong;
      EXPECT_FALSE(CPVerifySignature(provider, again, wrong.data(), static_cast<DWORD>(wrong.size()), key,
                                     nullptr, 0));
      EXPECT_EQ(GetLastError(), NTE_FAIL);
      EXPECT_EQ(wrong, given);
      EXPECT_TRUE(CPDestroyHash(provider, again));
    }
    EXPECT_TRUE(CPDestroyHash(provider, hash));
  }
  // The SSL3 signature recorded this process for the slot.
  std::string sessions;
  // The text of every .ini file under the home folder is joined, so the test does not depend on
  // where exactly the provider keeps its file.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree_.Path("home"))) {
    if (entry.is_regular_file() && entry.path().extension() == ".ini") {
      sessions += testsupport::ReadFile(entry.path().string());
    }
  }
  EXPECT_NE(sessions.find("[SSL Sessions]"), std::string::npos) << sessions;
  // The entry keeps its 1 and gets this process's number after a semicolon, for example
  // slot100=1;4242 in process 4242.
  EXPECT_NE(sessions.find("slot100=1;" + std::to_string(getpid())), std::string::npos) << sessions;
  EXPECT_TRUE(CPDestroyKey(provider, key));
  EXPECT_TRUE(CPReleaseContext(provider, 0));
}

TEST_F(CspSignTest, OpensslsSignaturesVerifyInEitherDigestOrder) {
  const HCRYPTPROV provider = Open("imported");
  ASSERT_NE(provider, 0u);
  const std::string keyPem = tree_.Path("openssl.key");
  const HCRYPTKEY key = ImportOpensslKey(provider, keyPem);
  const std::string data = oracle::Pattern(5000, 11);
  const std::string dataPath = Write("data.bin", data);
  for (const char* name : {"sha1", "md5"}) {
    SCOPED_TRACE(name);
    const ALG_ID algorithm = std::strcmp(name, "md5") == 0 ? CALG_MD5 : CALG_SHA1;
    const std::string signature =
        oracle::Run({"openssl", "dgst", std::string("-") + name, "-sign", keyPem, dataPath});
    ASSERT_EQ(signature.size(), 128u);
    // openssl's signature is brought into CryptoAPI's order once, and the same bytes then serve
    // all the calls below.
    Bytes given = Reversed(ToBytes(signature));
    const HCRYPTHASH hash = Hash(provider, algorithm, data);
    EXPECT_TRUE(
        CPVerifySignature(provider, hash, given.data(), static_cast<DWORD>(given.size()), key, nullptr, 0))
        << std::hex << GetLastError();
    // A digest over the whole value (the hash digesting) verifies the same.
    HCRYPTHASH big = 0;
    ASSERT_TRUE(CPCreateHash(provider, algorithm, 0, 0, &big));
    const Bytes digest = OpensslDigest(name, data);
    ASSERT_TRUE(CPSetHashParam(provider, big, HP_HASHVAL, digest.data(), 0));
    EXPECT_TRUE(
        CPVerifySignature(provider, big, given.data(), static_cast<DWORD>(given.size()), key, nullptr, 0));
    // A signer that placed the digest reversed: the second attempt.
    const Bytes reversedDigest = Reversed(digest);
    // A set value may be replaced on the same hash. With the reversed digest the first comparison
    // fails, and CPVerifySignature tries again with the digest turned round, so the signature is
    // accepted in either order.
    ASSERT_TRUE(CPSetHashParam(provider, big, HP_HASHVAL, reversedDigest.data(), 0));
    EXPECT_TRUE(
        CPVerifySignature(provider, big, given.data(), static_cast<DWORD>(given.size()), key, nullptr, 0));
    EXPECT_FALSE(
        CPVerifySignature(provider, big, given.data(), static_cast<DWORD>(given.size()), key, nullptr, 2));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    EXPECT_TRUE(CPDestroyHash(provider, big));
    EXPECT_TRUE(CPDestroyHash(provider, hash));
  }
  // The failed first attempt is traced before the success, which proves that the reversed digest
  // really took the second way.
  EXPECT_TRUE(InOrder(Trace(), {"CSP - Failed to verify", "CSP - VerifySignature ... (OK)"}));
  EXPECT_TRUE(CPDestroyKey(provider, key));
  EXPECT_TRUE(CPReleaseContext(provider, 0));
}

TEST_F(CspSignTest, SigningWithoutAKeyOrABufferThatFitsFails) {
  const HCRYPTPROV provider = Open("nokey");
  ASSERT_NE(provider, 0u);
  const HCRYPTHASH hash = Hash(provider, CALG_SHA1, "data");
  DWORD length = 0;
  // Even the question for the length needs a key, because the length is that of the key's modulus.
  EXPECT_FALSE(CPSignHash(provider, hash, AT_SIGNATURE, nullptr, 0, nullptr, &length));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  // The container still has no key, yet the answer is NTE_BAD_FLAGS, so flags are judged before
  // the key is looked for.
  EXPECT_FALSE(CPSignHash(provider, hash, AT_SIGNATURE, nullptr, 2, nullptr, &length));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CPGenKey(provider, AT_SIGNATURE, 0, &key));
  EXPECT_TRUE(CPSignHash(provider, hash, AT_SIGNATURE, nullptr, 0, nullptr, &length));
  EXPECT_EQ(length, 128u);
  // One byte less than the 128 the key needs. Signing answers ERROR_MORE_DATA here, while RSA
  // encryption into a short buffer answers NTE_BAD_LEN.
  Bytes signature(127);
  length = 127;
  EXPECT_FALSE(CPSignHash(provider, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_TRUE(InOrder(Trace(), {"CSP - Buffer too small, 128 bytes needed"}));
  EXPECT_TRUE(CPDestroyKey(provider, key));
  EXPECT_TRUE(CPDestroyHash(provider, hash));
  EXPECT_TRUE(CPReleaseContext(provider, 0));
}

// openssl enc's name of a cipher, its key bits for CPGenKey, whether it
// needs the legacy provider and its vector.
struct CipherCase {
  ALG_ID algorithm;
  DWORD keyBits;  // 0: the default
  const char* openssl;
  // Single DES, RC2 and RC4 are in openssl's legacy provider, which has to be loaded by extra
  // options on the command line.
  bool legacy;
  bool iv;
};

TEST_F(CspSignTest, SessionKeysEncryptAndDecryptAsOpensslEncInOneAndInThreeSteps) {
  const HCRYPTPROV provider = Open("crypt");
  ASSERT_NE(provider, 0u);
  const CipherCase cases[] = {
      {CALG_3DES, 0, "des-ede3-cbc", false, true}, {CALG_DES, 0, "des-cbc", true, true},
      {CALG_RC2, 0, "rc2-cbc", true, true},        {CALG_RC2, 40, "rc2-40-cbc", true, true},
      {CALG_RC4, 0, "rc4", true, false},
  };
  // 50 bytes do not fill the 8-byte blocks, so the block ciphers pad to 56 while RC4 stays at 50.
  const std::string plain = oracle::Pattern(50, 21);
  const Bytes iv = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const CipherCase& c : cases) {
    SCOPED_TRACE(c.openssl);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CPGenKey(provider, c.algorithm, c.keyBits << 16, &key)) << std::hex << GetLastError();
    // RC4 gets the vector too although openssl is given none for it, so the equal outputs show
    // that it has no effect there.
    ASSERT_TRUE(CPSetKeyParam(provider, key, KP_IV, iv.data(), 0));
    // openssl needs the key's raw bytes, which works only because the token gives out the value of
    // these session keys.
    const Bytes value = Attribute(Record(provider)->session, Object(key), CKA_VALUE);
    ASSERT_FALSE(value.empty());
    std::vector<std::string> command = {"openssl", "enc", std::string("-") + c.openssl, "-K",
                                        oracle::Hex(value.data(), value.size())};
    if (c.iv) command.insert(command.end(), {"-iv", oracle::Hex(iv.data(), iv.size())});
    if (c.legacy)
      command.insert(command.end(), oracle::LegacyProviders().begin(), oracle::LegacyProviders().end());
    const std::string expected = oracle::Run(command, plain);
    ASSERT_NE(expected, "<failed>");

    // One call.
    Bytes buffer(64);
    std::memcpy(buffer.data(), plain.data(), plain.size());
    DWORD length = static_cast<DWORD>(plain.size());
    ASSERT_TRUE(CPEncrypt(provider, key, 0, 1, 0, buffer.data(), &length, static_cast<DWORD>(buffer.size())))
        << std::hex << GetLastError();
    EXPECT_EQ(Text(Bytes(buffer.begin(), buffer.begin() + length)), expected);

    // Three steps, the last one final.
    std::string steps;
    // The same key starts again from its vector after the final call above, or these steps could
    // not give the same text. 20 is no multiple of 8, so for a block cipher at least 4 bytes wait
    // after the first step and have to be carried into the next.
    for (const auto& [offset, count] : std::vector<std::pair<size_t, size_t>>{{0, 20}, {20, 20}, {40, 10}}) {
      // A step can give more than it was fed, by the bytes carried over and by the padding. With 4
      // bytes waiting, 20 more can give 24, so there are 16 bytes to spare.
      Bytes part(count + 16);
      std::memcpy(part.data(), plain.data() + offset, count);
      DWORD partLength = static_cast<DWORD>(count);
      ASSERT_TRUE(CPEncrypt(provider, key, 0, offset == 40, 0, part.data(), &partLength,
                            static_cast<DWORD>(part.size())))
          << std::hex << GetLastError();
      steps += Text(Bytes(part.begin(), part.begin() + partLength));
    }
    EXPECT_EQ(steps, expected);

    // openssl's cipher text decrypts, in one call and in three steps, no
    // step writing more than its input's length (an exact-size buffer each).
    Bytes cipher = ToBytes(expected);
    length = static_cast<DWORD>(cipher.size());
    ASSERT_TRUE(CPDecrypt(provider, key, 0, 1, 0, cipher.data(), &length)) << std::hex << GetLastError();
    EXPECT_EQ(Text(Bytes(cipher.begin(), cipher.begin() + length)), plain);
    std::string decrypted;
    // The first piece is shorter than a block. For 56 bytes the pieces are 7, 24 and 25, for RC4's
    // 50 bytes they are 7, 24 and 19.
    const size_t first = std::min<size_t>(7, expected.size()),
                 second = std::min<size_t>(24, expected.size() - first);
    for (const auto& [offset, count] : std::vector<std::pair<size_t, size_t>>{
             {0, first}, {first, second}, {first + second, expected.size() - first - second}}) {
      auto part = std::make_unique<BYTE[]>(count + 1);
      std::memcpy(part.get(), expected.data() + offset, count);
      DWORD partLength = static_cast<DWORD>(count);
      const bool final = offset + count == expected.size();
      // With a block cipher 7 + 24 = 31 bytes give at most 24 of plain text, so of the 50 at least
      // 26 are left for the last step, whose input is only 25 long. That step then has to fail
      // instead of writing past its input's length. RC4 gives as much as it is fed and does not
      // come here.
      if (!CPDecrypt(provider, key, 0, final, 0, part.get(), &partLength)) {
        // The rest did not fit the last step's input: it comes with the next final call.
        ASSERT_EQ(GetLastError(), ERROR_MORE_DATA);
        ASSERT_TRUE(final);
        // The failed call left the size of the rest in partLength. The buffer is made that large,
        // and the next final call fills it without taking its contents as more cipher text.
        auto rest = std::make_unique<BYTE[]>(partLength);
        ASSERT_TRUE(CPDecrypt(provider, key, 0, 1, 0, rest.get(), &partLength));
        decrypted += std::string(reinterpret_cast<char*>(rest.get()), partLength);
        continue;
      }
      EXPECT_LE(partLength, count);
      decrypted += std::string(reinterpret_cast<char*>(part.get()), partLength);
    }
    EXPECT_EQ(decrypted, plain);
    EXPECT_TRUE(CPDestroyKey(provider, key));
  }

  // ECB when the mode says so: no vector, no padding.
  HCRYPTKEY des = 0;
  ASSERT_TRUE(CPGenKey(provider, CALG_DES, 0, &des));
  const BYTE ecb[4] = {CRYPT_MODE_ECB, 0, 0, 0};
  ASSERT_TRUE(CPSetKeyParam(provider, des, KP_MODE, ecb, 0));
  const Bytes value = Attribute(Record(provider)->session, Object(des), CKA_VALUE);
  std::vector<std::string> command = {"openssl", "enc", "-des-ecb",
                                      "-nopad",  "-K",  oracle::Hex(value.data(), value.size())};
  command.insert(command.end(), oracle::LegacyProviders().begin(), oracle::LegacyProviders().end());
  // Without padding the text has to be whole blocks. 16 bytes are two DES blocks and stay 16, so
  // the buffer needs no spare room, whereas the padded CBC form would need 24.
  const std::string block = plain.substr(0, 16);
  Bytes buffer = ToBytes(block);
  DWORD length = 16;
  ASSERT_TRUE(CPEncrypt(provider, des, 0, 1, 0, buffer.data(), &length, 16)) << std::hex << GetLastError();
  EXPECT_EQ(Text(buffer), oracle::Run(command, block));
  ASSERT_TRUE(CPDecrypt(provider, des, 0, 1, 0, buffer.data(), &length));
  EXPECT_EQ(Text(buffer), block);
  EXPECT_TRUE(CPDestroyKey(provider, des));
  EXPECT_TRUE(CPReleaseContext(provider, 0));
}

TEST_F(CspSignTest, RsaEncryptionAgainstOpensslPkeyutlAndItsLimits) {
  const HCRYPTPROV provider = Open("rsa");
  ASSERT_NE(provider, 0u);
  const std::string keyPem = tree_.Path("rsa.key");
  const HCRYPTKEY key = ImportOpensslKey(provider, keyPem);
  // 117 is the most that one block carries: PKCS #1 v1.5 padding takes at least 11 of the 128
  // bytes. 118 is refused further down with NTE_BAD_DATA.
  const std::string plain = oracle::Pattern(117, 4);
  DWORD length = 117;
  ASSERT_TRUE(CPEncrypt(provider, key, 0, 1, 0, nullptr, &length, 0));
  EXPECT_EQ(length, 128u);
  Bytes buffer(128);
  std::memcpy(buffer.data(), plain.data(), plain.size());
  // The length is both input and output and holds 128 after the size question, so it is set anew
  // before each call.
  length = 117;
  EXPECT_FALSE(CPEncrypt(provider, key, 0, 1, 0, buffer.data(), &length, 127));
  EXPECT_EQ(GetLastError(), NTE_BAD_LEN);
  length = 117;
  ASSERT_TRUE(CPEncrypt(provider, key, 0, 1, 0, buffer.data(), &length, 128)) << std::hex << GetLastError();
  ASSERT_EQ(length, 128u);
  // Not reversed: openssl takes it as it is.
  const std::string cipherPath = Write("rsa.bin", Text(buffer));
  EXPECT_EQ(oracle::Run({"openssl", "pkeyutl", "-decrypt", "-inkey", keyPem, "-in", cipherPath}), plain);
  length = 118;
  EXPECT_FALSE(CPEncrypt(provider, key, 0, 1, 0, buffer.data(), &length, 128));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  length = 20;
  // RSA takes a single block, so a call that is not the final one is refused whatever its length.
  EXPECT_FALSE(CPEncrypt(provider, key, 0, 0, 0, buffer.data(), &length, 128));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // openssl's cipher text decrypts with the private key of the pair.
  const std::string pub = tree_.Path("rsa.pub");
  ASSERT_NE(oracle::Run({"openssl", "rsa", "-in", keyPem, "-pubout", "-out", pub}), "<failed>");
  const std::string message = "the session key";
  Bytes cipher = ToBytes(oracle::Run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pub}, message));
  ASSERT_EQ(cipher.size(), 128u);
  length = 128;
  ASSERT_TRUE(CPDecrypt(provider, key, 0, 1, 0, cipher.data(), &length)) << std::hex << GetLastError();
  EXPECT_EQ(Text(Bytes(cipher.begin(), cipher.begin() + length)), message);
  EXPECT_TRUE(CPDestroyKey(provider, key));

  // Random bytes from the token.
  Bytes first(32), second(32);
  EXPECT_TRUE(CPGenRandom(provider, 32, first.data()));
  EXPECT_TRUE(CPGenRandom(provider, 32, second.data()));
  // Two honest draws of 32 bytes are equal with a chance of 1 in 2^256, so equality would mean
  // that the buffers were not filled at random.
  EXPECT_NE(first, second);
  EXPECT_TRUE(CPGenRandom(provider, 0, nullptr));
  EXPECT_TRUE(CPReleaseContext(provider, 0));
}

// The places of a 1024-bit PRIVATEKEYBLOB's values whose last byte (the most
// significant) is zero: a value shorter than its place.
bool HasShortValue(const Bytes& blob) {
  // Walks the values in the order the blob has them: modulus, two primes, two exponents,
  // coefficient, private exponent. After each step at is the end of a value: 148, 212, 276, 340,
  // 404, 468 and 596. The modulus is left out, as it fills its place. A private exponent of 127
  // bytes is seen as a zero at 595.
  const size_t n = 128, half = 64;
  const size_t places[] = {n, half, half, half, half, half, n};
  size_t at = 20;
  for (size_t i = 0; i < std::size(places); ++i) {
    at += places[i];
    if (i > 0 && blob[at - 1] == 0) return true;
  }
  return false;
}

Bytes Export(HCRYPTPROV provider, HCRYPTKEY key, HCRYPTKEY exportKey, BYTE type) {
  // Works for all three blob types, where exportKey is 0 except for a SIMPLEBLOB. An empty result
  // means that one of the two calls failed, with its reason in GetLastError.
  DWORD length = 0;
  if (!CPExportKey(provider, key, exportKey, type, 0, nullptr, &length)) return {};
  Bytes blob(length);
  if (!CPExportKey(provider, key, exportKey, type, 0, blob.data(), &length)) return {};
  blob.resize(length);
  return blob;
}

TEST_F(CspSignTest, OpensslsKeyBlobsImportAndExportByteIdentical) {
  const HCRYPTPROV provider = Open("blobs");
  ASSERT_NE(provider, 0u);
  const CK_SESSION_HANDLE session = Record(provider)->session;
  // Generated keys, and two fixtures whose private exponent or second CRT
  // exponent is a byte shorter than its place.
  const std::string fixtures = std::string(VRN_SOURCE_DIR) + "/tests/fixtures/csp/";
  const std::vector<std::string> shortKeys = {fixtures + "short_d.pem", fixtures + "short_dmq1.pem"};
  constexpr size_t kGenerated = 8;
  // Whether a generated key has a short value is chance, so the fixtures make sure that the case
  // occurs in every run.
  bool shortSeen = false;
  for (size_t keys = 0; keys < kGenerated + shortKeys.size(); ++keys) {
    SCOPED_TRACE("key " + std::to_string(keys));
    std::string pem = tree_.Path("blob.key");
    if (keys < kGenerated) {
      ASSERT_NE(oracle::Run({"openssl", "genrsa", "-out", pem, "1024"}), "<failed>");
    } else {
      pem = shortKeys[keys - kGenerated];
    }
    Bytes blob, pub;
    ASSERT_NO_FATAL_FAILURE(OpensslKeyBlobs(pem, &blob, &pub));
    shortSeen = shortSeen || HasShortValue(blob);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(
        CPImportKey(provider, blob.data(), static_cast<DWORD>(blob.size()), 0, CRYPT_EXPORTABLE, &key))
        << std::hex << GetLastError();
    // The private blob comes out only because the import asked for CRYPT_EXPORTABLE. Equal bytes
    // also mean that short values were filled up with zeros to their places again.
    EXPECT_EQ(Export(provider, key, 0, PRIVATEKEYBLOB), blob);
    EXPECT_EQ(Export(provider, key, 0, PUBLICKEYBLOB), pub);
    // The imported private key: private, not sensitive when exportable.
    CK_OBJECT_HANDLE privateKey = 0;
    ASSERT_TRUE(HelperPkcs11FindKeyById(session, Object(key), true, &privateKey));
    // Both start as the opposite of what is expected, so values the token did not write cannot
    // pass.
    CK_BBOOL isPrivate = CK_FALSE, sensitive = CK_TRUE;
    CK_ATTRIBUTE flags[] = {{CKA_PRIVATE, &isPrivate, 1}, {CKA_SENSITIVE, &sensitive, 1}};
    ASSERT_EQ(WrapperPkcs11().GetAttributeValue(session, privateKey, flags, 2), CKR_OK);
    EXPECT_EQ(isPrivate, CK_TRUE);
    EXPECT_EQ(sensitive, CK_FALSE);
    // CPDestroyKey leaves a key pair on the token, so both objects are removed by hand before the
    // next round imports another pair into the same container. The public one goes last because
    // its handle is read from the key.
    WrapperPkcs11().DestroyObject(session, privateKey);
    WrapperPkcs11().DestroyObject(session, Object(key));
    // The object behind the handle is already gone, so the call may also fail with
    // ERROR_INVALID_HANDLE.
    EXPECT_TRUE(CPDestroyKey(provider, key) || GetLastError() == ERROR_INVALID_HANDLE);
  }
  EXPECT_TRUE(shortSeen) << "the fixtures have a value shorter than its place";

  // A key imported without CRYPT_EXPORTABLE is sensitive and stays inside.
  const std::string pem = tree_.Path("inside.key"), blobPath = tree_.Path("inside.bin");
  ASSERT_NE(oracle::Run({"openssl", "genrsa", "-out", pem, "1024"}), "<failed>");
  ASSERT_NE(oracle::Run({"openssl", "rsa", "-in", pem, "-outform", "MSBLOB", "-out", blobPath}), "<failed>");
  const Bytes blob = ToBytes(testsupport::ReadFile(blobPath));
  HCRYPTKEY inside = 0;
  ASSERT_TRUE(CPImportKey(provider, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &inside));
  DWORD length = 0;
  // The refusal comes already at the question for the length, before any buffer is offered.
  EXPECT_FALSE(CPExportKey(provider, inside, 0, PRIVATEKEYBLOB, 0, nullptr, &length));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
  EXPECT_TRUE(InOrder(Trace(), {"CSP - Key not exportable"}));
  // Its public half gives openssl's modulus.
  const Bytes pub = Export(provider, inside, 0, PUBLICKEYBLOB);
  const std::string pubPath = Write("inside.pub", Text(pub));
  EXPECT_EQ(
      oracle::Run({"openssl", "rsa", "-pubin", "-inform", "MSBLOB", "-in", pubPath, "-noout", "-modulus"}),
      oracle::Run({"openssl", "rsa", "-in", pem, "-noout", "-modulus"}));
  EXPECT_TRUE(CPReleaseContext(provider, 0));
}

TEST_F(CspSignTest, SimpleBlobsBothWaysAgainstOpensslPkeyutl) {
  const HCRYPTPROV provider = Open("simple");
  ASSERT_NE(provider, 0u);
  const std::string pem = tree_.Path("simple.key"), pub = tree_.Path("simple.pub");
  const HCRYPTKEY pair = ImportOpensslKey(provider, pem);
  ASSERT_NE(oracle::Run({"openssl", "rsa", "-in", pem, "-pubout", "-out", pub}), "<failed>");
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE wrap = {CKA_WRAP, &yes, 1};
  // A public key may wrap another key only when its CKA_WRAP is true, and the SIMPLEBLOB export
  // below wraps the session key under this one.
  WrapperPkcs11().SetAttributeValue(Record(provider)->session, Object(pair), &wrap, 1);

  // Export: the session key wrapped under openssl's public key.
  HCRYPTKEY des3 = 0;
  ASSERT_TRUE(CPGenKey(provider, CALG_3DES, 0, &des3));
  const Bytes value = Attribute(Record(provider)->session, Object(des3), CKA_VALUE);
  const Bytes blob = Export(provider, des3, pair, SIMPLEBLOB);
  // 12 bytes of header come before the wrapped key, which is as long as the 1024-bit modulus, 128
  // bytes.
  ASSERT_EQ(blob.size(), 12u + 128u) << std::hex << GetLastError();
  EXPECT_EQ(oracle::Hex(blob.data(), 12),
            "0102000003660000"
            "00a40000");
  // The header is cut off and the rest turned round, so that openssl gets the wrapped key in its
  // own order. What it decrypts must be the raw session key.
  const std::string wrapped = Write("wrapped.bin", Text(Reversed(Bytes(blob.begin() + 12, blob.end()))));
  EXPECT_EQ(oracle::Run({"openssl", "pkeyutl", "-decrypt", "-inkey", pem, "-in", wrapped}), Text(value));
  DWORD length = 0;
  EXPECT_FALSE(CPExportKey(provider, des3, 0, SIMPLEBLOB, 0, nullptr, &length));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);

  // Import: a key openssl wrapped decrypts openssl enc's cipher text.
  const std::string raw = oracle::Pattern(24, 77);
  const Bytes iv = {9, 8, 7, 6, 5, 4, 3, 2};
  const Bytes sealed =
      Reversed(ToBytes(oracle::Run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pub}, raw)));
  ASSERT_EQ(sealed.size(), 128u);
  // The same 12 header bytes that the export above was checked for, now put before a key that
  // openssl wrapped.
  Bytes simple = {0x01, 0x02, 0x00, 0x00, 0x03, 0x66, 0x00, 0x00, 0x00, 0xa4, 0x00, 0x00};
  simple.insert(simple.end(), sealed.begin(), sealed.end());
  HCRYPTKEY imported = 0;
  ASSERT_TRUE(CPImportKey(provider, simple.data(), static_cast<DWORD>(simple.size()), pair, 0, &imported))
      << std::hex << GetLastError();
  // An imported key does not know the vector openssl used, so it has to be set before decrypting
  // or the first block would come out wrong.
  ASSERT_TRUE(CPSetKeyParam(provider, imported, KP_IV, iv.data(), 0));
  const std::string plain = "a message for the imported key";
  Bytes cipher = ToBytes(oracle::Run(
      {"openssl", "enc", "-des-ede3-cbc", "-K", oracle::Hex(raw), "-iv", oracle::Hex(iv.data(), iv.size())},
      plain));
  length = static_cast<DWORD>(cipher.size());
  ASSERT_TRUE(CPDecrypt(provider, imported, 0, 1, 0, cipher.data(), &length)) << std::hex << GetLastError();
  EXPECT_EQ(Text(Bytes(cipher.begin(), cipher.begin() + length)), plain);

  // The size, version and type refusals.
  struct Case {
    Bytes blob;
    HCRYPTKEY unwrap;
    DWORD error;
  };
  Bytes publicBlob(148, 0);
  const uint8_t publicHead[] = {0x06, 0x02, 0, 0, 0x00, 0xa4, 0, 0, 'R', 'S', 'A', '1', 0x00, 0x04, 0, 0};
  std::memcpy(publicBlob.data(), publicHead, sizeof publicHead);
  Bytes badMagic = publicBlob;
  badMagic[11] = '2';
  Bytes version3 = publicBlob;
  // The blob's modulus is all zeros as well, so the expected NTE_BAD_VER also shows that the
  // version is judged before the values.
  version3[1] = 3;
  Bytes rc5 = simple;
  rc5[4] = 0x0d;  // CALG_RC5
  Bytes otherWrap = simple;
  // Changes only the wrapping algorithm named in the header. The import fails with NTE_BAD_ALGID
  // although the right key pair is passed.
  otherWrap[9] = 0x24;
  // The cut blobs fall short at different places: one byte at the end of the modulus, within the
  // 12-byte header of the wrapped key, and at 7 bytes, less than the common 8-byte header. The
  // unchanged simple blob fails only because no unwrapping key is given.
  const Case cases[] = {
      {Bytes(publicBlob.begin(), publicBlob.end() - 1), 0, NTE_BAD_DATA},
      {badMagic, 0, NTE_BAD_DATA},
      {version3, 0, NTE_BAD_VER},
      {Bytes(7, 0x06), 0, NTE_BAD_TYPE},
      {Bytes(simple.begin(), simple.begin() + 10), pair, NTE_BAD_DATA},
      {simple, 0, NTE_BAD_KEY},
      {otherWrap, pair, NTE_BAD_ALGID},
      {rc5, pair, NTE_BAD_TYPE},
      {Bytes{0x05, 0x02, 0, 0, 0, 0, 0, 0}, 0, ERROR_CALL_NOT_IMPLEMENTED},
      {Bytes{0x07, 0x02, 0, 0, 0x00, 0xa4, 0, 0, 'R', 'S', 'A', '2', 0x00, 0x04, 0, 0, 1, 0, 1, 0, 0}, 0,
       NTE_BAD_DATA},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // Starts as something other than 0, so the check below holds only if the failing call writes
    // the handle.
    HCRYPTKEY key = 0x1234;
    const Case& c = cases[i];
    EXPECT_FALSE(CPImportKey(provider, c.blob.data(), static_cast<DWORD>(c.blob.size()), c.unwrap, 0, &key));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(key, 0u) << "a failed import leaves no handle behind";
  }
  EXPECT_FALSE(CPExportKey(provider, des3, 0, 9, 0, nullptr, &length));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
  EXPECT_TRUE(CPReleaseContext(provider, 0));
}

// Blobs of the right size whose values no RSA key has are refused before
// the token sees them; the handle of every failed import is 0.
TEST_F(CspSignTest, KeyBlobsNoRsaKeyHasAreRefusedAsBadData) {
  const HCRYPTPROV provider = Open("junk");
  ASSERT_NE(provider, 0u);
  const std::string pem = tree_.Path("junk.key");
  ASSERT_NE(oracle::Run({"openssl", "genrsa", "-out", pem, "1024"}), "<failed>");
  Bytes privateBlob, publicBlob;
  ASSERT_NO_FATAL_FAILURE(OpensslKeyBlobs(pem, &privateBlob, &publicBlob));
  // The common header takes 8 bytes, then come magic and bit length with 4 each, so the exponent
  // stands at 16 and the modulus at 20. Public and private blobs share this start, and the same
  // changes therefore fit both.
  constexpr size_t kExponent = 16, kModulus = 20, kModulusLength = 128;
  // Works on a copy, so the two blobs from openssl stay whole for the further cases and for the
  // import at the end that must succeed.
  const auto changed = [](Bytes blob, auto change) {
    change(blob);
    return blob;
  };
  const auto exponent = [&](uint32_t value) {
    // The inner function copies value because it runs after exponent has returned. The bytes are
    // written lowest first, so 1 becomes 01 00 00 00.
    return [=](Bytes& blob) {
      for (size_t i = 0; i < 4; ++i) blob[kExponent + i] = static_cast<uint8_t>(value >> (8 * i));
    };
  };
  const auto zeroModulus = [&](Bytes& blob) {
    std::fill(blob.begin() + kModulus, blob.begin() + kModulus + kModulusLength, 0);
  };
  // The modulus stands lowest byte first, so its first byte holds the lowest bit. The product of
  // two odd primes is odd, so clearing that bit gives a number that no RSA key has.
  const auto evenModulus = [&](Bytes& blob) { blob[kModulus] &= 0xfe; };
  // Bit length 1024 over a modulus of 512 bits.
  const auto halfModulus = [&](Bytes& blob) {
    // Clears the bytes from 84 to 147, the upper half. The number stays odd and nonzero, so the
    // bit length is the only thing left to refuse it for.
    std::fill(blob.begin() + kModulus + kModulusLength / 2, blob.begin() + kModulus + kModulusLength, 0);
  };
  struct Case {
    const char* name;
    Bytes blob;
  };
  const Case cases[] = {
      {"public, all zero values", changed(changed(publicBlob, zeroModulus), exponent(0))},
      {"public, zero modulus", changed(publicBlob, zeroModulus)},
      {"public, even modulus", changed(publicBlob, evenModulus)},
      {"public, exponent 0", changed(publicBlob, exponent(0))},
      {"public, exponent 1", changed(publicBlob, exponent(1))},
      {"public, bit length over the modulus", changed(publicBlob, halfModulus)},
      {"private, zero modulus", changed(privateBlob, zeroModulus)},
      {"private, even modulus", changed(privateBlob, evenModulus)},
      {"private, exponent 1", changed(privateBlob, exponent(1))},
      {"private, bit length over the modulus", changed(privateBlob, halfModulus)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HCRYPTKEY key = 0x1234;
    EXPECT_FALSE(CPImportKey(provider, c.blob.data(), static_cast<DWORD>(c.blob.size()), 0, 0, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
    EXPECT_EQ(key, 0u);
  }
  EXPECT_TRUE(InOrder(Trace(), {"CSP - Bad data"}));

  // The sound blobs still import, also one whose bit length counts a
  // leading zero byte of the modulus, as a token may store it.
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CPImportKey(provider, publicBlob.data(), static_cast<DWORD>(publicBlob.size()), 0, 0, &key))
      << std::hex << GetLastError();
  EXPECT_NE(key, 0u);
  Bytes padded(publicBlob.begin(), publicBlob.end());
  // The added zero is the most significant byte, so the number is unchanged while its place grows
  // to 129 bytes. 129 * 8 = 1032 is 0x0408, written as 08 04. One leading zero byte is accepted,
  // unlike the half modulus above.
  padded.push_back(0);
  padded[12] = 0x08;  // 1032 bits
  padded[13] = 0x04;
  HCRYPTKEY paddedKey = 0;
  EXPECT_TRUE(CPImportKey(provider, padded.data(), static_cast<DWORD>(padded.size()), 0, 0, &paddedKey))
      << std::hex << GetLastError();
  EXPECT_TRUE(CPReleaseContext(provider, 0));
}

// A new key set makes a soft token with the name's label; the token has no
// PIN until the first logon of the key set gives it one, so the acquire
// with CRYPT_NEWKEYSET goes on (also again, before a PIN was given), while
// one without it still finds no PIN.
TEST_F(CspSignTest, ANewKeySetMakesASoftTokenWhoseFirstLogonSetsItsPin) {
  // The literal is split because a hex escape takes every hex digit that follows it: written
  // together, \x9f and the e would be read as a single escape.
  const std::string label =
      "Gr\xc3\xbc\xc3\x9f"
      "e Set";
  // The name gives the token's label first and then the container, whose name n1 becomes the
  // identifier 6e31 looked for at the end.
  const std::string name = "\\" + label + "\\n1";
  const HCRYPTPROV made = Acquire(name.c_str(), CRYPT_NEWKEYSET);
  ASSERT_NE(made, 0u) << std::hex << GetLastError() << Dump();
  const CK_SLOT_ID slot = Record(made)->slot;
  EXPECT_EQ(slot, kSoftSlot + 1);
  EXPECT_EQ(Label(slot), label);
  HCRYPTKEY key = 0;
  EXPECT_FALSE(CPGetUserKey(made, AT_SIGNATURE, &key));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  EXPECT_TRUE(CPReleaseContext(made, 0));

  // No PIN yet: only a new key set is acquired.
  struct Case {
    DWORD flags;
    DWORD error;
  };
  // The acquire without the flag comes first, while the token surely has no PIN. The second one
  // finds the token made before, in the same slot, and does not make another.
  for (const Case c : {Case{0, NTE_BAD_KEYSET}, Case{CRYPT_NEWKEYSET, 0}}) {
    SCOPED_TRACE(c.flags);
    const HCRYPTPROV again = Acquire(name.c_str(), c.flags);
    EXPECT_EQ(again != 0, c.error == 0);
    if (again == 0) {
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_TRUE(InOrder(Trace(), {"CSP - No PIN for token"}));
    } else {
      EXPECT_EQ(Record(again)->slot, slot);
      EXPECT_TRUE(CPReleaseContext(again, 0));
    }
  }

  // The first logon sets the PIN; the key pair follows.
  const HCRYPTPROV provider = Open(name.c_str(), CRYPT_NEWKEYSET);
  ASSERT_NE(provider, 0u);
  ASSERT_TRUE(CPGenKey(provider, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError() << Dump();
  EXPECT_TRUE(CPDestroyKey(provider, key));
  ASSERT_TRUE(CPGetUserKey(provider, AT_SIGNATURE, &key));
  EXPECT_TRUE(CPDestroyKey(provider, key));
  EXPECT_TRUE(CPReleaseContext(provider, 0));
  // The same call that failed with NTE_BAD_KEYSET before the logon now succeeds, so the PIN was
  // stored on the token.
  const HCRYPTPROV later = Acquire(name.c_str(), 0);
  ASSERT_NE(later, 0u) << std::hex << GetLastError();
  EXPECT_TRUE(CPReleaseContext(later, 0));

  // pkcs11-tool sees the token's label, the PIN and the pair's identifier.
  const std::string slots = oracle::Run({"pkcs11-tool", "--module", VRN_P11_MODULE, "-L"});
  const size_t at = slots.find("(0x65)");
  ASSERT_NE(at, std::string::npos) << slots;
  const size_t labelAt = slots.find("token label", at);
  ASSERT_NE(labelAt, std::string::npos) << slots;
  // Steps over the colon and the blank, so that the comparison covers the whole rest of the line
  // and a label with anything added would fail.
  const size_t valueAt = slots.find(": ", labelAt) + 2;
  EXPECT_EQ(slots.substr(valueAt, slots.find('\n', valueAt) - valueAt), label) << slots;
  const std::string objects = oracle::Run(
      {"pkcs11-tool", "--module", VRN_P11_MODULE, "--slot", "101", "--login", "--pin", kPin, "-O"});
  size_t ids = 0;
  for (size_t i = objects.find("6e31"); i != std::string::npos; i = objects.find("6e31", i + 1)) ++ids;
  EXPECT_EQ(ids, 2u) << objects;
  // A wrong PIN has to fail, or the listing above could have passed on a token that takes any PIN.
  EXPECT_EQ(oracle::Run({"pkcs11-tool", "--module", VRN_P11_MODULE, "--slot", "101", "--login", "--pin",
                         "9999", "-O"}),
            "<failed>");
}

// The key's certificate written and read back as KP_CERTIFICATE, judged by
// openssl's DER of the certificate and by what pkcs11-tool reads from the
// token.
TEST_F(CspSignTest, TheKeysCertificateIsWrittenAndReadAsOpensslsDer) {
  const HCRYPTPROV provider = Open("certified");
  ASSERT_NE(provider, 0u);
  const std::string keyPem = tree_.Path("cert.key");
  const HCRYPTKEY key = ImportOpensslKey(provider, keyPem);
  // An end-entity certificate: a CA certificate is never a key's own.
  const std::string derPath = tree_.Path("cert.der");
  const std::string config = Write("cert.cnf",
                                   "[req]\ndistinguished_name=dn\nx509_extensions=v3\n[dn]\n[v3]\n"
                                   "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n");
  ASSERT_NE(oracle::Run({"openssl", "req", "-x509", "-new", "-config", config, "-key", keyPem, "-subj",
                         "/CN=Certified Key", "-days", "30", "-outform", "DER", "-out", derPath}),
            "<failed>");
  const Bytes der =
      ToBytes(oracle::Run({"openssl", "x509", "-inform", "DER", "-in", derPath, "-outform", "DER"}));
  // Content of 256 bytes or more needs the two-byte DER length form, so this size makes sure that
  // the provider has to read that form.
  ASSERT_GT(der.size(), 300u);

  DWORD length = 0;
  EXPECT_FALSE(CPGetKeyParam(provider, key, KP_CERTIFICATE, nullptr, &length, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY) << "no certificate yet";
  // No length goes with the data, so the certificate's size has to come from its own DER header.
  ASSERT_TRUE(CPSetKeyParam(provider, key, KP_CERTIFICATE, der.data(), 0))
      << std::hex << GetLastError() << Dump();
  EXPECT_FALSE(CPSetKeyParam(provider, key, KP_CERTIFICATE, der.data(), 0)) << "already on the token";
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  // DER that does not begin with a sequence, as every certificate does. It is refused as bad data
  // although the key already has a certificate by now, so the data is judged first.
  const Bytes notCertificate = {0x04, 0x82, 0x00, 0x01, 0x00};
  EXPECT_FALSE(CPSetKeyParam(provider, key, KP_CERTIFICATE, notCertificate.data(), 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);

  ASSERT_TRUE(CPGetKeyParam(provider, key, KP_CERTIFICATE, nullptr, &length, 0))
      << std::hex << GetLastError() << Dump();
  EXPECT_EQ(length, der.size());
  Bytes value(der.size());
  length = static_cast<DWORD>(value.size() - 1);
  EXPECT_FALSE(CPGetKeyParam(provider, key, KP_CERTIFICATE, value.data(), &length, 0));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  length = static_cast<DWORD>(value.size());
  ASSERT_TRUE(CPGetKeyParam(provider, key, KP_CERTIFICATE, value.data(), &length, 0));
  EXPECT_EQ(length, der.size());
  EXPECT_EQ(value, der);
  EXPECT_TRUE(CPDestroyKey(provider, key));
  EXPECT_TRUE(CPReleaseContext(provider, 0));

  // On the token with the key's identifier and the subject's name.
  const std::string objects = oracle::Run(
      {"pkcs11-tool", "--module", VRN_P11_MODULE, "--slot", "100", "--login", "--pin", kPin, "-O"});
  // The label and the identifier are searched from here on, since the keys in the same listing
  // have such lines too.
  const size_t at = objects.find("Certificate Object");
  ASSERT_NE(at, std::string::npos) << objects;
  EXPECT_NE(objects.find("label:      Certified Key", at), std::string::npos) << objects;
  const size_t idAt = objects.find("ID:", at);
  ASSERT_NE(idAt, std::string::npos);
  const std::string id = objects.substr(idAt + 3, objects.find('\n', idAt) - idAt - 3);
  const std::string hexId = id.substr(id.find_first_not_of(' '));
  const std::string modulus =
      oracle::Run({"openssl", "rsa", "-in", keyPem, "-noout", "-modulus"}).substr(std::strlen("Modulus="));
  const std::string modulusSha1 =
      oracle::Run({"openssl", "dgst", "-sha1", "-r"}, oracle::Unhex(modulus.substr(0, modulus.find('\n'))));
  // The imported pair carries the SHA-1 of its modulus as identifier and not the container's name,
  // and the certificate must have the same one to be found as the key's. The 40 hex digits are the
  // 20 bytes of that digest.
  EXPECT_EQ(hexId, modulusSha1.substr(0, 40)) << objects;
  const std::string readPath = tree_.Path("read.der");
  ASSERT_NE(oracle::Run({"pkcs11-tool", "--module", VRN_P11_MODULE, "--slot", "100", "--read-object",
                         "--type", "cert", "--id", hexId, "-o", readPath}),
            "<failed>");
  EXPECT_EQ(ToBytes(testsupport::ReadFile(readPath)), der);
}

TEST_F(CspSignTest, EnumerationGoesOverTheKeysOfEveryToken) {
  // SetUp has already prepared the provider with a single token, so the load state is reset before
  // the configuration with two tokens is put in its place.
  CspResetLoadForTest();
  Prepare("[Soft Tokens]\n1=" + tree_.Path("signer.tkn") + "\n2=" + tree_.Path("second.tkn") + "\n",
          VRN_P11_MODULE);
  SetPins({kSoftSlot, kSoftSlot + 1});
  const HCRYPTPROV first = Open("e1");
  ASSERT_NE(first, 0u);
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CPGenKey(first, AT_KEYEXCHANGE, 0, &key)) << std::hex << GetLastError();
  EXPECT_TRUE(CPDestroyKey(first, key));
  const std::string second = "\\" + Label(kSoftSlot + 1) + "\\e2";
  const HCRYPTPROV other = Open(second.c_str());
  ASSERT_NE(other, 0u);
  EXPECT_EQ(Record(other)->slot, kSoftSlot + 1);
  ASSERT_TRUE(CPGenKey(other, AT_KEYEXCHANGE, 0, &key)) << std::hex << GetLastError();
  EXPECT_TRUE(CPDestroyKey(other, key));

  // Opened without a container name and without a PIN, after both pairs were made through other
  // contexts, so the names it lists come from the tokens and not from its own state.
  const HCRYPTPROV slotted = Acquire(nullptr, 0);
  ASSERT_NE(slotted, 0u);
  std::vector<std::string> names;
  // Only the first call passes CRYPT_FIRST, the loop's step then sets the flags to 0 so that each
  // call goes on from the one before. Two names are expected and the third call ends the loop. The
  // bound of 5 stops an enumeration that would never end.
  DWORD flags = CRYPT_FIRST;
  for (int i = 0; i < 5; ++i, flags = 0) {
    char name[256];
    DWORD length = sizeof name;
    if (!CPGetProvParam(slotted, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length, flags)) break;
    names.push_back(name);
  }
  // Has to come right after the loop, before another call can change the last error of the call
  // that ended it.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(names, (std::vector<std::string>{"\\" + Label(kSoftSlot) + "\\e1", second}));
  for (HCRYPTPROV provider : {first, other, slotted}) EXPECT_TRUE(CPReleaseContext(provider, 0));
}

}  // namespace
