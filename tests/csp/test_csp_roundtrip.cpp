// A CryptoAPI caller's round trip through the CryptoAPI layer's loading of
// vrncsp.so (acquire, hash, sign, verify, export the public key) on keys
// another client made: pkcs11-tool's key pair on our module's soft token,
// and the card bench's card. openssl verifies the signatures and gives the
// public key blob; pkcs11-tool shows the tokens and objects.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/base/registry_helpers.h"
#include "common/capi/provider.h"
#include "tests/common/crypto_oracle.h"
#include "tests/csp/csp_fixture.h"
#include "tests/csp/csp_host.h"

namespace {

using namespace capi;
using csptest::Bytes;

constexpr const char* kProviderName = "Varnel - CSP";
constexpr const char* kPin = "4711";

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
Bytes Reversed(Bytes bytes) { return Bytes(bytes.rbegin(), bytes.rend()); }

// The value after "<field>:" on the first line that has it, trailing
// blanks removed.
std::string Field(const std::string& text, const std::string& field, size_t from = 0) {
  const size_t at = text.find(field, from);
  if (at == std::string::npos) return {};
  size_t start = text.find(':', at);
  if (start == std::string::npos) return {};
  start = text.find_first_not_of(' ', start + 1);
  const size_t end = text.find('\n', start);
  std::string value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return value.substr(0, value.find_last_not_of(' ') + 1);
}

class CspRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = tree_.Path("lib");
    csptest::InstallProvider(lib_, VRN_CSP, FAKE_DIALOGS, VRN_P11_MODULE);
    module_ = lib_ + "/vrnp11.so";
    setenv("FAKE_DIALOG_LOG", tree_.Path("dialogs.txt").c_str(), 1);
  }
  void TearDown() override { unsetenv("FAKE_DIALOG_LOG"); }

  // The machine file: the install folder, the provider's trace, and what
  // the case adds.
  void Configure(const std::string& extra) {
    testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + lib_ + "/\n[Trace]\ncsp=" + trace_ +
                                           "\n[Csp]\nLoadMyself=0\n[Pkcs11]\nInsertEmptySlots=0\n" + extra);
  }

  std::string Tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"pkcs11-tool", "--module", module_});
    return oracle::Run(arguments);
  }

  // The public key of the object with the id as openssl's PEM file.
  std::string PublicPem(const std::string& slot, const std::string& hexId) {
    const std::string der = tree_.Path("pub.der"), pem = tree_.Path("pub.pem");
    EXPECT_NE(Tool({"--slot", slot, "--read-object", "--type", "pubkey", "--id", hexId, "-o", der}),
              "<failed>");
    if (oracle::Run({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pem}) == "<failed>") {
      EXPECT_NE(oracle::Run({"openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", der, "-pubout",
                             "-out", pem}),
                "<failed>");
    }
    return pem;
  }

  std::string Dump() {
    std::string lines;
    for (const std::string& line : csptest::TraceLines(trace_)) lines += "  " + line + "\n";
    return lines;
  }

  // The round trip on the container: a SHA-1 signature of the key spec
  // over a message, the same signature through the CryptoAPI layer's own
  // signing, verification with the user key, and the public key blob.
  void RoundTrip(const std::string& container, DWORD keySpec, const char* pin, const std::string& pem) {
    csptest::CCspHost host;
    ASSERT_TRUE(host.Load(lib_ + "/vrncsp.so")) << std::hex << host.LastError();
    const CspFunctions& f = host.f();
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(host.Acquire(&provider, container.c_str(), 0)) << std::hex << host.LastError() << Dump();
    const DWORD pinParam = keySpec == AT_SIGNATURE ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN;
    ASSERT_TRUE(f.CPSetProvParam(provider, pinParam, reinterpret_cast<const BYTE*>(pin), 0))
        << std::hex << host.LastError() << Dump();

    const std::string message = oracle::Pattern(3000, 50);
    const auto hashOf = [&](HCRYPTHASH* hash) {
      ASSERT_TRUE(f.CPCreateHash(provider, CALG_SHA1, 0, 0, hash));
      ASSERT_TRUE(f.CPHashData(provider, *hash, reinterpret_cast<const BYTE*>(message.data()),
                               static_cast<DWORD>(message.size()), 0));
    };
    HCRYPTHASH hash = 0;
    hashOf(&hash);
    DWORD length = 0;
    ASSERT_TRUE(f.CPSignHash(provider, hash, keySpec, nullptr, 0, nullptr, &length))
        << std::hex << host.LastError() << Dump();
    Bytes signature(length);
    ASSERT_TRUE(f.CPSignHash(provider, hash, keySpec, nullptr, 0, signature.data(), &length))
        << std::hex << host.LastError() << Dump();
    signature.resize(length);
    EXPECT_TRUE(f.CPDestroyHash(provider, hash));
    const std::string sigPath = tree_.Path("sig.bin"), dataPath = tree_.Path("data.bin");
    testsupport::WriteFile(sigPath, Text(Reversed(signature)));
    testsupport::WriteFile(dataPath, message);
    EXPECT_EQ(oracle::Run({"openssl", "dgst", "-sha1", "-verify", pem, "-signature", sigPath, dataPath}),
              "Verified OK\n");

    HCRYPTKEY key = 0;
    ASSERT_TRUE(f.CPGetUserKey(provider, keySpec, &key)) << std::hex << host.LastError() << Dump();
    hashOf(&hash);
    EXPECT_TRUE(f.CPVerifySignature(provider, hash, signature.data(), static_cast<DWORD>(signature.size()),
                                    key, nullptr, 0))
        << std::hex << host.LastError() << Dump();
    EXPECT_TRUE(f.CPDestroyHash(provider, hash));
    length = 0;
    ASSERT_TRUE(f.CPExportKey(provider, key, 0, PUBLICKEYBLOB, 0, nullptr, &length))
        << std::hex << host.LastError();
    Bytes blob(length);
    ASSERT_TRUE(f.CPExportKey(provider, key, 0, PUBLICKEYBLOB, 0, blob.data(), &length));
    blob.resize(length);
    const std::string msblob = tree_.Path("pub.msblob");
    ASSERT_NE(oracle::Run({"openssl", "rsa", "-pubin", "-in", pem, "-outform", "MSBLOB", "-out", msblob}),
              "<failed>");
    // openssl writes the key's algorithm as an exchange key's.
    Bytes expected = ToBytes(testsupport::ReadFile(msblob));
    ASSERT_GE(expected.size(), 8u);
    ASSERT_GE(blob.size(), 8u);
    EXPECT_EQ(Bytes(blob.begin() + 8, blob.end()), Bytes(expected.begin() + 8, expected.end()));
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), Bytes(expected.begin(), expected.begin() + 4));
    EXPECT_TRUE(f.CPDestroyKey(provider, key));
    EXPECT_TRUE(f.CPReleaseContext(provider, 0));

    // The CryptoAPI layer's own signing through the registered provider
    // gives the same signature (PKCS #1 v1.5 is deterministic).
    const std::string providerKey = std::string(kProviderKeyPath) + "\\" + kProviderName;
    ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, providerKey.c_str(), "Image Path",
                                (lib_ + "/vrncsp.so").c_str()),
              0);
    ASSERT_EQ(RegistrySetDword(HKEY_LOCAL_MACHINE, providerKey.c_str(), "Type", 1), 0);
    std::unique_ptr<CProviderContext> context =
        AcquireContext(container.c_str(), kProviderName, PROV_RSA_FULL, 0);
    ASSERT_TRUE(context) << std::hex << GetLastError();
    ASSERT_TRUE(context->SetParam(pinParam, pin, std::strlen(pin))) << std::hex << GetLastError();
    const std::string digest =
        oracle::Unhex(oracle::Run({"openssl", "dgst", "-sha1", "-r"}, message).substr(0, 40));
    std::vector<uint8_t> layered;
    ASSERT_TRUE(context->SignHash(keySpec, "1.3.14.3.2.26", reinterpret_cast<const uint8_t*>(digest.data()),
                                  digest.size(), &layered))
        << std::hex << GetLastError() << Dump();
    EXPECT_EQ(layered, Reversed(signature));
  }

  testsupport::TempTree tree_;
  std::string lib_, module_;
  std::string trace_ = tree_.Path("csp-trace.txt");
};

