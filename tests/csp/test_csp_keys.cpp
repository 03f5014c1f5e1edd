// The container-name forms and the key search on real tokens: our module's
// soft token, SoftHSM2 through the wrapper, and the card bench's cards
// (reader slots, and the partner slot of a card with two PINs). The slot a
// name binds and the key it finds are judged by what pkcs11-tool lists
// (the token's slot by its label, the keys' CKA_ID).
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/capi/cryptoapi_types.h"
#include "csp/csp_container.h"
#include "tests/common/crypto_oracle.h"
#include "tests/csp/csp_fixture.h"

namespace {

using namespace capi;

constexpr const char* kPin = "4711";
constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

// pkcs11-tool's slots by label, and the public keys' ids of a slot.
class CTool {
 public:
  explicit CTool(std::string module) : module_(std::move(module)) {}

  std::string Run(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"pkcs11-tool", "--module", module_});
    return oracle::Run(arguments);
  }

  // The slot id of the token with the label, 0 when none.
  CK_SLOT_ID SlotOf(const std::string& label) const {
    const std::string slots = Run({"-L"});
    const std::string field = "token label        : " + label + "\n";
    const size_t at = slots.find(field);
    if (at == std::string::npos) return 0;
    const size_t open = slots.rfind("(0x", at);
    return open == std::string::npos ? 0 : std::strtoul(slots.c_str() + open + 3, nullptr, 16);
  }

  std::set<std::string> PublicKeyIds(CK_SLOT_ID slot) const {
    const std::string objects = Run({"--slot", std::to_string(slot), "-O", "--type", "pubkey"});
    std::set<std::string> ids;
    for (size_t at = objects.find("ID:"); at != std::string::npos; at = objects.find("ID:", at + 1)) {
      const size_t start = objects.find_first_not_of(' ', at + 3);
      ids.insert(objects.substr(start, objects.find('\n', start) - start));
    }
    return ids;
  }

 private:
  std::string module_;
};

struct NameCase {
  std::string name;
  DWORD keySpec;
  CK_SLOT_ID slot;  // where the key is found (the bound slot, or its partner)
  std::string id;   // the key's CKA_ID in hex; empty: no key; "*": any key
};

class CspKeysTest : public csptest::CspFixture {
 protected:
  void TearDown() override {
    unsetenv("SOFTHSM2_CONF");
    csptest::CspFixture::TearDown();
  }

  // Each name acquired and its public key looked for: the slot the
  // context ends on and the key's identifier, as pkcs11-tool lists them.
  void Check(const CTool& tool, const std::vector<NameCase>& cases) {
    for (const NameCase& c : cases) {
      SCOPED_TRACE(c.name + " key spec " + std::to_string(c.keySpec));
      const HCRYPTPROV provider = Acquire(c.name.c_str(), 0);
      ASSERT_NE(provider, 0u) << std::hex << GetLastError();
      CspContextRef context = CspGetContextHandle(provider);
      ASSERT_TRUE(context);
      CK_OBJECT_HANDLE key = 0;
      const bool found = CspFindContainerKey(*context, c.keySpec, false, &key);
      EXPECT_EQ(found, !c.id.empty());
      EXPECT_EQ(context->slot, c.slot);
      if (found) {
        uint8_t id[64] = {};
        CK_ATTRIBUTE attribute = {CKA_ID, id, sizeof id};
        ASSERT_EQ(WrapperPkcs11().GetAttributeValue(context->session, key, &attribute, 1), CKR_OK);
        const std::string hex = oracle::Hex(id, attribute.ulValueLen);
        if (c.id != "*") {
          EXPECT_EQ(hex, c.id);
        }
        EXPECT_EQ(tool.PublicKeyIds(context->slot).count(hex), 1u) << "pkcs11-tool lists the key there";
      }
      CspReleaseContextHandle(context);
      EXPECT_TRUE(CPReleaseContext(provider, 0));
    }
  }

