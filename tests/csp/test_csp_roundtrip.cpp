// A CryptoAPI caller's round trip through the CryptoAPI layer's loading of
// vrncsp.so (acquire, hash, sign, verify, export the public key) on keys
// another client made: pkcs11-tool's key pair on our module's soft token,
// and the card bench's card. openssl verifies the signatures and gives the
// public key blob; pkcs11-tool shows the tokens and objects.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// A program of the suite in its interactive mode: one line asked, one
// answered.
class CRepl {
 public:
  explicit CRepl(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~CRepl() {
    if (to_ != nullptr) {
      std::fputs("quit\n", to_);
      std::fclose(to_);
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (from_ != nullptr) std::fclose(from_);
  }
  CRepl(const CRepl&) = delete;
  CRepl& operator=(const CRepl&) = delete;

  std::string Line() {
    char line[4096];
    if (from_ == nullptr || std::fgets(line, sizeof line, from_) == nullptr) return "<ended>";
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string Ask(const std::string& line) {
    if (to_ == nullptr) return "<ended>";
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    return Line();
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// A result as a line: what the call answered, its last error when it
// failed, and what it gave out.
std::string Answer(const char* call, BOOL ok, const std::string& output = "") {
  char line[64];
  std::snprintf(line, sizeof line, "%s %d %08x", call, ok ? 1 : 0, ok ? 0u : GetLastError());
  return std::string(line) + (output.empty() ? "" : " " + output);
}

// A caller's calls on the container's key pair (its exchange key), every
// kind of token call the provider makes among them: the interface version,
// a signature and its verification, the public key blob, RSA decryption of
// openssl's block, a session key encrypting in two steps and decrypting,
// wrapped into a SIMPLEBLOB and unwrapped again, random bytes, and errors.
// Outputs made of random bytes show by their length or by what decrypting
// them gives.
std::vector<std::string> CallSequence(csptest::CCspHost& host, const std::string& container, const char* pin,
                                      const Bytes& rsaBlock) {
  const CspFunctions& f = host.f();
  std::vector<std::string> lines;
  HCRYPTPROV provider = 0;
  lines.push_back(Answer("acquire", host.Acquire(&provider, container.c_str(), 0)));
  if (provider == 0) return lines;
  DWORD version = 0, length = sizeof version;
  BOOL ok = f.CPGetProvParam(provider, PP_VERSION, reinterpret_cast<BYTE*>(&version), &length, 0);
  lines.push_back(Answer("version", ok, std::to_string(version)));
  lines.push_back(
      Answer("pin", f.CPSetProvParam(provider, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0)));

  const std::string message = oracle::Pattern(2000, 77);
  HCRYPTHASH hash = 0;
  f.CPCreateHash(provider, CALG_SHA1, 0, 0, &hash);
  f.CPHashData(provider, hash, reinterpret_cast<const BYTE*>(message.data()),
               static_cast<DWORD>(message.size()), 0);
  Bytes signature(256);
  length = static_cast<DWORD>(signature.size());
  ok = f.CPSignHash(provider, hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &length);
  signature.resize(ok ? length : 0);
  lines.push_back(Answer("sign", ok, oracle::Hex(signature.data(), signature.size())));
  HCRYPTKEY pair = 0;
  lines.push_back(Answer("userkey", f.CPGetUserKey(provider, AT_KEYEXCHANGE, &pair)));
  lines.push_back(
      Answer("verify", f.CPVerifySignature(provider, hash, signature.data(),
                                           static_cast<DWORD>(signature.size()), pair, nullptr, 0)));
  Bytes wrong = signature;
  if (!wrong.empty()) wrong[0] ^= 1;
  lines.push_back(Answer(
      "verify-wrong",
      f.CPVerifySignature(provider, hash, wrong.data(), static_cast<DWORD>(wrong.size()), pair, nullptr, 0)));
  f.CPDestroyHash(provider, hash);
  Bytes blob(1024);
  length = static_cast<DWORD>(blob.size());
  ok = f.CPExportKey(provider, pair, 0, PUBLICKEYBLOB, 0, blob.data(), &length);
  blob.resize(ok ? length : 0);
  lines.push_back(Answer("export", ok, oracle::Hex(blob.data(), blob.size())));

  Bytes block = rsaBlock;
  length = static_cast<DWORD>(block.size());
  ok = f.CPDecrypt(provider, pair, 0, 1, 0, block.data(), &length);
  lines.push_back(Answer("rsa-decrypt", ok, oracle::Hex(block.data(), ok ? length : 0)));
  Bytes garbage(128, 0x5a);
  length = static_cast<DWORD>(garbage.size());
  lines.push_back(
      Answer("rsa-decrypt-garbage", f.CPDecrypt(provider, pair, 0, 1, 0, garbage.data(), &length)));

  HCRYPTKEY session = 0;
  lines.push_back(Answer("genkey", f.CPGenKey(provider, CALG_3DES, CRYPT_EXPORTABLE, &session)));
  const std::string plain = oracle::Pattern(26, 5);
  Bytes cipher(plain.begin(), plain.end());
  cipher.resize(64);
  DWORD first = 16, second = 10;
  ok = f.CPEncrypt(provider, session, 0, 0, 0, cipher.data(), &first, 16) &&
       f.CPEncrypt(provider, session, 0, 1, 0, cipher.data() + first, &second, 64 - first);
  cipher.resize(ok ? first + second : 0);
  lines.push_back(Answer("encrypt", ok, std::to_string(first) + "+" + std::to_string(second)));
  Bytes wrapped(512);
  length = static_cast<DWORD>(wrapped.size());
  ok = f.CPExportKey(provider, session, pair, SIMPLEBLOB, 0, wrapped.data(), &length);
  wrapped.resize(ok ? length : 0);
  lines.push_back(Answer("wrap", ok, std::to_string(wrapped.size())));
  HCRYPTKEY unwrapped = 0;
  lines.push_back(Answer("unwrap", f.CPImportKey(provider, wrapped.data(), static_cast<DWORD>(wrapped.size()),
                                                 pair, 0, &unwrapped)));
  Bytes back = cipher;
  length = static_cast<DWORD>(back.size());
  ok = f.CPDecrypt(provider, unwrapped, 0, 1, 0, back.data(), &length);
  lines.push_back(Answer("decrypt", ok, oracle::Hex(back.data(), ok ? length : 0)));
  Bytes random(40);
  ok = f.CPGenRandom(provider, 40, random.data());
  lines.push_back(Answer("random", ok, std::to_string(random.size())));
  for (HCRYPTKEY key : {session, unwrapped, pair}) f.CPDestroyKey(provider, key);
  lines.push_back(Answer("release", f.CPReleaseContext(provider, 0)));
  return lines;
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
  // the case adds (csp: more lines of the provider's section).
  void Configure(const std::string& extra, const std::string& csp = "") {
    testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + lib_ + "/\n[Trace]\ncsp=" + trace_ +
                                           "\n[Csp]\nLoadMyself=0\n" + csp +
                                           "[Pkcs11]\nInsertEmptySlots=0\n" + extra);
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

// One sequence of calls, once by a provider that calls the module itself
// and once by one whose calls go to a single-sign-on server (a program of
// the suite, a process of its own) over the same soft token: the same
// answers, outputs and errors.
TEST_F(CspRoundTripTest, TheSameCallsAnswerAlikeDirectAndThroughASingleSignOnServer) {
  Configure(
      "[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n[Soft Tokens]\n1=" + tree_.Path("sso.tkn") + "\n",
      "SingleSignOn=1\nSingleSignOnServer=vrnxserver\n");
  ASSERT_NE(Tool({"--slot", "100", "--login", "--pin", kPin, "--keypairgen", "--key-type", "rsa:1024", "--id",
                  "6b31"}),
            "<failed>");
  const std::string label = Field(Tool({"-L"}), "token label");
  const std::string pem = PublicPem("100", "6b31");
  const std::string plainPath = tree_.Path("plain.bin");
  testsupport::WriteFile(plainPath, "a key to transport, 24 b");
  const std::string block =
      oracle::Run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pem, "-in", plainPath});
  ASSERT_EQ(block.size(), 128u);
  const Bytes rsaBlock = ToBytes(block);
  const std::string container = "\\" + label + "\\k1";

  csptest::CCspHost direct;
  ASSERT_TRUE(direct.Load(lib_ + "/vrncsp.so"));
  const std::vector<std::string> directLines = CallSequence(direct, container, kPin, rsaBlock);

  // A folder of its own for the provider that goes through the server:
  // the single-sign-on library beside it switches the channel on.
  const std::string sso = tree_.Path("sso");
  csptest::InstallProvider(sso, VRN_CSP, FAKE_DIALOGS, VRN_P11_MODULE);
  testsupport::WriteFile(sso + "/vrnxsso.so", "");
  std::filesystem::copy_file(VRN_WRAPPER_PROGRAM, sso + "/vrnxserver");
  std::filesystem::permissions(sso + "/vrnxserver", std::filesystem::perms::owner_all);
  CRepl server({sso + "/vrnxserver", "repl"});
  ASSERT_EQ(server.Line(), "initialize 0");
  ASSERT_EQ(server.Ask("role"), "server");
  csptest::CCspHost client;
  ASSERT_TRUE(client.Load(sso + "/vrncsp.so"));
  const std::vector<std::string> ssoLines = CallSequence(client, container, kPin, rsaBlock);

  EXPECT_EQ(ssoLines, directLines);
  // The answers themselves: openssl's key and its block, the calls that
  // must fail, the sizes.
  const std::vector<std::string> expected = {
      "acquire 1",
      "version 1 00000000 523",
      "pin 1",
      "sign 1",
      "userkey 1",
      "verify 1",
      "verify-wrong 0 80090020",
      "export 1",
      "rsa-decrypt 1 00000000 " + oracle::Hex(std::string("a key to transport, 24 b")),
      "rsa-decrypt-garbage 0",
      "genkey 1",
      "encrypt 1 00000000 16+16",
      "wrap 1 00000000 140",
      "unwrap 1",
      "decrypt 1 00000000 " + oracle::Hex(oracle::Pattern(26, 5)),
      "random 1 00000000 40",
      "release 1",
  };
  ASSERT_EQ(directLines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(directLines[i].rfind(expected[i], 0), 0u) << directLines[i];
  const std::string trace = testsupport::ReadFile(trace_);
  EXPECT_NE(trace.find("Wrapper Pkcs11 - SingleSignOn server loaded"), std::string::npos);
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