TEST_F(CspRoundTripTest, OnAKeyPairPkcs11ToolMadeOnTheSoftToken) {
  Configure("[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n[Soft Tokens]\n1=" + tree_.Path("made.tkn") +
            "\n");
  // pkcs11-tool's first login sets the new token's PIN.
  ASSERT_NE(Tool({"--slot", "100", "--login", "--pin", kPin, "--keypairgen", "--key-type", "rsa:1024", "--id",
                  "6b31", "--label", "made"}),
            "<failed>");
  const std::string label = Field(Tool({"-L"}), "token label");
  ASSERT_FALSE(label.empty());
  RoundTrip("\\" + label + "\\k1", AT_SIGNATURE, kPin, PublicPem("100", "6b31"));
}

// Run by the card bench (SIM_READER0 set) with the card image that holds
// the key 0x45 ('E') and its certificate in reader 0's first slot.
TEST_F(CspRoundTripTest, OnTheSimulatedCard) {
  if (std::getenv("SIM_READER0") == nullptr) GTEST_SKIP() << "runs on the card bench";
  Configure("");
  const std::string slots = Tool({"-L"});
  ASSERT_NE(slots.find("(0x1): " + std::string(std::getenv("SIM_READER0"))), std::string::npos) << slots;
  const std::string label = Field(slots, "token label", slots.find("(0x1)"));
  ASSERT_EQ(label, "Simulated SetCOS") << slots;
  RoundTrip("\\" + label + "\\E", AT_SIGNATURE, "1234", PublicPem("1", "45"));
}

}  // namespace