  // Three key pairs made by pkcs11-tool and openssl: 6b31 ("k1") for
  // every use, 7332 ("s2") for signing only, and 6333 ("c3") for
  // decryption with a non-repudiation certificate. Returns the
  // certificate's thumbprint.
  std::string MakeKeys(const CTool& tool, CK_SLOT_ID slot) {
    const std::string at = std::to_string(slot);
    EXPECT_NE(tool.Run({"--slot", at, "--login", "--pin", kPin, "--keypairgen", "--key-type", "rsa:1024",
                        "--id", "6b31"}),
              "<failed>");
    EXPECT_NE(tool.Run({"--slot", at, "--login", "--pin", kPin, "--keypairgen", "--key-type", "rsa:1024",
                        "--id", "7332", "--usage-sign"}),
              "<failed>");
    const std::string key = tree_.Path("c3.pem"), config = tree_.Path("c3.cnf");
    testsupport::WriteFile(config,
                           "[req]\ndistinguished_name=dn\nx509_extensions=v3\n[dn]\n[v3]\n"
                           "basicConstraints=CA:FALSE\nkeyUsage=nonRepudiation\n");
    EXPECT_NE(oracle::Run({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", key,
                           "-config", config, "-subj", "/CN=Signer", "-days", "30", "-outform", "DER", "-out",
                           tree_.Path("c3.der")}),
              "<failed>");
    EXPECT_NE(oracle::Run({"openssl", "pkey", "-in", key, "-outform", "DER", "-out", tree_.Path("c3.key")}),
              "<failed>");
    EXPECT_NE(oracle::Run({"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out",
                           tree_.Path("c3.pub")}),
              "<failed>");
    struct Object {
      const char* type;
      const char* file;
    };
    for (const Object o :
         {Object{"privkey", "c3.key"}, Object{"pubkey", "c3.pub"}, Object{"cert", "c3.der"}}) {
      std::vector<std::string> arguments = {
          "--slot",           at,       "--login", "--pin", kPin,  "--write-object",
          tree_.Path(o.file), "--type", o.type,    "--id",  "6333"};
      if (std::string(o.type) != "cert") arguments.push_back("--usage-decrypt");
      EXPECT_NE(tool.Run(arguments), "<failed>") << o.type;
    }
    const std::string digest = oracle::Run({"openssl", "dgst", "-sha1", "-r", tree_.Path("c3.der")});
    std::string thumbprint = digest.substr(0, 40);
    for (char& ch : thumbprint) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return thumbprint;
  }

  // The table of a token holding MakeKeys' pairs.
  std::vector<NameCase> TokenCases(const std::string& label, CK_SLOT_ID slot, const std::string& thumbprint) {
    const std::string labelled = "\\" + label + "\\";
    return {
        // The identifier after the label, whatever the key's usage.
        {labelled + "k1", AT_SIGNATURE, slot, "6b31"},
        {labelled + "s2", AT_KEYEXCHANGE, slot, "7332"},
        // pkcs11-tool's hex text is not the identifier, and the label form
        // has no usage search.
        {labelled + "6b31", AT_SIGNATURE, slot, ""},
        // A name shorter than four characters finds nothing.
        {"k1", AT_KEYEXCHANGE, slot, ""},
        // A plain name: the usage search. The tokens give a public key
        // wrapping and encrypting unless told otherwise, which pkcs11-tool
        // does not, so none of its pairs (not even the signing-only one) is
        // a signature key there, and every one of them an exchange key.
        {"plain container", AT_SIGNATURE, slot, ""},
        {"plain container", AT_KEYEXCHANGE, slot, "*"},
        // The moved certificate's name: its key whatever its usage.
        {thumbprint + " (" + std::to_string(slot) + ")", AT_KEYEXCHANGE, slot, "6333"},
        {thumbprint + " (" + std::to_string(slot) + ")", AT_SIGNATURE, slot, "6333"},
    };
  }
};

TEST_F(CspKeysTest, NameFormsOnOurSoftToken) {
  Prepare("[Soft Tokens]\n1=" + tree_.Path("names.tkn") + "\n", VRN_P11_MODULE);
  const CTool tool(tree_.Path("lib/vrnp11.so"));
  // pkcs11-tool's first login sets the new token's PIN.
  const std::string thumbprint = MakeKeys(tool, 100);
  const std::string slots = tool.Run({"-L"});
  const size_t at = slots.find("token label        : ", slots.find("(0x64)"));
  ASSERT_NE(at, std::string::npos) << slots;
  const std::string label = slots.substr(at + 21, slots.find('\n', at) - at - 21);
  ASSERT_EQ(tool.SlotOf(label), 100u);
  Check(tool, TokenCases(label, 100, thumbprint));
}

