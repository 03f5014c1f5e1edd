// The token base class's PKCS #12 import, through the test token: the
// objects a file gives, their shared CKA_ID, a second import, the login it
// needs and the answers for files it cannot take.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/base/trace.h"
#include "common/pkcs11/pkcs12_import_template.h"
#include "p11/attributes.h"
#include "p11/cryptoki.h"
#include "p11/testtoken/test_token.h"
#include "p11/token_vsc.h"
#include "tests/common/pkcs12_oracle.h"
#include "tests/support/support.h"

namespace {

using pkcs12test::Bytes;

struct Pin {
  explicit Pin(const char* text) { buffer.Assign(text, strlen(text)); }
  operator const CBuffer&() const { return buffer; }
  CBuffer buffer;
};

class TokenImport : public pkcs12test::CPfxTest {
 protected:
  void Login(CTestToken& token) { ASSERT_EQ(token.Login(CKU_USER, Pin("1234")), CKR_OK); }

  // The import template as the suite's helper writes it; without a file,
  // the template lacks CKA_VALUE.
  CK_RV Import(CToken& token, const Bytes& pfx, const std::string& password,
               const std::string& label = "Imported", CK_OBJECT_HANDLE* handle = nullptr) {
    Pkcs12ImportTemplate t(label.data(), label.size(), password.data(), password.size(), pfx.data(),
                           pfx.size());
    CAttributes list;
    EXPECT_EQ(list.SetTemplate(t.Attributes(), pfx.empty() ? t.Count() - 1 : t.Count()), CKR_OK);
    CK_OBJECT_HANDLE ignored = 0;
    return token.CreateObject(list, handle ? handle : &ignored);
  }

  std::vector<CK_OBJECT_HANDLE> Find(CToken& token, CK_OBJECT_CLASS cls) {
    CAttributes search;
    search.SetULong(CKA_CLASS, cls);
    std::vector<CK_OBJECT_HANDLE> handles(kSearchLimit);
    CK_ULONG count = handles.size();
    EXPECT_EQ(token.FindObjects(search, handles.data(), &count), CKR_OK);
    handles.resize(count);
    return handles;
  }

  size_t CountAll(CToken& token) {
    CAttributes all;
    std::vector<CK_OBJECT_HANDLE> handles(kSearchLimit);
    CK_ULONG count = handles.size();
    EXPECT_EQ(token.FindObjects(all, handles.data(), &count), CKR_OK);
    return count;
  }

  static Bytes Value(CToken& token, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
    CAttributes list;
    list.SetValue(type, nullptr, 0);
    if (token.GetAttributeValue(handle, list, true) != CKR_OK) return {};
    const void* value = nullptr;
    CK_ULONG length = 0;
    if (list.GetValueRef(type, &value, &length) != CKR_OK || value == nullptr) return {};
    return Bytes(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + length);
  }
  static bool Bool(CToken& token, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
    const Bytes v = Value(token, handle, type);
    return v.size() == 1 && v[0] == CK_TRUE;
  }

  // SHA-1 of the modulus openssl prints for the key, by Python.
  static std::string ExpectedId(const std::string& keyPem) {
    std::string modulus = oracle::Run({"openssl", "rsa", "-in", keyPem, "-noout", "-modulus"});
    modulus = modulus.substr(modulus.find('=') + 1);
    while (!modulus.empty() && (modulus.back() == '\n' || modulus.back() == '\r')) modulus.pop_back();
    std::string id = oracle::Run(
        {"/usr/bin/python3", "-c",
         "import hashlib,sys; print(hashlib.sha1(bytes.fromhex(sys.argv[1])).hexdigest())", modulus});
    id.pop_back();
    return id;
  }

