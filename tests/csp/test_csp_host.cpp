// The deliverable vrncsp.so loaded as the system loads a provider: by the
// test host (the CryptoAPI layer's loading, a provider table with the
// host's window and last-error setter) and by the CryptoAPI layer itself
// for a provider the machine registers with its Image Path. A copy whose
// signature does not verify, or that others may write, is never mapped.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/base/registry_helpers.h"
#include "common/capi/cert_store.h"
#include "common/capi/provider.h"
#include "tests/common/test_der_support.h"
#include "tests/csp/csp_fixture.h"
#include "tests/csp/csp_host.h"

namespace {

using namespace capi;
using csptest::InOrder;

constexpr const char* kProviderName = "Varnel - CSP";

std::string ProviderKey(const std::string& name) { return std::string(kProviderKeyPath) + "\\" + name; }

bool Mapped(const std::string& path) {
  const std::string maps = testsupport::ReadFile("/proc/self/maps");
  return maps.find(path) != std::string::npos;
}

// A copy of a signed library whose signature no longer verifies: one bit
// of the slot's signature changed.
void WriteUnsignedCopy(const std::string& from, const std::string& to) {
  std::string bytes = testsupport::ReadFile(from);
  const std::string marker(8, 'S');
  size_t at = bytes.find(marker + ":");
  ASSERT_NE(at, std::string::npos);
  bytes[at + marker.size() + 1 + 5] ^= 0x01;
  testsupport::WriteFile(to, bytes);
  chmod(to.c_str(), 0755);
}

class CspHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = tree_.Path("lib");
    csptest::InstallProvider(lib_, VRN_CSP, FAKE_DIALOGS, P11_TEST_MODULE);
    testsupport::WriteFile(tree_.Path("script.ini"), "[slot 100]\ndescription = Soft\nlabel = Host Token\n");
    setenv("FAKE_P11_SCRIPT", tree_.Path("script.ini").c_str(), 1);
    setenv("FAKE_DIALOG_LOG", dialogs_.c_str(), 1);
    testsupport::WriteConfigFile(
        true, "[Install]\nDirectory=" + lib_ + "/\n[Trace]\ncsp=" + trace_ + "\n[Csp]\nLoadMyself=0\n");
  }
  void TearDown() override {
    unsetenv("FAKE_P11_SCRIPT");
    unsetenv("FAKE_DIALOG_LOG");
    unsetenv("FAKE_DIALOG_ANSWER");
  }

  testsupport::TempTree tree_;
  std::string lib_;
  std::string trace_ = tree_.Path("csp-trace.txt");
  std::string dialogs_ = tree_.Path("dialogs.txt");
};

TEST_F(CspHostTest, TheHostLoadsTheProviderAndReadsTheLastErrorItSetsBack) {
  csptest::CCspHost host;
  ASSERT_TRUE(host.Load(lib_ + "/vrncsp.so")) << std::hex << host.LastError();
  EXPECT_TRUE(Mapped(lib_ + "/vrncsp.so"));
  EXPECT_TRUE(InOrder(
      csptest::TraceLines(trace_),
      {"CSP - Calling application: '" + std::filesystem::read_symlink("/proc/self/exe").string() + "'",
       "CSP - Version 1.0"}));
  // A table without our setter: the provider keeps its last error.
  HCRYPTPROV context = 0;
  ASSERT_TRUE(host.Acquire(&context, nullptr, CRYPT_VERIFYCONTEXT, 3));
  SetLastError(0);
  BYTE name[64];
  DWORD length = sizeof name;
  EXPECT_FALSE(host.f().CPGetProvParam(0, PP_CONTAINER, name, &length, 0));
  EXPECT_EQ(host.LastError(), 0u);
  EXPECT_TRUE(host.f().CPReleaseContext(context, 0));
  // With it, the host's thread gets what the provider set.
  ASSERT_TRUE(host.Acquire(&context, nullptr, CRYPT_VERIFYCONTEXT));
  EXPECT_FALSE(host.f().CPGetProvParam(0, PP_CONTAINER, name, &length, 0));
  EXPECT_EQ(host.LastError(), NTE_BAD_UID);
  EXPECT_FALSE(host.f().CPDeriveKey(context, CALG_RC4, 0, 0, nullptr));
  EXPECT_EQ(host.LastError(), ERROR_CALL_NOT_IMPLEMENTED);
  length = sizeof name;
  ASSERT_TRUE(host.f().CPGetProvParam(context, PP_NAME, name, &length, 0));
  EXPECT_STREQ(reinterpret_cast<char*>(name), kProviderName);
  DWORD version = 0;
  length = sizeof version;
  ASSERT_TRUE(host.f().CPGetProvParam(context, PP_VERSION, reinterpret_cast<BYTE*>(&version), &length, 0));
  EXPECT_EQ(version, 0x020Bu);
  EXPECT_TRUE(host.f().CPReleaseContext(context, 0));
  EXPECT_FALSE(host.f().CPReleaseContext(context, 0));
  EXPECT_EQ(host.LastError(), NTE_BAD_UID);
  EXPECT_TRUE(InOrder(csptest::TraceLines(trace_), {"CSP - ReleaseContext ...", "CSP - Failed to get context",
                                                    "CSP - ReleaseContext ... (Bad UID)"}));
}