TEST_F(CspKeysTest, NameFormsOnSoftHsmThroughTheWrapper) {
  const std::string tokens = tree_.Path("softhsm");
  std::filesystem::create_directories(tokens);
  testsupport::WriteFile(tree_.Path("softhsm2.conf"), "directories.tokendir = " + tokens + "\n");
  setenv("SOFTHSM2_CONF", tree_.Path("softhsm2.conf").c_str(), 1);
  ASSERT_NE(oracle::Run({"softhsm2-util", "--init-token", "--free", "--label", "Hsm Names", "--pin", kPin,
                         "--so-pin", "12345678"}),
            "<failed>");
  Prepare("", kSoftHsm);
  // SoftHSM2 carries no signature of ours: the wrapper takes it unchecked
  // before the provider's first use.
  CWrapperPkcs11& w = WrapperPkcs11();
  ASSERT_TRUE(w.Load("vrnp11.so", false, false));
  ASSERT_EQ(w.Initialize(nullptr, false), CKR_OK);
  const CTool tool(kSoftHsm);
  const CK_SLOT_ID slot = tool.SlotOf("Hsm Names");
  ASSERT_NE(slot, 0u);
  const std::string thumbprint = MakeKeys(tool, slot);
  Check(tool, TokenCases("Hsm Names", slot, thumbprint));
}

// Run by the card bench (SIM_READER0 set) with the card of two PINs: the
// signature key 0x45 ('E') in reader 0's first slot, the authentication
// key 0x46 ('F') in its second.
TEST_F(CspKeysTest, NameFormsOnTheSimulatedCardAndItsPartnerSlot) {
  if (std::getenv("SIM_READER0") == nullptr) GTEST_SKIP() << "runs on the card bench";
  Prepare("", VRN_P11_MODULE);
  testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + tree_.Path("lib") +
                                         "/\n[Pkcs11]\nInsertEmptySlots=0\n[Csp]\nLoadMyself=0\n");
  const CTool tool(tree_.Path("lib/vrnp11.so"));
  const std::string first = "Simulated SetCOS (Signature PIN)", second = "Simulated SetCOS (Authenticatio)";
  ASSERT_EQ(tool.SlotOf(first), 1u);
  ASSERT_EQ(tool.SlotOf(second), 2u);
  const std::string certificate = tree_.Path("card.der");
  ASSERT_NE(tool.Run({"--slot", "1", "--read-object", "--type", "cert", "--id", "45", "-o", certificate}),
            "<failed>");
  std::string thumbprint = oracle::Run({"openssl", "dgst", "-sha1", "-r", certificate}).substr(0, 40);
  for (char& ch : thumbprint) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string reader = std::getenv("SIM_READER0");
  Check(tool, {
                  {"\\" + first + "\\E", AT_SIGNATURE, 1, "45"},
                  {"\\" + second + "\\F", AT_KEYEXCHANGE, 2, "46"},
                  // A key missing in its slot is found in the partner slot,
                  // and the context stays there.
                  {"\\" + first + "\\F", AT_KEYEXCHANGE, 2, "46"},
                  {"\\" + second + "\\E", AT_SIGNATURE, 1, "45"},
                  {"\\" + first + "\\G", AT_SIGNATURE, 1, ""},
                  // The moved certificate's name, in its slot and in the
                  // partner slot.
                  {thumbprint + " (1)", AT_KEYEXCHANGE, 1, "45"},
                  {thumbprint + " (2)", AT_SIGNATURE, 1, "45"},
                  // The reader's name binds its first slot; the card's
                  // certificates are CA certificates, so the usage search
                  // passes over their keys.
                  {"\\\\.\\" + reader, AT_KEYEXCHANGE, 1, ""},
              });
}

}  // namespace
