/*
 * Signs data as PKCS #7 through two PKCS #11 tokens and lets the openssl command line judge the
 * signatures. For each test the fixture builds a temporary tree with a certificate chain, loads
 * the signer's key pair into a token with pkcs11-tool, and writes a config that leads the wrapper
 * to the module. The tests then call the signing functions and check output files, return codes
 * and leftover sessions. The PKCS #11 wrapper is shared by the tests, so it may be initialized
 * only once config, token and module link are in place, and is unloaded again before the next peer
 * takes its turn.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/trace.h"
#include "common/capi/cert_item.h"
#include "common/capi/cert_store.h"
#include "common/crypto/sha1.h"
#include "common/der/der_pkcs7.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/pkcs11/pkcs7.h"
#include "common/pkcs11/vsc.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "tests/common/pkcs7_chain.h"
#include "tests/support/fake_host_services.h"

namespace {

using dertest::Bytes;
using dertest::RunResult;
using dertest::WriteBytes;

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
// One value serves to set up the token, to log in and as the text searched for in the trace, so it
// has to be a string that would not turn up there by chance.
constexpr const char* kPin = "pin-5f3a9c";

// The token peers: SoftHSM2, and the soft token of our own module.
enum class Peer { kSoftHsm, kSoftToken };

class Pkcs7Token : public ::testing::TestWithParam<Peer> {
 protected:
  // A skip or a failed ASSERT returns from here and keeps the test body from running, but TearDown
  // still runs, possibly with the wrapper never initialized.
  void SetUp() override {
    bool soft = GetParam() == Peer::kSoftToken;
    std::string module = soft ? VRN_MODULE : kSoftHsm;
    if (access(module.c_str(), R_OK) != 0) GTEST_SKIP() << module << " is not there";
#ifdef VRN_SANITIZED
    if (soft) GTEST_SKIP() << "pkcs11-tool cannot load the sanitized module";
#endif
    std::string log;
    ASSERT_TRUE(pkcs7test::MakeChain(tree_.root(), &chain_, &log)) << log;
    std::string tokens = tree_.Path("tokens");
    std::string tool =
        "pkcs11-tool --module " + module + (soft ? " --slot 100" : "") + " --login --pin " + kPin;
    // With set -e the first failing command ends the script with a nonzero status, which the check
    // on run.status relies on. The cd lets the later steps use relative names; priv.der and
    // pub.der stay in the tree because later tests read them again.
    std::string script = "set -e; mkdir -p " + tokens + " " + tree_.Path("lib") + "; cd " + tree_.root() +
                         "; openssl pkey -in signer.key -outform DER -out priv.der"
                         "; openssl pkey -in signer.key -pubout -outform DER -out pub.der";
    std::string config = "[Install]\nDirectory=" + tree_.Path("lib") + "/\n[Smart Card Reader]\nDetect=0\n";
    if (soft) {
      config +=
          "[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n"
          "[Soft Tokens]\n1=" +
          tokens + "/p7.tkn\n";
    } else {
      testsupport::WriteFile(tree_.Path("softhsm2.conf"),
                             "directories.tokendir = " + tokens + "\nobjectstore.backend = file\n");
      // Set in this process so that both the shell script's tools and the module loaded by the
      // wrapper see the token directory inside the tree.
      setenv("SOFTHSM2_CONF", tree_.Path("softhsm2.conf").c_str(), 1);
      // The token must exist with its user PIN before pkcs11-tool can log in, so this step is
      // appended ahead of the object writes.
      script +=
          std::string("; softhsm2-util --init-token --free --label p7 --pin ") + kPin + " --so-pin so-1234";
    }
    testsupport::WriteConfigFile(true, config);
    // Both halves of the key pair get id 01, so a lookup by id alone is ambiguous. The link places
    // the peer's module in the directory the config names, under one file name for both peers.
    script += "; " + tool + " --write-object priv.der --type privkey --id 01 --label signer" + "; " + tool +
              " --write-object pub.der --type pubkey --id 01 --label signer" + "; ln -s " + module +
              " lib/vrnp11.so";
    testsupport::WriteFile(tree_.Path("token.sh"), script);
    dertest::RunResult run = dertest::Run("bash " + tree_.Path("token.sh"));
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(WrapperPkcs11().Initialize(nullptr, false), CKR_OK);
    const char* stems[] = {"signer", "ca", "root"};
    // The order fixes the indexes the tests use: 0 is the signer, 1 the CA, 2 the root. list_
    // points into certificates_ and owns nothing.
    for (int i = 0; i < 3; ++i) {
      Bytes der = chain_.Der(stems[i]);
      ASSERT_EQ(certificates_[i].Decode(der.data(), der.size()), kDerOk);
      list_[i] = &certificates_[i];
    }
  }

  // Finalize is guarded because a skipped or failed SetUp also ends here. The variable goes last,
  // once the module that may read it is unloaded, so the next peer does not inherit it.
  void TearDown() override {
    CWrapperPkcs11& w = WrapperPkcs11();
    if (w.initialized()) w.Finalize(nullptr);
    w.Unload();
    unsetenv("SOFTHSM2_CONF");
  }

  // No session of this process is left open on the token.
  ::testing::AssertionResult NoSessionOpen() {
    // PKCS #11 has no call that lists sessions, so each handle is probed: a closed or unknown one
    // gives an error, an open one gives its info. Zero is the invalid handle; the probe covers 1
    // to 255.
    for (CK_SESSION_HANDLE h = 1; h < 256; ++h) {
      CK_SESSION_INFO info{};
      if (WrapperPkcs11().GetSessionInfo(h, &info) == CKR_OK) {
        return ::testing::AssertionFailure() << "session " << h << " is open";
      }
    }
    return ::testing::AssertionSuccess();
  }

  testsupport::TempTree tree_;
  pkcs7test::Chain chain_;
  CDerCertificate certificates_[3];
  const CDerCertificate* list_[3] = {};
};

TEST_P(Pkcs7Token, SignedDataVerifiesWithOpensslAgainstTheChain) {
  testsupport::CFakeHostServices host;
  for (size_t size : {size_t{1024}, size_t{1} << 20}) {
    Bytes data(size);
    // The term i * 13 alone repeats every 256 bytes; i / 509 shifts the pattern so that blocks
    // differ. Byte 0 is 0, while byte 512 is 6656 + 1, which is 1 after truncation.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 509);
    WriteBytes(chain_.Path("data.bin"), data);
    for (bool detached : {false, true}) {
      uint8_t* result = nullptr;
      size_t length = 0;
      ASSERT_EQ(Pkcs7CreateSignature(nullptr, kPin, list_, 3, false, detached, 0, data.data(), data.size(),
                                     &result, &length),
                CKR_OK);
      ASSERT_NE(result, nullptr);
      // The caller owns the result and releases it with free, so it is copied out first.
      WriteBytes(chain_.Path("sig.p7"), Bytes(result, result + length));
      std::free(result);
      EXPECT_TRUE(pkcs7test::OpensslVerifies(chain_, detached, data)) << size;
      RunResult run =
          dertest::Run("openssl pkcs7 -inform DER -print_certs -noout -in " + chain_.Path("sig.p7"));
      // Each certificate prints its subject and then its issuer, so the first place a name occurs
      // shows the order. The list went in signer first, yet the message must hold the root first
      // and the signer last.
      size_t root = run.output.find("CN = Test Root");
      size_t ca = run.output.find("CN = Test Issuing CA");
      size_t signer = run.output.find("CN = Test Signer");
      ASSERT_TRUE(root != std::string::npos && ca != std::string::npos && signer != std::string::npos)
          << run.output;
      EXPECT_LT(root, ca);
      EXPECT_LT(ca, signer);
      EXPECT_TRUE(NoSessionOpen());
    }
  }
}

// Answers yes in place of a user when a certificate enters the ROOT store; it is installed only
// while the stores are filled.
bool AllowRoot(const capi::CCertContext&) { return true; }

// A certificate item whose key only a token holds signs on the token, with
// its chain taken from the CA and ROOT stores.
TEST_P(Pkcs7Token, CertificateItemsSignOnTheTokenWithTheStoreChain) {
  testsupport::CFakeHostServices host;
  capi::SetRootAddConfirmation(AllowRoot);
  for (const char* store : {"CA", "ROOT"}) {
    Bytes der = chain_.Der(std::string(store) == "CA" ? "ca" : "root");
    ASSERT_TRUE(
        capi::CCertStore::Open(store)->Add(der.data(), der.size(), capi::AddDisposition::kNew, nullptr));
  }
  capi::SetRootAddConfirmation(nullptr);
  Bytes signer = chain_.Der("signer");
  CertItem* item = CertItemCreate(signer.data(), signer.size());
  ASSERT_NE(item, nullptr);
  Bytes data(777, 0x5A);
  WriteBytes(chain_.Path("data.bin"), data);
  uint8_t* result = nullptr;
  size_t length = 0;
  ASSERT_EQ(CertificateSignMessage(nullptr, item, kPin, data.data(), data.size(), false, false, true, true,
                                   &result, &length),
            0);
  WriteBytes(chain_.Path("sig.p7"), Bytes(result, result + length));
  std::free(result);
  CertItemFree(item);
  EXPECT_TRUE(pkcs7test::OpensslVerifies(chain_, false, data));
  RunResult run = dertest::Run("openssl pkcs7 -inform DER -print_certs -noout -in " + chain_.Path("sig.p7"));
  // The signer's own certificate names just itself and its issuer, so the root's name shows that a
  // certificate from the stores went into the message.
  EXPECT_NE(run.output.find("CN = Test Root"), std::string::npos) << run.output;
  EXPECT_TRUE(NoSessionOpen());
}

TEST_P(Pkcs7Token, TheTokenSignsTheSetOfTheAttributes) {
  testsupport::CFakeHostServices host;
  CDerPkcs7 message;
  uint8_t digest[kSha1DigestLength] = {9, 8, 7};
  message.SetDigest(kPkcs7Sha1, digest, sizeof(digest));
  message.SetSigningTime(0);
  message.SetCertificates(certificates_, 3);
  uint8_t tbs[1024];
  // Capacity on the way in, encoded length on the way out; signatureLength works the same way.
  size_t tbsLength = sizeof(tbs);
  ASSERT_EQ(message.GetToBeSigned(tbs, &tbsLength), kDerOk);
  // 0x31 is the DER tag of a SET. The signature covers the attributes in this form, not under the
  // context tag they carry inside the message.
  ASSERT_EQ(tbs[0], 0x31);
  uint8_t signature[512];
  size_t signatureLength = sizeof(signature);
  // This mechanism hashes on the token, so the whole encoding is passed and not its digest.
  ASSERT_EQ(Pkcs7SignWithToken(nullptr, kPin, false, certificates_[0], CKM_SHA1_RSA_PKCS, tbs, tbsLength,
                               signature, &signatureLength),
            CKR_OK);
  // 256 bytes is the signature size of a 2048-bit RSA key.
  EXPECT_EQ(signatureLength, 256u);
  // pkeyutl verifies against a finished digest, so the SHA-1 the token computed internally is
  // repeated here.
  uint8_t hash[kSha1DigestLength];
  Sha1Context context;
  Sha1Init(&context);
  Sha1Update(&context, tbs, tbsLength);
  Sha1Final(&context, hash);
  WriteBytes(chain_.Path("tbs.sha1"), Bytes(hash, hash + sizeof(hash)));
  WriteBytes(chain_.Path("tbs.sig"), Bytes(signature, signature + signatureLength));
  RunResult run = dertest::Run("openssl pkeyutl -verify -pubin -keyform DER -inkey " +
                               chain_.Path("pub.der") + " -pkeyopt digest:sha1 -in " +
                               chain_.Path("tbs.sha1") + " -sigfile " + chain_.Path("tbs.sig"));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Signature Verified Successfully"), std::string::npos) << run.output;
  EXPECT_TRUE(NoSessionOpen());
}

// The row with a key-less certificate uses the right PIN and stands last: the soft token stays
// logged in after a good PIN, and a wrong one would then no longer fail.
TEST_P(Pkcs7Token, PromptAndKeyFailures) {
  struct Case {
    const char* name;
    const char* pin;
    int pinAnswer;
    int signer;  // index into the chain
    CK_RV expected;
    bool prompted;
  } cases[] = {
      {"cancelled prompt", nullptr, 0, 0, CKR_CANCEL, true},
      {"cancelled prompt, empty PIN", "", 0, 0, CKR_CANCEL, true},
      {"wrong PIN", "wrong-pin", 1, 0, CKR_FUNCTION_FAILED, false},
      {"no key for the certificate", kPin, 1, 2, CKR_FUNCTION_FAILED, false},
  };
  for (const Case& c : cases) {
    // A new host for each row, so calls recorded by an earlier row cannot count as a prompt.
    testsupport::CFakeHostServices host;
    host.pinAnswer = c.pinAnswer;
    const CDerCertificate* list[] = {&certificates_[c.signer], &certificates_[1]};
    // Deliberately bogus start values: they show that a failure resets both outputs, to null and
    // 0.
    uint8_t* result = reinterpret_cast<uint8_t*>(1);
    size_t length = 7;
    Bytes data(64, 'd');
    EXPECT_EQ(Pkcs7CreateSignature(nullptr, c.pin, list, 2, true, false, 0, data.data(), data.size(), &result,
                                   &length),
              c.expected)
        << c.name;
    EXPECT_EQ(result, nullptr) << c.name;
    EXPECT_EQ(length, 0u) << c.name;
    EXPECT_TRUE(NoSessionOpen()) << c.name;
    // rfind with position 0 matches only at the start, so this asks whether the first host call
    // was the PIN prompt.
    bool prompted = !host.calls.empty() && host.calls[0].rfind("enterPin", 0) == 0;
    EXPECT_EQ(prompted, c.prompted) << c.name;
  }
  uint8_t* result = nullptr;
  size_t length = 0;
  EXPECT_EQ(Pkcs7CreateSignature(nullptr, kPin, list_, 0, false, false, 0, nullptr, 0, &result, &length),
            CKR_FUNCTION_FAILED);
}

TEST_P(Pkcs7Token, ThePinIsNeverTraced) {
  testsupport::CFakeHostServices host;
  TraceSetFile(tree_.Path("trace.txt").c_str());
  Bytes data(32, 'p');
  uint8_t* result = nullptr;
  size_t length = 0;
  EXPECT_EQ(Pkcs7CreateSignature(nullptr, kPin, list_, 3, false, true, 0, data.data(), data.size(), &result,
                                 &length),
            CKR_OK);
  std::free(result);
  // A wrong PIN: SoftHSM2 logs out with the last session and refuses it;
  // the soft token stays logged in and signs. Either way it is not traced.
  const CDerCertificate* wrong[] = {&certificates_[0]};
  // result still holds the pointer freed above, so the second free depends on this call replacing
  // it in both outcomes, with null on failure.
  CK_RV rv = Pkcs7CreateSignature(nullptr, "wrong-pin", wrong, 1, false, true, 0, data.data(), data.size(),
                                  &result, &length);
  EXPECT_TRUE(rv == CKR_OK || rv == CKR_FUNCTION_FAILED) << rv;
  std::free(result);
  TraceSetFile(nullptr);
  std::string trace = testsupport::ReadFile(tree_.Path("trace.txt"));
  EXPECT_EQ(trace.find(kPin), std::string::npos);
  EXPECT_EQ(trace.find("wrong-pin"), std::string::npos);
  // The dumps stand beside the trace file.
  EXPECT_FALSE(testsupport::ReadFile(tree_.Path("pkcs7.bin")).empty());
  EXPECT_FALSE(testsupport::ReadFile(tree_.Path("pkcs7_tbs.bin")).empty());
}

// Which keys' signatures end the token's login, so that they never share
// the token's step: a key that asks for its PIN at each use (SoftHSM2 keeps
// CKA_ALWAYS_AUTHENTICATE as written), every key of a soft token that logs
// out after each signature; no other key.
TEST_P(Pkcs7Token, SignaturesThatEndTheLoginAreKnownBeforehand) {
  const bool soft = GetParam() == Peer::kSoftToken;
  if (!soft) {
    // The extra key reuses priv.der from SetUp under id 02, so only the always-authenticate
    // attribute sets it apart from key 01.
    RunResult run =
        dertest::Run("cd " + tree_.root() + "; pkcs11-tool --module " + kSoftHsm + " --login --pin " + kPin +
                     " --write-object priv.der --type privkey --id 02 --label always --always-auth");
    ASSERT_EQ(run.status, 0) << run.output;
  }
  std::vector<CK_SLOT_ID> slots;
  ASSERT_TRUE(helperpkcs11::TokenSlots(&slots));
  ASSERT_FALSE(slots.empty());
  helperpkcs11::CSession session;
  ASSERT_EQ(session.Open(slots[0], true), CKR_OK);
  // Private objects are visible only after login, so the key search below needs it.
  ASSERT_EQ(HelperPkcs11Login(session.get(), CKU_USER, kPin), CKR_OK);
  struct Case {
    const char* name;
    uint8_t id;
    bool logoutAfterSign;  // the soft token's policy
    bool endsLogin;
  } cases[] = {
      {"a key that keeps the login", 1, false, false},
      {"a key that asks for its PIN at each use", 2, false, true},
      {"a soft token that logs out after each signature", 1, true, true},
  };
  // The soft token runs the first and third rows, SoftHSM2 the first and second.
  for (const Case& c : cases) {
    // The soft token's keys never ask at each use; SoftHSM2 has no policy.
    if (soft ? c.id == 2 : c.logoutAfterSign) continue;
    if (soft) {
      SoftTokenEntry policy;
      // Written for each row, so the same key in the same session must first answer false and
      // then, with the policy changed, true.
      policy.logoutAfterSign = c.logoutAfterSign ? 1 : 0;
      ASSERT_TRUE(VscWriteTokenInfo(slots[0], policy)) << c.name;
    }
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    uint8_t id = c.id;
    // The class is needed beside the id because the public key shares id 01.
    CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &keyClass, sizeof(keyClass)}, {CKA_ID, &id, 1}};
    const CK_OBJECT_HANDLE key = helperpkcs11::FindOne(session.get(), wanted, 2);
    ASSERT_NE(key, CK_INVALID_HANDLE) << c.name;
    EXPECT_EQ(HelperPkcs11SignatureLogsOut(session.get(), slots[0], key), c.endsLogin) << c.name;
  }
}

// The generator returns plain alphanumeric names because gtest makes them part of the test name,
// as in SoftHsm2.
INSTANTIATE_TEST_SUITE_P(Peers, Pkcs7Token, ::testing::Values(Peer::kSoftHsm, Peer::kSoftToken),
                         [](const ::testing::TestParamInfo<Peer>& peer) {
                           return peer.param == Peer::kSoftHsm ? "SoftHsm2" : "SoftToken";
                         });

}  // namespace