// The certificate mover's name of a certificate in MY whose key no token
// holds: the main library's Insert card dialog, with the host's window.
TEST_F(CspHostTest, TheHostsWindowReachesTheMainLibrarysDialog) {
  dertest::RunResult made =
      dertest::Run("(cd " + tree_.root() +
                   " && openssl req -x509 -newkey rsa:1024 -nodes -keyout k.pem -days 5 "
                   "-subj /CN=Moved -outform DER -out moved.der)");
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string der = testsupport::ReadFile(tree_.Path("moved.der"));
  std::unique_ptr<CCertStore> my = CCertStore::Open("MY");
  CertContextPtr added;
  ASSERT_TRUE(my->Add(reinterpret_cast<const uint8_t*>(der.data()), der.size(),
                      AddDisposition::kReplaceExisting, nullptr, &added));
  const std::string container = added->Thumbprint() + " (100)";
  setenv("FAKE_DIALOG_ANSWER", "2", 1);
  csptest::CCspHost host;
  ASSERT_TRUE(host.Load(lib_ + "/vrncsp.so"));
  host.SetWindow(0x5150);
  HCRYPTPROV context = 0;
  EXPECT_FALSE(host.Acquire(&context, container.c_str(), 0));
  EXPECT_EQ(host.LastError(), ERROR_CANCELLED);
  EXPECT_EQ(testsupport::ReadFile(dialogs_), "dialog=237 parent=0x5150 reference=" + container + "\n");
  // Silent: no dialog at all, and the name's slot is taken as it is.
  ASSERT_TRUE(host.Acquire(&context, container.c_str(), CRYPT_SILENT));
  EXPECT_EQ(testsupport::ReadFile(dialogs_), "dialog=237 parent=0x5150 reference=" + container + "\n");
  EXPECT_TRUE(host.f().CPReleaseContext(context, 0));
}