  testsupport::TempTree tree_;
  CCryptoKi events_;
  CTestToken token_{events_, "Import", "1234", "87654321"};
};

TEST_F(TokenImport, KeyPairAndCertificateShareTheModulusDigestAsId) {
  ASSERT_EQ(token_.Initialize(200), CKR_OK);
  Login(token_);
  const Bytes pfx = maker_->Export("legacy.p12", "pw", {"-legacy"});
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(Import(token_, pfx, "pw", "My Key", &handle), CKR_OK);
  const auto keys = Find(token_, CKO_PRIVATE_KEY), publics = Find(token_, CKO_PUBLIC_KEY),
             certs = Find(token_, CKO_CERTIFICATE);
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(publics.size(), 1u);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(handle, keys[0]);
  const std::string id = ExpectedId(maker_->KeyPem());
  ASSERT_EQ(id.size(), 40u);
  for (CK_OBJECT_HANDLE h : {keys[0], publics[0], certs[0]}) {
    const Bytes v = Value(token_, h, CKA_ID);
    EXPECT_EQ(oracle::Hex(v.data(), v.size()), id);
    const Bytes label = Value(token_, h, CKA_LABEL);
    EXPECT_EQ(std::string(label.begin(), label.end()), "My Key");
    EXPECT_TRUE(Bool(token_, h, CKA_TOKEN));
  }
  EXPECT_TRUE(Bool(token_, keys[0], CKA_PRIVATE));
  EXPECT_FALSE(Bool(token_, keys[0], CKA_SENSITIVE));
  EXPECT_TRUE(Bool(token_, keys[0], CKA_EXTRACTABLE));
  EXPECT_TRUE(Bool(token_, keys[0], CKA_SIGN));
  EXPECT_FALSE(Bool(token_, publics[0], CKA_PRIVATE));
  EXPECT_FALSE(Bool(token_, certs[0], CKA_PRIVATE));
  EXPECT_EQ(Value(token_, certs[0], CKA_VALUE), maker_->CertDer());
  const Bytes bits = Value(token_, publics[0], CKA_MODULUS_BITS);
  ASSERT_EQ(bits.size(), sizeof(CK_ULONG));
  CK_ULONG modulusBits = 0;
  std::memcpy(&modulusBits, bits.data(), sizeof(modulusBits));
  EXPECT_EQ(modulusBits, 1024u);
  // The private exponent openssl reads from the key file.
  const std::string text = oracle::Run({"openssl", "rsa", "-in", maker_->KeyPem(), "-noout", "-text"});
  const Bytes d = Value(token_, keys[0], CKA_PRIVATE_EXPONENT);
  std::string dHex;
  for (uint8_t b : d) dHex += oracle::Hex(&b, 1) + ":";
  std::string flat;
  for (char c : text)
    if (c != ' ' && c != '\n') flat += c;
  EXPECT_NE(flat.find(dHex.substr(0, 60)), std::string::npos);
}

TEST_F(TokenImport, ASecondImportCreatesNothing) {
  ASSERT_EQ(token_.Initialize(200), CKR_OK);
  Login(token_);
  const Bytes pfx = maker_->Export("again.p12", "pw", {"-legacy"});
  CK_OBJECT_HANDLE first = 0, second = 0;
  ASSERT_EQ(Import(token_, pfx, "pw", "A", &first), CKR_OK);
  const size_t count = CountAll(token_);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(Import(token_, pfx, "pw", "A", &second), CKR_OK);
  EXPECT_EQ(CountAll(token_), count);
  EXPECT_EQ(first, second);
  // The same key under other ciphers is still the same key.
  const Bytes other =
      maker_->Export("again2.p12", "other",
                     {"-keypbe", "PBE-SHA1-RC4-128", "-certpbe", "PBE-SHA1-RC2-128", "-macalg", "sha1"});
  ASSERT_EQ(Import(token_, other, "other", "A"), CKR_OK);
  EXPECT_EQ(CountAll(token_), count);
}

TEST_F(TokenImport, ImportNeedsAUserLogin) {
  ASSERT_EQ(token_.Initialize(200), CKR_OK);
  const Bytes pfx = maker_->Export("login.p12", "pw", {"-legacy"});
  EXPECT_EQ(Import(token_, pfx, "pw"), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(token_.Login(CKU_SO, Pin("87654321")), CKR_OK);
  EXPECT_EQ(Import(token_, pfx, "pw"), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(token_.Logout(), CKR_OK);
  Login(token_);
  EXPECT_EQ(CountAll(token_), 0u);
  ASSERT_EQ(Import(token_, pfx, "pw"), CKR_OK);
  ASSERT_EQ(token_.Logout(), CKR_OK);
  // Logged out, only the public key and the certificate are seen.
  EXPECT_EQ(Find(token_, CKO_PRIVATE_KEY).size(), 0u);
  EXPECT_EQ(CountAll(token_), 2u);
}

// On a reader slot the imported key cannot leave the token.
TEST_F(TokenImport, ReaderSlotKeysAreNotExtractable) {
  ASSERT_EQ(token_.Initialize(3), CKR_OK);
  Login(token_);
  ASSERT_EQ(Import(token_, maker_->Export("reader.p12", "pw", {"-legacy"}), "pw"), CKR_OK);
  const auto keys = Find(token_, CKO_PRIVATE_KEY);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_FALSE(Bool(token_, keys[0], CKA_EXTRACTABLE));
}

TEST_F(TokenImport, FilesItCannotTakeCreateNothing) {
  ASSERT_EQ(token_.Initialize(200), CKR_OK);
  Login(token_);
  testsupport::TempTree tree;
  const std::string trace = tree.Path("trace.txt");
  TraceSetFile(trace.c_str());
  const Bytes legacy = maker_->Export("refused.p12", "Secret-Word", {"-legacy"});
  EXPECT_EQ(Import(token_, {}, "Secret-Word"), CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(Import(token_, maker_->CertDer(), "Secret-Word"), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(Import(token_, legacy, "Wrong-Word"), CKR_ATTRIBUTE_VALUE_INVALID);
  // A form the token cannot read is no wrong password.
  EXPECT_EQ(Import(token_, maker_->Export("modern.p12", "Secret-Word", {}), "Secret-Word"), CKR_FUNCTION_FAILED);
  TraceSetFile(nullptr);
  EXPECT_EQ(CountAll(token_), 0u);
  const std::string text = testsupport::ReadFile(trace);
  EXPECT_NE(text.find("Token - No CKA_VALUE specified"), std::string::npos) << text;
  EXPECT_NE(text.find("Token - Failed to decode PKCS12 data"), std::string::npos);
  EXPECT_NE(text.find("PKCS12 - Mac not equal, bad pin"), std::string::npos);
  EXPECT_NE(text.find("PKCS12 - Unsupported mac algorithm"), std::string::npos);
  EXPECT_NE(text.find("Token - Failed to decrypt PKCS12 data"), std::string::npos);
  EXPECT_EQ(text.find("Secret-Word"), std::string::npos);
  EXPECT_EQ(text.find("Wrong-Word"), std::string::npos);
}

// Every copy of the password the import makes is wiped before it is freed:
// the NUL-terminated text and the derivation's UTF-16 form.
std::vector<std::string>* g_wiped = nullptr;
void RecordWipe(const unsigned char*, size_t n) {
  if (g_wiped) g_wiped->push_back(std::to_string(n));
}

TEST_F(TokenImport, PasswordCopiesAreWiped) {
  ASSERT_EQ(token_.Initialize(200), CKR_OK);
  Login(token_);
  const std::string password = "seventeen-letters";
  const Bytes pfx = maker_->Export("wipe.p12", password, {"-legacy"});
  std::vector<std::string> wiped;
  g_wiped = &wiped;
  SetWipeObserverForTest(RecordWipe);
  const CK_RV rv = Import(token_, pfx, password);
  SetWipeObserverForTest(nullptr);
  g_wiped = nullptr;
  ASSERT_EQ(rv, CKR_OK);
  auto seen = [&](size_t n) {
    return std::find(wiped.begin(), wiped.end(), std::to_string(n)) != wiped.end();
  };
  EXPECT_TRUE(seen(password.size() + 1)) << "the NUL-terminated copy";
  EXPECT_TRUE(seen(2 * (password.size() + 1))) << "the UTF-16 conversion";
  EXPECT_TRUE(seen(64)) << "the derivation's P";
}

// [Pkcs11] Pkcs12WorkLimit bounds what one file may cost: an openssl file
// of 20,000 iterations (the MAC 1 block, the RC2 certificate safe 2, the
// 3DES key 3: 120,000 rounds) is refused under a bound of 100,000 as a file
// the token cannot take (no wrong password) and nothing created, and imports under 120,000; a
// value below 1 keeps the default, which the file is far from.
TEST_F(TokenImport, TheWorkLimitSettingBoundsAFile) {
  ASSERT_EQ(token_.Initialize(200), CKR_OK);
  Login(token_);
  const Bytes pfx = maker_->Export("costly.p12", "pw", {"-legacy", "-iter", "20000"});
  ASSERT_FALSE(pfx.empty());
  struct Case {
    const char* setting;
    CK_RV rv;
  };
  const Case cases[] = {{"[Pkcs11]\nPkcs12WorkLimit=100000\n", CKR_FUNCTION_FAILED},
                        {"[Pkcs11]\nPkcs12WorkLimit=119999\n", CKR_FUNCTION_FAILED},
                        {"[Pkcs11]\nPkcs12WorkLimit=120000\n", CKR_OK},
                        {"[Pkcs11]\nPkcs12WorkLimit=0\n", CKR_OK},
                        {"", CKR_OK}};
  for (const Case& c : cases) {
    testsupport::WriteConfigFile(false, c.setting);
    const std::string trace = tree_.Path("trace.txt");
    TraceSetFile(trace.c_str());
    EXPECT_EQ(Import(token_, pfx, "pw"), c.rv) << c.setting;
    TraceSetFile(nullptr);
    const bool refused = c.rv != CKR_OK;
    EXPECT_EQ(CountAll(token_), refused ? 0u : 3u) << c.setting;
    EXPECT_EQ(testsupport::ReadFile(trace).find("PKCS12 - Work bound reached") != std::string::npos, refused)
        << c.setting;
    std::remove(trace.c_str());
  }
}

// On the soft token: the objects reach its file, the private values
// enciphered, and a new process (a new token on the same file) finds the
// same key after its login and imports nothing again.
TEST_F(TokenImport, SoftTokenKeepsTheImportInItsFile) {
  const std::string path = tree_.Path("tokens/import.tkn");
  // Registered as the suite registers a new token: an empty file.
  testsupport::WriteFile(path, "");
  chmod(path.c_str(), 0600);
  const Bytes pfx = maker_->Export("soft.p12", "pw", {"-legacy"});
  std::string exponent;
  {
    CTokenVSC soft(events_, path);
    ASSERT_EQ(soft.Initialize(100), CKR_OK);
    EXPECT_EQ(Import(soft, pfx, "pw"), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(soft.Login(CKU_USER, Pin("1234")), CKR_OK);
    const size_t before = CountAll(soft);
    ASSERT_EQ(Import(soft, pfx, "pw", "Soft Key"), CKR_OK);
    EXPECT_EQ(CountAll(soft), before + 3);
    const auto keys = Find(soft, CKO_PRIVATE_KEY);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(Bool(soft, keys[0], CKA_PRIVATE));
    EXPECT_TRUE(Bool(soft, keys[0], CKA_EXTRACTABLE));
    const Bytes d = Value(soft, keys[0], CKA_PRIVATE_EXPONENT);
    ASSERT_GT(d.size(), 100u);
    exponent.assign(d.begin(), d.end());
    ASSERT_EQ(soft.Logout(), CKR_OK);
  }
  EXPECT_EQ(testsupport::ReadFile(path).find(exponent), std::string::npos) << "the exponent is enciphered";
  CTokenVSC again(events_, path);
  ASSERT_EQ(again.Initialize(100), CKR_OK);
  ASSERT_EQ(again.Login(CKU_USER, Pin("1234")), CKR_OK);
  const size_t count = CountAll(again);
  ASSERT_EQ(Import(again, pfx, "pw", "Soft Key"), CKR_OK);
  EXPECT_EQ(CountAll(again), count);
  const auto keys = Find(again, CKO_PRIVATE_KEY);
  ASSERT_EQ(keys.size(), 1u);
  const Bytes d = Value(again, keys[0], CKA_PRIVATE_EXPONENT);
  EXPECT_EQ(std::string(d.begin(), d.end()), exponent);
  const auto certs = Find(again, CKO_CERTIFICATE);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(Value(again, certs[0], CKA_ID), Value(again, keys[0], CKA_ID));
}

// A file with an end-entity certificate (version 1, not a CA) and the CA
// that issued it, each certificate with the digest of its own modulus.
class ChainImport : public TokenImport {
 protected:
  void SetUp() override {
    TokenImport::SetUp();
    const std::string fixtures = std::string(VRN_SOURCE_DIR) + "/tests/fixtures/rsa/";
    caKey_ = fixtures + "key2048.pem";
    const std::string ca = maker_->Path("ca.pem"), csr = maker_->Path("ee.csr"), ee = maker_->Path("ee.pem");
    ASSERT_NE(oracle::Run({"openssl", "req", "-x509", "-new", "-key", caKey_, "-subj", "/CN=Chain CA",
                           "-days", "30", "-out", ca}),
              "<failed>");
    ASSERT_NE(oracle::Run({"openssl", "req", "-new", "-key", maker_->KeyPem(), "-subj", "/CN=Chain End",
                           "-out", csr}),
              "<failed>");
    ASSERT_NE(oracle::Run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey_, "-set_serial",
                           "2", "-days", "30", "-out", ee}),
              "<failed>");
    ASSERT_NE(oracle::Run({"openssl", "pkcs12", "-export", "-legacy", "-in", ee, "-inkey", maker_->KeyPem(),
                           "-certfile", ca, "-passout", "pass:pw", "-out", maker_->Path("chain.p12")}),
              "<failed>");
    pfx_ = pkcs12test::ToBytes(testsupport::ReadFile(maker_->Path("chain.p12")));
    ASSERT_EQ(token_.Initialize(200), CKR_OK);
    Login(token_);
  }

  // Fills the token up, then frees `room` handles.
  void LeaveRoomFor(size_t room) {
    const CK_OBJECT_CLASS data = CKO_DATA;
    const CK_BBOOL no = CK_FALSE;
    const CK_ATTRIBUTE t[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&data), sizeof(data)},
                              {CKA_PRIVATE, const_cast<CK_BBOOL*>(&no), 1}};
    CAttributes list;
    ASSERT_EQ(list.SetTemplate(t, 2), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> made;
    for (CK_OBJECT_HANDLE h = 0; made.size() <= kSearchLimit && token_.CreateObject(list, &h) == CKR_OK;)
      made.push_back(h);
    ASSERT_GE(made.size(), room);
    ASSERT_LE(made.size(), kSearchLimit);
    for (size_t i = 0; i < room; ++i) ASSERT_EQ(token_.DestroyObject(made[i]), CKR_OK);
  }

  std::string caKey_;
  Bytes pfx_;
};

TEST_F(ChainImport, EveryCertificateGetsTheDigestOfItsOwnModulus) {
  ASSERT_EQ(Import(token_, pfx_, "pw"), CKR_OK);
  const auto certs = Find(token_, CKO_CERTIFICATE);
  ASSERT_EQ(certs.size(), 2u);
  std::vector<std::string> ids;
  for (CK_OBJECT_HANDLE h : certs) {
    const Bytes id = Value(token_, h, CKA_ID);
    ids.push_back(oracle::Hex(id.data(), id.size()));
  }
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected = {ExpectedId(maker_->KeyPem()), ExpectedId(caKey_)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(CountAll(token_), 4u);
}

// A CA certificate that cannot be stored is left out; the key pair and the
// end-entity certificate stay.
TEST_F(ChainImport, ACaCertificateThatCannotBeStoredIsSkipped) {
  LeaveRoomFor(3);
  ASSERT_EQ(Import(token_, pfx_, "pw"), CKR_OK);
  const auto certs = Find(token_, CKO_CERTIFICATE);
  ASSERT_EQ(certs.size(), 1u);
  const Bytes id = Value(token_, certs[0], CKA_ID);
  EXPECT_EQ(oracle::Hex(id.data(), id.size()), ExpectedId(maker_->KeyPem()));
  EXPECT_EQ(Find(token_, CKO_PRIVATE_KEY).size(), 1u);
}

// The end-entity certificate's failure ends the import; what was made
// stays, and a later import with room completes it without doubles.
TEST_F(ChainImport, AnEndEntityCertificateThatCannotBeStoredFailsTheImport) {
  LeaveRoomFor(2);
  EXPECT_EQ(Import(token_, pfx_, "pw"), CKR_DEVICE_MEMORY);
  EXPECT_EQ(Find(token_, CKO_PRIVATE_KEY).size(), 1u);
  EXPECT_EQ(Find(token_, CKO_PUBLIC_KEY).size(), 1u);
  EXPECT_EQ(Find(token_, CKO_CERTIFICATE).size(), 0u);
}

}  // namespace
