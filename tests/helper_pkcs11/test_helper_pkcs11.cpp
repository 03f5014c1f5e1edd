/*
 * Tests the token helpers against real tokens: SoftHSM2 for keys, certificates and logins, and the
 * program's own module for PKCS #12 import. Both fixtures build a private tree, link a module into
 * it as lib/vrnp11.so, create keys and files with openssl and then initialise the wrapper. Results
 * are mostly cross-checked from outside, by a separate pkcs11-tool process that logs in and lists
 * the token, or by openssl. Many tests also count open sessions, to catch a helper that leaves one
 * behind, and refresh commands, which should follow a change and not a refusal. Padding, digit
 * grouping and key IDs are tested without any token.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/base/trace.h"
#include "common/der/der_certificate.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "tests/helper_pkcs11/helper_fixture.h"

namespace {

using helpertest::Bytes;
using helpertest::kPin;
using helpertest::OpenSessions;
using helpertest::ReadBytes;
using helpertest::RunResult;

// Two SoftHSM2 tokens, "alpha" with a key pair (ID 01a2b3) written by
// pkcs11-tool and "beta" empty; certificates made by openssl.
class HelperSoftHsm : public ::testing::Test {
 protected:
  // SOFTHSM2_CONF must be set before the script, whose tools inherit it, and the tokens must exist
  // before Initialize. Otherwise the tools and this process would not work on the same private
  // token folder.
  void SetUp() override {
    if (access(helpertest::kSoftHsm, R_OK) != 0) GTEST_SKIP() << "SoftHSM2 is not there";
    const std::string tool = std::string("pkcs11-tool --module ") + helpertest::kSoftHsm +
                             " --token-label alpha --login --pin " + kPin;
    testsupport::WriteFile(tree_.Path("softhsm2.conf"), "directories.tokendir = " + tree_.Path("tokens") +
                                                            "\nobjectstore.backend = file\n");
    setenv("SOFTHSM2_CONF", tree_.Path("softhsm2.conf").c_str(), 1);
    testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + tree_.Path("lib") + "/\n");
    // The three certificates differ on purpose. The signer has a common name, digitalSignature and
    // 10 days; the other has no common name, keyAgreement with decipherOnly and 30 days; the CA
    // has no keyUsage and 3650 days. Only the signer's key goes onto a token, so the other two
    // have no key to be matched with.
    ASSERT_TRUE(helpertest::Script(
        tree_, "tokens.sh",
        "mkdir -p tokens lib; ln -s " + std::string(helpertest::kSoftHsm) +
            " lib/vrnp11.so\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key -days 10 -sha256"
            " -subj '/C=SE/O=Varnel Test/CN=Helper Signer' -addext basicConstraints=CA:FALSE -addext "
            "keyUsage=digitalSignature -out signer.pem\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -days 30 -sha256"
            " -subj '/O=Only Org/C=SE' -addext basicConstraints=CA:FALSE -addext "
            "keyUsage=keyAgreement,decipherOnly -out other.pem\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -days 3650 -sha256"
            " -subj '/CN=Helper CA' -addext basicConstraints=critical,CA:TRUE -out ca.pem\n"
            "for c in signer other ca; do openssl x509 -in $c.pem -outform DER -out $c.der; done\n"
            "openssl pkey -in signer.key -outform DER -out priv.der\n"
            "openssl pkey -in signer.key -pubout -outform DER -out pub.der\n"
            "softhsm2-util --init-token --free --label alpha --pin " +
            kPin + " --so-pin so-9911 >/dev/null\nsofthsm2-util --init-token --free --label beta --pin " +
            kPin + " --so-pin so-9911 >/dev/null\n" + tool +
            " --write-object priv.der --type privkey --id 01a2b3 --label signer >/dev/null\n" + tool +
            " --write-object pub.der --type pubkey --id 01a2b3 --label signer >/dev/null\n"));
    ASSERT_EQ(WrapperPkcs11().Initialize(nullptr, false), CKR_OK);
    std::vector<CK_SLOT_ID> slots = helpertest::TokenSlots();
    // SoftHSM2 adds a slot with an uninitialised token.
    ASSERT_EQ(slots.size(), 3u);
    // SoftHSM2 chooses the slot numbers itself, so the tokens are recognised by their labels.
    for (CK_SLOT_ID slot : slots) {
      HelperTokenInfo info;
      ASSERT_EQ(HelperPkcs11GetTokenInfo(slot, &info), CKR_OK);
      if (std::string(info.label) == "alpha") alpha_ = slot;
      if (std::string(info.label) == "beta") beta_ = slot;
    }
    // Zero would mean that a label was not found. The helpers also take slot 0 as no particular
    // token, so a real slot of 0 would make the tests below ambiguous.
    ASSERT_TRUE(alpha_ != 0 && beta_ != 0 && alpha_ != beta_);
    signer_ = ReadBytes(tree_.Path("signer.der"));
    other_ = ReadBytes(tree_.Path("other.der"));
    ca_ = ReadBytes(tree_.Path("ca.der"));
  }

  // Also runs after a skipped or failed SetUp, hence the check before Finalize. The module is let
  // go here, while the tree with its token files still exists.
  void TearDown() override {
    CWrapperPkcs11& w = WrapperPkcs11();
    if (w.initialized()) w.Finalize(nullptr);
    w.Unload();
    unsetenv("SOFTHSM2_CONF");
  }

  // pkcs11-tool's object listing of a token.
  std::string Objects(const char* label) {
    // Asks a separate process that does its own login, so it sees the private objects and what is
    // really stored, independent of the sessions open here.
    return helpertest::Run(std::string("pkcs11-tool --module ") + helpertest::kSoftHsm + " --token-label " +
                           label + " --login --pin " + kPin + " -O 2>&1")
        .output;
  }

  // Moves on by one character after a match, so overlapping matches would count as well.
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  testsupport::TempTree tree_;
  CK_SLOT_ID alpha_ = 0;
  CK_SLOT_ID beta_ = 0;
  Bytes signer_, other_, ca_;
};

TEST_F(HelperSoftHsm, KeyIsFoundByTheCertificatesModulusAndItsIdIsThePeersId) {
  testsupport::CFakeHostServices host;
  PinDialogContext context;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  // With false the public key is returned, as the comparison with publicAgain shows. The session
  // comes back open and belongs to the caller, who must close it; that is the one session counted
  // below.
  ASSERT_TRUE(
      HelperPkcs11FindKeyForCertificate(signer_.data(), signer_.size(), false, &context, &session, &key));
  EXPECT_EQ(context.slot, alpha_);
  EXPECT_EQ(OpenSessions(), 1);
  // The private key is private: found only once the token is logged in.
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  // The key passed in serves as the reference: its ID is what the other half of the pair is
  // searched by.
  EXPECT_FALSE(HelperPkcs11FindKeyById(session, key, true, &privateKey));
  ASSERT_EQ(HelperPkcs11EnsureLogin(nullptr, session, CKU_USER, kPin, nullptr), CKR_OK);
  EXPECT_TRUE(HelperPkcs11FindKeyById(session, key, true, &privateKey));
  CK_OBJECT_HANDLE publicAgain = CK_INVALID_HANDLE;
  EXPECT_TRUE(HelperPkcs11FindKeyById(session, key, false, &publicAgain));
  EXPECT_EQ(publicAgain, key);
  WrapperPkcs11().CloseSession(session);
  EXPECT_EQ(OpenSessions(), 0);
  // No token holds this certificate's key. The session count further down also covers this call,
  // so a failed search must close what it opened.
  EXPECT_FALSE(
      HelperPkcs11FindKeyForCertificate(other_.data(), other_.size(), false, nullptr, &session, &key));

  char text[80];
  ASSERT_TRUE(HelperPkcs11GetKeyIdText(signer_.data(), signer_.size(), text, sizeof text));
  EXPECT_STREQ(text, "01A2B3");
  std::string listing = Objects("alpha");
  std::string lower = text;
  // pkcs11-tool prints IDs in lower case while the helper gives upper case, so the text is
  // converted before the comparison.
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_NE(listing.find("ID:         " + lower), std::string::npos) << listing;
  EXPECT_FALSE(HelperPkcs11GetKeyIdText(other_.data(), other_.size(), text, sizeof text));
  // The buffer still held "01A2B3" from the call above; a failure must empty it so that no stale
  // ID is taken for an answer.
  EXPECT_STREQ(text, "");
  uint8_t id[2];
  size_t idLength = sizeof id;
  EXPECT_FALSE(HelperPkcs11GetKeyId(signer_.data(), signer_.size(), id, &idLength)) << "3 bytes into 2";
  EXPECT_EQ(OpenSessions(), 0);

  PinDialogContext slotOf;
  EXPECT_TRUE(HelperPkcs11FindCertificateSlot(&slotOf, signer_.data(), signer_.size()));
  EXPECT_EQ(slotOf.slot, alpha_);
  Bytes bad = signer_;
  // Cut to 40 bytes, the certificate can no longer be decoded.
  bad.resize(40);
  EXPECT_FALSE(HelperPkcs11FindCertificateSlot(&slotOf, bad.data(), bad.size()));
  EXPECT_EQ(OpenSessions(), 0);
}

// Walks through the combinations of an installed prompt, an earlier login and a PIN. A token
// already logged in ends the matter, even if a wrong PIN is given. Otherwise a PIN that isn't
// empty is tried first, and its login error is returned without asking. With a prompt installed,
// the prompt follows a good PIN as well as a missing one; without one, a good PIN is enough and a
// missing one gives CKR_CANCEL.
TEST_F(HelperSoftHsm, EnsureLoginAsksThePromptOnlyWhenNeeded) {
  struct Case {
    const char* name;
    bool prompt;  // a PIN prompt installed
    bool loggedInBefore;
    const char* pin;
    int pinAnswer;
    CK_RV expected;
    size_t prompts;
    bool loggedInAfter;
  } cases[] = {
      {"already logged in", true, true, nullptr, 0, CKR_OK, 0, true},
      {"already logged in, PIN given", true, true, "wrong", 0, CKR_OK, 0, true},
      {"wrong PIN: the login error, no prompt", true, false, "wrong-1", 1, CKR_PIN_INCORRECT, 0, false},
      {"right PIN: the prompt sees a logged-in token", true, false, kPin, 1, CKR_OK, 1, true},
      {"no PIN: the prompt logs in", true, false, nullptr, 1, CKR_OK, 1, false},
      {"empty PIN: the prompt asks", true, false, "", 1, CKR_OK, 1, false},
      {"prompt cancelled", true, false, nullptr, 0, CKR_CANCEL, 1, false},
      // Without a prompt a token logged in counts as logged in; nobody can
      // type a missing PIN.
      {"no prompt: right PIN logs in", false, false, kPin, 0, CKR_OK, 0, true},
      {"no prompt: already logged in", false, true, nullptr, 0, CKR_OK, 0, true},
      {"no prompt: wrong PIN", false, false, "wrong-2", 0, CKR_PIN_INCORRECT, 0, false},
      {"no prompt: no PIN", false, false, nullptr, 0, CKR_CANCEL, 0, false},
      {"no prompt: empty PIN", false, false, "", 0, CKR_CANCEL, 0, false},
  };
  for (const Case& c : cases) {
    // The fake services last for one round of the loop, so a case without a prompt really runs
    // with none installed.
    std::optional<testsupport::CFakeHostServices> fake;
    if (c.prompt) fake.emplace();
    // Records nothing when no prompt is installed.
    std::vector<std::string> none;
    std::vector<std::string>& calls = c.prompt ? fake->calls : none;
    if (c.prompt) fake->pinAnswer = c.pinAnswer;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(
        WrapperPkcs11().OpenSession(alpha_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        CKR_OK);
    if (c.loggedInBefore) {
      ASSERT_EQ(HelperPkcs11Login(session, CKU_USER, kPin), CKR_OK) << c.name;
      EXPECT_TRUE(HelperPkcs11IsLoggedIn(alpha_)) << c.name;
    }
    PinDialogContext request;
    request.purpose = 2;
    // A wrong slot on purpose: the prompt must be given the session's own slot, while the purpose
    // is handed through unchanged.
    request.slot = 77;
    EXPECT_EQ(HelperPkcs11EnsureLogin(nullptr, session, CKU_USER, c.pin, &request), c.expected) << c.name;
    // Must stop the test on a mismatch, because calls[0] is read next.
    ASSERT_EQ(calls.size(), c.prompts) << c.name;
    if (c.prompts == 1) {
      EXPECT_EQ(calls[0], "enterPin slot=" + std::to_string(alpha_) + " purpose=2") << c.name;
    }
    // The fake prompt answers without logging in.
    EXPECT_EQ(HelperPkcs11IsLoggedIn(alpha_), c.loggedInAfter) << c.name;
    (void)WrapperPkcs11().Logout(session);
    // The logout and the close bring the token back to logged out, which each row of the table
    // takes for granted.
    WrapperPkcs11().CloseSession(session);
    EXPECT_FALSE(HelperPkcs11IsLoggedIn(alpha_)) << c.name;
    EXPECT_EQ(OpenSessions(), 0) << c.name;
  }
  EXPECT_NE(HelperPkcs11EnsureLogin(nullptr, 4000, CKU_USER, kPin, nullptr), CKR_OK) << "no such session";
}

TEST_F(HelperSoftHsm, TokenInfoTextsLoseTheirPadding) {
  CK_TOKEN_INFO raw{};
  ASSERT_EQ(WrapperPkcs11().GetTokenInfo(alpha_, &raw), CKR_OK);
  HelperTokenInfo info;
  ASSERT_EQ(HelperPkcs11GetTokenInfo(alpha_, &info), CKR_OK);
  EXPECT_STREQ(info.label, "alpha");
  EXPECT_STREQ(info.manufacturer, "SoftHSM project");
  // The raw field has a fixed width and no terminator, so the string is built with an explicit
  // length.
  std::string model(reinterpret_cast<const char*>(raw.model), sizeof raw.model);
  // If the field were all blanks, find_last_not_of would return npos, npos + 1 would wrap to 0 and
  // the whole text would be erased, which is the right result.
  model.erase(model.find_last_not_of(' ') + 1);
  // The helper adds the hardware version to the model, as major and minor number with a dot
  // between them.
  EXPECT_EQ(info.model, model + " " + std::to_string(raw.hardwareVersion.major) + "." +
                            std::to_string(raw.hardwareVersion.minor));
  EXPECT_EQ(info.flags, raw.flags);
  EXPECT_FALSE(HelperPkcs11HasPinPad(alpha_));
  EXPECT_NE(HelperPkcs11GetTokenInfo(999999, &info), CKR_OK);
  EXPECT_EQ(OpenSessions(), 0);
}

TEST_F(HelperSoftHsm, WriteCertificateTakesTheKeysIdAndRefusesADuplicate) {
  testsupport::CFakeHostServices host;
  helpertest::CRefreshCounter refresh;
  // A receiver that isn't open would count zero commands, and the later checks for no refresh
  // would pass without proving anything.
  ASSERT_TRUE(refresh.open());
  // Given beta, the certificate still goes where its key lies.
  ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, beta_, signer_.data(), signer_.size(), nullptr),
            CKR_OK);
  EXPECT_EQ(refresh.Take(), 1);
  EXPECT_EQ(OpenSessions(), 0);
  std::string listing = Objects("alpha");
  EXPECT_EQ(Count(listing, "Certificate Object"), 1u) << listing;
  // No label was given, so the certificate's common name was used.
  EXPECT_NE(listing.find("label:      Helper Signer"), std::string::npos) << listing;
  // Three objects share the ID: the private key, the public key and now the certificate, which is
  // how other programs see that they belong together.
  EXPECT_EQ(Count(listing, "ID:         01a2b3"), 3u) << listing;
  EXPECT_EQ(Count(Objects("beta"), "Certificate Object"), 0u);
  EXPECT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, alpha_, signer_.data(), signer_.size(), "again"),
            CKR_ATTRIBUTE_VALUE_INVALID);
  // With slot 0 the copy is found as well, so leaving the token open is no way around the
  // duplicate check.
  EXPECT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, 0, signer_.data(), signer_.size(), "again"),
            CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(refresh.Take(), 0);
  EXPECT_EQ(Count(Objects("alpha"), "Certificate Object"), 1u);
  EXPECT_TRUE(HelperPkcs11FindCertificate(alpha_, signer_.data(), signer_.size()));
  EXPECT_TRUE(HelperPkcs11FindCertificate(0, signer_.data(), signer_.size()));
  EXPECT_FALSE(HelperPkcs11FindCertificate(beta_, signer_.data(), signer_.size()));

  // No key: the given slot, no ID, the first attribute value as label; as
  // Base64 text.
  std::string pem = testsupport::ReadFile(tree_.Path("other.pem"));
  std::string base64;
  // Starts after the BEGIN line and stops at the first dash, that of the END line; a dash doesn't
  // occur in the Base64 alphabet used by PEM.
  for (const char* line = std::strchr(pem.c_str(), '\n') + 1; *line != '-'; ++line) {
    if (*line != '\n') base64.push_back(*line);
  }
  // A DER certificate begins with the byte 0x30. Its upper six bits are 001100, the value 12,
  // which Base64 writes as M.
  ASSERT_EQ(base64[0], 'M');
  ASSERT_EQ(
      HelperPkcs11WriteCertificate(nullptr, kPin, beta_, reinterpret_cast<const uint8_t*>(base64.data()),
                                   base64.size(), nullptr),
      CKR_OK);
  EXPECT_EQ(refresh.Take(), 1);
  listing = Objects("beta");
  EXPECT_EQ(Count(listing, "Certificate Object"), 1u) << listing;
  // This subject has no common name, so its first attribute, the organisation, becomes the label.
  EXPECT_NE(listing.find("label:      Only Org"), std::string::npos) << listing;
  EXPECT_EQ(OpenSessions(), 0);
  // A wrong PIN creates nothing.
  EXPECT_EQ(HelperPkcs11WriteCertificate(nullptr, "wrong-2", beta_, ca_.data(), ca_.size(), nullptr),
            CKR_PIN_INCORRECT);
  // The one certificate is the one written before; the refused CA did not get in.
  EXPECT_EQ(Count(Objects("beta"), "Certificate Object"), 1u);
  EXPECT_EQ(OpenSessions(), 0);
}

TEST_F(HelperSoftHsm, CommonNameIsTheLabelOfACertificate) {
  char name[64];
  ASSERT_TRUE(HelperPkcs11GetCommonName(signer_.data(), signer_.size(), name, sizeof name));
  EXPECT_STREQ(name, "Helper Signer");
  ASSERT_TRUE(HelperPkcs11GetCommonName(other_.data(), other_.size(), name, sizeof name));
  EXPECT_STREQ(name, "Only Org");
  // "Helper Signer" needs 14 bytes with its terminator. A buffer too small is an error and not a
  // shortened name.
  char small[7];
  EXPECT_FALSE(HelperPkcs11GetCommonName(signer_.data(), signer_.size(), small, sizeof small));
}

TEST_F(HelperSoftHsm, ImportedKeyPairSignsAndOpensslVerifies) {
  testsupport::CFakeHostServices host;
  helpertest::CRefreshCounter refresh;
  // gen.id holds the expected key ID, worked out apart from the helper: the modulus turned from
  // hex into bytes, its SHA-1, and the first 40 characters of the output.
  ASSERT_TRUE(helpertest::Script(
      tree_, "key.sh",
      "openssl genrsa -out gen.pem 2048 2>/dev/null\n"
      "openssl rsa -in gen.pem -traditional -outform DER -out gen.der 2>/dev/null\n"
      "openssl rsa -in gen.pem -RSAPublicKey_out -outform DER -out genpub.der 2>/dev/null\n"
      "openssl rsa -in gen.pem -pubout -out gen.pub 2>/dev/null\n"
      "openssl rsa -in gen.pem -modulus -noout | sed 's/Modulus=//' | xxd -r -p | sha1sum | cut -c1-40 > "
      "gen.id\n"
      "printf 'signed by an imported key' > data.txt\n"));
  Bytes key = ReadBytes(tree_.Path("gen.der"));
  ASSERT_EQ(HelperPkcs11ImportKeyPair(nullptr, kPin, beta_, key.data(), key.size(), "imported"), CKR_OK);
  EXPECT_EQ(refresh.Take(), 1);
  EXPECT_EQ(OpenSessions(), 0);
  std::string id = testsupport::ReadFile(tree_.Path("gen.id"));
  // Drops the newline that cut left after the 40 hex digits.
  id.resize(40);
  std::string listing = Objects("beta");
  // Two objects, the private and the public key, must carry the same ID.
  EXPECT_EQ(Count(listing, "ID:         " + id), 2u) << listing;
  EXPECT_NE(listing.find("Private Key Object; RSA"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Public Key Object; RSA 2048 bits"), std::string::npos) << listing;
  EXPECT_NE(listing.find("label:      imported"), std::string::npos) << listing;
  // The token signs with the imported private key and openssl verifies with the public key of the
  // original file, so an error in any part of the key that is used would show.
  RunResult run = helpertest::Run(
      std::string("cd ") + tree_.root() + " && pkcs11-tool --module " + helpertest::kSoftHsm +
      " --token-label beta --login --pin " + kPin + " --sign -m SHA1-RSA-PKCS --id " + id +
      " -i data.txt -o data.sig 2>&1 && openssl dgst -sha1 -verify gen.pub -signature data.sig "
      "data.txt 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Verified OK"), std::string::npos) << run.output;

  // A public key, cut data and Base64 of nonsense are refused with 0x13.
  TraceSetFile(tree_.Path("trace.txt").c_str());
  Bytes publicOnly = ReadBytes(tree_.Path("genpub.der"));
  // Cuts the key off inside its numbers, so the outer length no longer agrees with the data.
  Bytes cut(key.begin(), key.begin() + 300);
  Bytes noPrime = {0x30, 0x0c, 0x02, 0x01, 0x00, 0x02, 0x01, 0x77, 0x02, 0x01, 0x03, 0x02, 0x01, 0x05};
  for (const Bytes& data : {publicOnly, cut, noPrime, Bytes{'M', 'A', 'A'}}) {
    EXPECT_EQ(HelperPkcs11ImportKeyPair(nullptr, kPin, beta_, data.data(), data.size(), "bad"),
              CKR_ATTRIBUTE_VALUE_INVALID);
  }
  TraceSetFile(nullptr);
  std::string trace = testsupport::ReadFile(tree_.Path("trace.txt"));
  EXPECT_NE(trace.find("HelperPkcs11 - Bad key data"), std::string::npos);
  EXPECT_EQ(refresh.Take(), 0);
  // Still the one key from the good import: none of the refused inputs left half a pair behind.
  EXPECT_EQ(Count(Objects("beta"), "Private Key Object"), 1u);
  EXPECT_EQ(OpenSessions(), 0);
}

TEST_F(HelperSoftHsm, DeleteRemovesOnlyTheChosenTokensCopy) {
  testsupport::CFakeHostServices host;
  helpertest::CRefreshCounter refresh;
  // No token has the key of this certificate, so the given slot decides and the same certificate
  // can lie on both tokens.
  ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, alpha_, other_.data(), other_.size(), "one"), CKR_OK);
  ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, beta_, other_.data(), other_.size(), "two"), CKR_OK);
  EXPECT_EQ(refresh.Take(), 2);
  ASSERT_EQ(HelperPkcs11DeleteCertificate(nullptr, kPin, beta_, other_.data(), other_.size()), CKR_OK);
  EXPECT_EQ(refresh.Take(), 1);
  EXPECT_TRUE(HelperPkcs11FindCertificate(alpha_, other_.data(), other_.size()));
  EXPECT_FALSE(HelperPkcs11FindCertificate(beta_, other_.data(), other_.size()));
  // A second deletion finds nothing and fails. It must send no refresh either: the Take at the end
  // allows one command for this call and the next together.
  EXPECT_EQ(HelperPkcs11DeleteCertificate(nullptr, kPin, beta_, other_.data(), other_.size()),
            CKR_FUNCTION_FAILED);
  // Slot 0 leaves the token open, and the copy remaining on alpha is found and removed.
  EXPECT_EQ(HelperPkcs11DeleteCertificate(nullptr, kPin, 0, other_.data(), other_.size()), CKR_OK);
  EXPECT_FALSE(HelperPkcs11FindCertificate(0, other_.data(), other_.size()));
  EXPECT_EQ(refresh.Take(), 1);
  EXPECT_EQ(OpenSessions(), 0);
}

TEST_F(HelperSoftHsm, EnumerationWalksPastTwoHundredFiftySixCertificates) {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  ASSERT_EQ(
      WrapperPkcs11().OpenSession(beta_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
      CKR_OK);
  ASSERT_EQ(HelperPkcs11Login(session, CKU_USER, kPin), CKR_OK);
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  // With CKA_TOKEN false these are session objects, which disappear when the session closes and
  // leave nothing in the token's files.
  CK_BBOOL no = CK_FALSE;
  CDerCertificate decoded;
  ASSERT_EQ(decoded.Decode(other_.data(), other_.size()), kDerOk);
  // Two more than 256, so that an index kept in one byte or a fixed list of 256 handles would be
  // noticed.
  constexpr int kCount = 258;
  for (int i = 0; i < kCount; ++i) {
    std::string label = "c" + std::to_string(i);
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &certificateClass, sizeof certificateClass},
        {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_LABEL, label.data(), label.size()},
        {CKA_VALUE, other_.data(), other_.size()},
        {CKA_SUBJECT, const_cast<uint8_t*>(decoded.Subject().data), decoded.Subject().length}};
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(WrapperPkcs11().CreateObject(session, attributes, 6, &object), CKR_OK);
  }
  // The caller keeps the position between calls. It starts at 0 and has to stay with the same
  // session; at the end it equals the number of certificates passed, 258.
  uint32_t state = 0;
  std::vector<uint8_t> value(16384);
  size_t length = value.size();
  char label[16];
  bool modifiable = false;
  int seen = 0;
  while (
      HelperPkcs11NextCertificate(session, value.data(), &length, label, sizeof label, &modifiable, &state)) {
    EXPECT_EQ(length, other_.size());
    EXPECT_EQ(std::string(label).substr(0, 1), "c");
    // The length goes in as the size of the buffer and comes back as the size of the certificate,
    // so it must be set back before the next call.
    length = value.size();
    ++seen;
  }
  EXPECT_EQ(seen, kCount);
  EXPECT_EQ(state, static_cast<uint32_t>(kCount));
  // A buffer too small for any certificate passes all of them over.
  state = 0;
  length = 100;
  // Position 0 starts over. The certificates are longer than 100 bytes, so each is passed over and
  // the call ends with false instead of an error for the first one.
  EXPECT_FALSE(HelperPkcs11NextCertificate(session, value.data(), &length, nullptr, 0, nullptr, &state));
  WrapperPkcs11().CloseSession(session);
}

TEST_F(HelperSoftHsm, CertificateTableTakesTheFirstKeyUsageByte) {
  testsupport::CFakeHostServices host;
  // Slot 0 is enough here, because the signer's key on alpha decides where the certificate goes.
  ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, 0, signer_.data(), signer_.size(), nullptr), CKR_OK);
  ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, beta_, other_.data(), other_.size(), nullptr),
            CKR_OK);
  ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, beta_, ca_.data(), ca_.size(), nullptr), CKR_OK);
  TokenCertEntry table[4];
  // An entry of a token that went away comes after nothing and is freed.
  uint8_t gone[] = {0x30, 0x00};
  // Fills the third entry, not the first, so the update has to clear an old entry in the middle of
  // the table.
  HelperCspSetCertEntry(&table[2], 0, 7, 8, "gone", gone, sizeof gone, 0);
  // digitalSignature (0x80): the signer, and the CA without keyUsage; the
  // other one's keyUsage is 03 03 07 08 80 (keyAgreement, decipherOnly).
  EXPECT_TRUE(HelperPkcs11UpdateCertificateTable(0x80, nullptr, nullptr, table, 4));
  int used = 0;
  bool signer = false, ca = false;
  for (const TokenCertEntry& e : table) {
    // A baseSlot of -1 marks a free entry.
    if (e.baseSlot == -1) continue;
    ++used;
    signer =
        signer || (e.derLength == signer_.size() && std::memcmp(e.der, signer_.data(), e.derLength) == 0 &&
                   e.slot == alpha_ && std::string(e.label) == "Helper Signer");
    ca = ca || (e.derLength == ca_.size() && e.slot == beta_);
    // Tells the certificates apart by length alone, which works as long as openssl gives the three
    // different sizes.
    EXPECT_NE(e.derLength, other_.size());
  }
  EXPECT_EQ(used, 2);
  EXPECT_TRUE(signer);
  EXPECT_TRUE(ca);
  // The result says whether the table changed, not whether it holds anything.
  EXPECT_FALSE(HelperPkcs11UpdateCertificateTable(0x80, nullptr, nullptr, table, 4)) << "nothing new";
  // keyAgreement (0x08) takes the other one; a subject filter narrows.
  TokenCertEntry filtered[4];
  // Both the other certificate and the CA pass the usage mask, the CA because it has no keyUsage;
  // the subject filter then leaves the CA alone.
  EXPECT_TRUE(HelperPkcs11UpdateCertificateTable(0x08, nullptr, "cn=Helper CA", filtered, 4));
  EXPECT_EQ(filtered[0].derLength, ca_.size());
  EXPECT_EQ(filtered[1].baseSlot, -1);
  // The entries hold memory of their own for the certificate, so they must be cleared before the
  // tables go out of scope.
  for (TokenCertEntry& e : table) HelperCspClearCertEntry(&e);
  for (TokenCertEntry& e : filtered) HelperCspClearCertEntry(&e);
  EXPECT_EQ(OpenSessions(), 0);
}

TEST_F(HelperSoftHsm, ExpiryIsTheLongestValidityOfTheEndCertificatesInSeconds) {
  testsupport::CFakeHostServices host;
  // With no certificate on the token the answer is -1.
  EXPECT_EQ(HelperPkcs11GetTokenExpiryDays(beta_), -1);
  ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, alpha_, signer_.data(), signer_.size(), nullptr),
            CKR_OK);
  ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, alpha_, ca_.data(), ca_.size(), nullptr), CKR_OK);
  int64_t seconds = HelperPkcs11GetTokenExpiryDays(alpha_);
  // The result is in seconds, whatever the function's name says. The signer's 10 days make 864000,
  // and the CA's 3650 days would be far outside the tolerance, so CA certificates are left out.
  EXPECT_NEAR(static_cast<double>(seconds), 10 * 86400.0, 600.0);
  EXPECT_EQ(OpenSessions(), 0);
}

TEST(HelperTexts, PaddedTextsAndDigitGroups) {
  struct Case {
    const char* field;
    // The size of the output with its terminator: "abcdef" into 4 bytes gives "abc". A cut never
    // splits a UTF-8 character: of c3 a5 c3 a5 three bytes would fit, but the third is half a
    // letter, so c3 a5 remains.
    size_t size;
    const char* expected;
  } cases[] = {
      {"label   ", 64, "label"},
      {"        ", 64, ""},
      {"a b  ", 64, "a b"},
      {"abcdef  ", 4, "abc"},
      {"\xc3\xa5\xc3\xa5  ", 4, "\xc3\xa5"},
  };
  for (const Case& c : cases) {
    char out[64];
    HelperPkcs11CopyPaddedText(reinterpret_cast<const CK_UTF8CHAR*>(c.field), std::strlen(c.field), out,
                               c.size);
    EXPECT_STREQ(out, c.expected) << c.field;
  }
  // The grouping depends on the number of digits: 16 make four groups of 4, 19 become 4-4-3-4-4,
  // 15 become 5-5-5 and 8 become 2-3-3. Six digits give 4-2, and four stay as they are.
  struct Group {
    const char* text;
    const char* expected;
  } groups[] = {
      {"1234567890123456", "1234 5678 9012 3456"},
      {"1234567890123456789", "1234 5678 901 2345 6789"},
      {"123456789012345", "12345 67890 12345"},
      {"12345678", "12 345 678"},
      {"1234", "1234"},
      {"123456", "1234 56"},
  };
  for (const Group& g : groups) {
    // The blanks are inserted in place, so the buffer needs spare room: the 19 digits grow to 23
    // characters and a terminator.
    char text[32];
    std::strcpy(text, g.text);
    HelperCspGroupDigits(text, sizeof text);
    EXPECT_STREQ(text, g.expected);
  }
  // These slots come in groups of three that start at 1, and the base is the first of its group.
  // Slot 5 belongs to 4, 5, 6 and gives 4; slot 99 gives 97, and 100 starts a new group.
  EXPECT_EQ(HelperCspGetBaseSlot(1), 1u);
  EXPECT_EQ(HelperCspGetBaseSlot(3), 1u);
  EXPECT_EQ(HelperCspGetBaseSlot(5), 4u);
  EXPECT_EQ(HelperCspGetBaseSlot(99), 97u);
  EXPECT_EQ(HelperCspGetBaseSlot(100), 100u);
  uint8_t id[20];
  // A SHA-1 value has 20 bytes. With room for 19 the call leaves the size alone; with room for 32
  // it sets it to the 20 bytes written.
  size_t room = 19;
  HelperPkcs11ComputeKeyId(reinterpret_cast<const uint8_t*>("abc"), 3, id, &room);
  EXPECT_EQ(room, 19u);
  room = 32;
  HelperPkcs11ComputeKeyId(reinterpret_cast<const uint8_t*>("abc"), 3, id, &room);
  EXPECT_EQ(room, 20u);
  EXPECT_EQ(testsupport::ToHex(id, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace

namespace {

// A soft token of our own module on slot 100, its PIN set by the first
// login.
class HelperSoftToken : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef VRN_SANITIZED
    GTEST_SKIP() << "pkcs11-tool cannot load the sanitized module";
#endif
    // The soft token entry must be in the machine file before Initialize. Its file lies in the
    // tree, so each test begins with a new token.
    ASSERT_TRUE(helpertest::UseOwnModule(tree_, VRN_MODULE,
                                         "[Soft Tokens]\n1=" + tree_.Path("tokens/h.tkn") +
                                             "\n[Trace]\npkcs11=" + tree_.Path("module.txt") + "\n"));
    ASSERT_TRUE(helpertest::Script(tree_, "files.sh",
                                   "openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -days 30 "
                                   "-subj '/CN=Pfx Holder' -out c.pem\n"
                                   "openssl pkcs12 -export -legacy -in c.pem -inkey k.pem -passout "
                                   "pass:Pfx-Secret-41 -out f.p12\n"));
    ASSERT_EQ(WrapperPkcs11().Initialize(nullptr, false), CKR_OK);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(
        WrapperPkcs11().OpenSession(100, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        CKR_OK);
    // Done here so that a PIN exists before any test: later logins, also those of pkcs11-tool, are
    // then checked against it, and a wrong one can be refused.
    ASSERT_EQ(HelperPkcs11Login(session, CKU_USER, kPin), CKR_OK);
    (void)WrapperPkcs11().Logout(session);
    WrapperPkcs11().CloseSession(session);
    pfx_ = ReadBytes(tree_.Path("f.p12"));
  }

  void TearDown() override {
    CWrapperPkcs11& w = WrapperPkcs11();
    if (w.initialized()) w.Finalize(nullptr);
    w.Unload();
  }

  std::string Objects() {
    // A separate process loads the module and finds the token through its file, so the listing
    // shows what was really stored.
    return helpertest::Run(std::string("pkcs11-tool --module ") + VRN_MODULE + " --slot 100 --login --pin " +
                           kPin + " -O 2>&1")
        .output;
  }

  testsupport::TempTree tree_;
  Bytes pfx_;
};

TEST_F(HelperSoftToken, Pkcs12ImportAsksThePasswordOnlyWhenNoneIsGiven) {
  testsupport::CFakeHostServices host;
  helpertest::CRefreshCounter refresh;
  // The helper's trace; the module writes its own to module.txt, as the machine file says. Both
  // are searched for secrets at the end.
  TraceSetFile(tree_.Path("trace.txt").c_str());
  // Cancelled: nothing created, no refresh.
  host.passwordAnswer = 0;
  EXPECT_EQ(HelperPkcs11ImportPkcs12(nullptr, kPin, 100, pfx_.data(), pfx_.size(), "pfx", nullptr),
            CKR_CANCEL);
  // back() on an empty list is undefined, so the test must stop here if no prompt was made.
  ASSERT_FALSE(host.calls.empty());
  EXPECT_EQ(host.calls.back(), "enterPassword 1669 size=64");
  EXPECT_EQ(refresh.Take(), 0);
  EXPECT_EQ(OpenSessions(), 0);
  // A wrong password is the token's refusal.
  EXPECT_NE(HelperPkcs11ImportPkcs12(nullptr, kPin, 100, pfx_.data(), pfx_.size(), "pfx", "Wrong-Secret"),
            CKR_OK);
  std::string listing = Objects();
  EXPECT_EQ(listing.find("Private Key Object"), std::string::npos) << listing;
  // The prompt's password imports.
  host.passwordAnswer = 1;
  host.typedPassword = "Pfx-Secret-41";
  // Empties the record of prompts made by the first two attempts.
  host.calls.clear();
  EXPECT_EQ(HelperPkcs11ImportPkcs12(nullptr, kPin, 100, pfx_.data(), pfx_.size(), "pfx", nullptr), CKR_OK);
  EXPECT_EQ(refresh.Take(), 1);
  EXPECT_EQ(OpenSessions(), 0);
  listing = Objects();
  EXPECT_NE(listing.find("Private Key Object; RSA"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Certificate Object"), std::string::npos) << listing;
  TraceSetFile(nullptr);
  for (const char* file : {"trace.txt", "module.txt"}) {
    std::string trace = testsupport::ReadFile(tree_.Path(file));
    EXPECT_EQ(trace.find("Pfx-Secret-41"), std::string::npos) << file;
    EXPECT_EQ(trace.find("Wrong-Secret"), std::string::npos) << file;
    // The PIN was used in every attempt and may not appear either, nor may the password typed at
    // the prompt or the wrong one.
    EXPECT_EQ(trace.find(kPin), std::string::npos) << file;
  }
}

TEST_F(HelperSoftToken, Pkcs12GivenPasswordAndCertificateHelpersOnOurModule) {
  testsupport::CFakeHostServices host;
  ASSERT_EQ(HelperPkcs11ImportPkcs12(nullptr, kPin, 100, pfx_.data(), pfx_.size(), nullptr, "Pfx-Secret-41"),
            CKR_OK);
  EXPECT_EQ(host.calls.size(), 1u) << "the PIN prompt only, no password prompt";
  ASSERT_TRUE(helpertest::Script(tree_, "der.sh", "openssl x509 -in c.pem -outform DER -out c.der\n"));
  Bytes certificate = ReadBytes(tree_.Path("c.der"));
  EXPECT_TRUE(HelperPkcs11FindCertificate(100, certificate.data(), certificate.size()));
  // The import brought the certificate along with the key, so writing it again is refused as a
  // duplicate.
  EXPECT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, 100, certificate.data(), certificate.size(), nullptr),
            CKR_ATTRIBUTE_VALUE_INVALID);
  PinDialogContext context;
  EXPECT_TRUE(HelperPkcs11FindCertificateSlot(&context, certificate.data(), certificate.size()));
  EXPECT_EQ(context.slot, 100u);
  EXPECT_EQ(HelperPkcs11DeleteCertificate(nullptr, kPin, 100, certificate.data(), certificate.size()),
            CKR_OK);
  EXPECT_FALSE(HelperPkcs11FindCertificate(0, certificate.data(), certificate.size()));
  EXPECT_EQ(OpenSessions(), 0);
}

// No host services at all (a program without dialogs): the PIN given logs
// the token in and that is enough; a file openssl wrote with a
// 40-character password imports, and its certificate goes again.
TEST_F(HelperSoftToken, WithoutAPromptTheGivenPinServesImportAndDeletion) {
  const std::string password(40, 'q');
  ASSERT_TRUE(
      helpertest::Script(tree_, "long.sh",
                         "openssl pkcs12 -export -legacy -in c.pem -inkey k.pem -passout pass:" + password +
                             " -out long.p12\n"
                             "openssl x509 -in c.pem -outform DER -out c.der\n"));
  const Bytes file = ReadBytes(tree_.Path("long.p12"));
  const Bytes certificate = ReadBytes(tree_.Path("c.der"));
  // The order matters: a successful login outlasts the import's session, so the two refusals must
  // come before the right PIN.
  struct Step {
    const char* name;
    const char* pin;
    CK_RV expected;
  } steps[] = {
      {"no PIN and nobody to ask", nullptr, CKR_CANCEL},
      {"a wrong PIN", "999999", CKR_PIN_INCORRECT},
      {"the right PIN", kPin, CKR_OK},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(
        HelperPkcs11ImportPkcs12(nullptr, step.pin, 100, file.data(), file.size(), nullptr, password.c_str()),
        step.expected)
        << step.name;
    // A refused import must leave no certificate behind, and the good one must store it.
    EXPECT_EQ(HelperPkcs11FindCertificate(100, certificate.data(), certificate.size()),
              step.expected == CKR_OK)
        << step.name;
    EXPECT_EQ(OpenSessions(), 0) << step.name;
  }
  // Checked before the deletion below, which takes away the certificate.
  EXPECT_NE(Objects().find("Private Key Object"), std::string::npos) << Objects();
  // Closing the import's session left the token logged in: no PIN needed.
  EXPECT_EQ(HelperPkcs11DeleteCertificate(nullptr, nullptr, 100, certificate.data(), certificate.size()),
            CKR_OK);
  EXPECT_FALSE(HelperPkcs11FindCertificate(100, certificate.data(), certificate.size()));
  EXPECT_EQ(OpenSessions(), 0);
}

}  // namespace