// A signature key pair wanted in a context without a slot: no reader's
// partner slot is taken for it (a card in reader 0 would get the pair),
// and no PIN is asked for a token the context does not have.
TEST_F(CspHostTest, ASignatureKeyPairInAVerificationContextTouchesNoTokenAndAsksNoPin) {
  testsupport::WriteFile(tree_.Path("script.ini"),
                         "[slot 1]\ndescription = Reader 0\nlabel = Card\n[slot 2]\ndescription = Reader 0\n"
                         "label = Card\n[slot 100]\ndescription = Soft\nlabel = Host Token\n");
  const std::string calls = tree_.Path("calls.txt");
  setenv("FAKE_P11_LOG", calls.c_str(), 1);
  csptest::CCspHost host;
  ASSERT_TRUE(host.Load(lib_ + "/vrncsp.so"));
  HCRYPTPROV context = 0;
  ASSERT_TRUE(host.Acquire(&context, nullptr, CRYPT_VERIFYCONTEXT));
  HCRYPTKEY key = 0;
  EXPECT_FALSE(host.f().CPGenKey(context, AT_SIGNATURE, 0, &key));
  EXPECT_EQ(host.LastError(), NTE_BAD_ALGID);
  EXPECT_EQ(key, 0u);
  EXPECT_FALSE(host.f().CPGenKey(context, AT_KEYEXCHANGE, 0, &key));
  EXPECT_EQ(host.LastError(), NTE_BAD_ALGID);
  EXPECT_TRUE(host.f().CPReleaseContext(context, 0));
  unsetenv("FAKE_P11_LOG");
  EXPECT_EQ(testsupport::ReadFile(calls).find("C_OpenSession"), std::string::npos)
      << testsupport::ReadFile(calls);
  EXPECT_EQ(testsupport::ReadFile(calls).find("C_GenerateKeyPair"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dialogs_)) << testsupport::ReadFile(dialogs_);
  EXPECT_TRUE(InOrder(csptest::TraceLines(trace_), {"CSP - GenKey ...", "CSP - Failed to login",
                                                    "CSP - GenKey ... (Invalid algorithm specified)"}));
}

TEST_F(CspHostTest, ARegisteredProviderIsLoadedFromItsImagePathOnceItsSignatureVerifies) {
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, ProviderKey(kProviderName).c_str(), "Image Path",
                              (lib_ + "/vrncsp.so").c_str()),
            0);
  ASSERT_EQ(RegistrySetDword(HKEY_LOCAL_MACHINE, ProviderKey(kProviderName).c_str(), "Type", 1), 0);
  std::unique_ptr<CProviderContext> context =
      AcquireContext(nullptr, kProviderName, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
  ASSERT_TRUE(context) << std::hex << GetLastError();
  EXPECT_TRUE(Mapped(lib_ + "/vrncsp.so"));
  char name[64] = {};
  uint32_t length = sizeof name;
  ASSERT_TRUE(context->GetParam(PP_NAME, reinterpret_cast<uint8_t*>(name), &length, 0));
  EXPECT_STREQ(name, kProviderName);
  void* window = reinterpret_cast<void*>(0x77);
  EXPECT_TRUE(context->SetParam(PP_CLIENT_HWND, &window, sizeof window));
  // A verification context has no token to log in on.
  SetLastError(0);
  EXPECT_FALSE(context->SetParam(PP_KEYEXCHANGE_PIN, "1234", 4));
  EXPECT_EQ(GetLastError(), SCARD_W_WRONG_CHV);
  context.reset();
  // Unknown names are nobody's.
  EXPECT_FALSE(AcquireContext(nullptr, "Nobody's - CSP", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
}

TEST_F(CspHostTest, ACopyThatDoesNotVerifyOrThatOthersMayWriteIsNeverMapped) {
  const std::string unsignedCopy = tree_.Path("other/vrncsp.so");
  const std::string openCopy = tree_.Path("open/vrncsp.so");
  std::filesystem::create_directories(tree_.Path("other"));
  std::filesystem::create_directories(tree_.Path("open"));
  WriteUnsignedCopy(VRN_CSP, unsignedCopy);
  std::filesystem::copy_file(VRN_CSP, openCopy);
  chmod(openCopy.c_str(), 0777);
  struct Case {
    const char* name;
    std::string path;
    DWORD error;
  };
  const Case cases[] = {
      {"Unsigned - CSP", unsignedCopy, NTE_BAD_SIGNATURE},
      {"Open - CSP", openCopy, NTE_PROV_DLL_NOT_FOUND},
      {"Missing - CSP", tree_.Path("missing/vrncsp.so"), NTE_PROV_DLL_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        RegistrySetString(HKEY_LOCAL_MACHINE, ProviderKey(c.name).c_str(), "Image Path", c.path.c_str()), 0);
    SetLastError(0);
    EXPECT_FALSE(AcquireContext(nullptr, c.name, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_FALSE(Mapped(c.path));
    csptest::CCspHost host;
    EXPECT_FALSE(host.Load(c.path));
    EXPECT_FALSE(Mapped(c.path));
  }
}

}  // namespace
