// What a call leaves in its context, through vrncsp.so on our module's soft
// token: a session-key encryption answers its size, and refuses a buffer
// that is too small, before the token's operation starts, so the context
// keeps working; keys and hashes answer only through the context that
// made them; a verification the token will not start is not tried twice;
// a silent context asks no PIN and its signature answers NTE_BAD_KEY.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/crypto_oracle.h"
#include "tests/csp/csp_fixture.h"
#include "tests/csp/csp_host.h"

namespace {

using namespace capi;
using csptest::Bytes;

constexpr const char* kPin = "4711";

class CspContextCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = tree_.Path("lib");
    csptest::InstallProvider(lib_, VRN_CSP, FAKE_DIALOGS, VRN_P11_MODULE);
    setenv("FAKE_DIALOG_LOG", dialogs_.c_str(), 1);
    const std::string token = tree_.Path("calls.tkn");
    testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + lib_ + "/\n[Trace]\ncsp=" + trace_ +
                                           "\n[Csp]\nLoadMyself=0\n[Pkcs11]\nInsertEmptySlots=0\n"
                                           "[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n"
                                           "[Soft Tokens]\n1=" +
                                           token + "\n");
    // A token as the suite registers a new one: an empty file.
    testsupport::WriteFile(token, "");
    std::filesystem::permissions(token,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_NE(oracle::Run({"pkcs11-tool", "--module", lib_ + "/vrnp11.so", "--slot", "100", "--login",
                           "--pin", kPin, "--keypairgen", "--key-type", "rsa:1024", "--id", "6b31"}),
              "<failed>");
    ASSERT_TRUE(host_.Load(lib_ + "/vrncsp.so")) << std::hex << host_.LastError();
  }
  void TearDown() override { unsetenv("FAKE_DIALOG_LOG"); }

  HCRYPTPROV Acquire(const char* name, DWORD flags) {
    HCRYPTPROV provider = 0;
    EXPECT_TRUE(host_.Acquire(&provider, name, flags)) << std::hex << host_.LastError();
    return provider;
  }

  size_t TraceCount(const std::string& line) {
    size_t count = 0;
    for (const std::string& traced : csptest::TraceLines(trace_)) count += traced == line ? 1 : 0;
    return count;
  }

  const CspFunctions& f() { return host_.f(); }

  testsupport::TempTree tree_;
  std::string lib_;
  std::string trace_ = tree_.Path("csp-trace.txt");
  std::string dialogs_ = tree_.Path("dialogs.txt");
  csptest::CCspHost host_;
};

// One encryption step: its answer, its error when it failed, and the
// length it gave back.
struct Step {
  BOOL final;
  DWORD length;  // the plain text's
  bool withData;
  DWORD room;
  BOOL ok;
  DWORD error;
  DWORD answered;
};

TEST_F(CspContextCallsTest, ASessionKeyEncryptionAnswersItsSizeBeforeTheTokenStarts) {
  const HCRYPTPROV provider = Acquire("\\calls\\k1", 0);
  ASSERT_NE(provider, 0u);
  HCRYPTKEY des3 = 0;
  ASSERT_TRUE(f().CPGenKey(provider, CALG_3DES, CRYPT_EXPORTABLE, &des3)) << std::hex << host_.LastError();
  const std::string plain = oracle::Pattern(20, 9);
  // A one-step encryption asked for its size, refused a buffer too small,
  // then done; then three steps, each asked first: the token starts once.
  const Step steps[] = {
      {1, 20, false, 0, 1, 0, 24},
      {1, 20, true, 16, 0, ERROR_MORE_DATA, 24},
      {1, 20, true, 24, 1, 0, 24},
      {0, 13, false, 0, 1, 0, 8},
      {0, 13, true, 13, 1, 0, 8},
      {0, 2, false, 0, 1, 0, 0},
      {0, 2, true, 2, 1, 0, 0},
      {1, 5, false, 0, 1, 0, 16},
      {1, 5, true, 8, 0, ERROR_MORE_DATA, 16},
      {1, 5, true, 16, 1, 0, 16},
  };
  std::vector<Bytes> ciphers(2);
  size_t at = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step of " + std::to_string(step.length) + (step.final ? " final" : ""));
    Bytes data(plain.begin() + static_cast<long>(at % plain.size()),
               plain.begin() + static_cast<long>(at % plain.size() + step.length));
    data.resize(std::max<size_t>(data.size(), step.room));
    DWORD length = step.length;
    const BOOL ok = f().CPEncrypt(provider, des3, 0, step.final, 0, step.withData ? data.data() : nullptr,
                                  &length, step.room);
    EXPECT_EQ(ok, step.ok);
    if (!ok) {
      EXPECT_EQ(host_.LastError(), step.error);
    }
    EXPECT_EQ(length, step.answered);
    if (ok && step.withData) {
      Bytes& cipher = ciphers[&step < &steps[3] ? 0 : 1];
      cipher.insert(cipher.end(), data.begin(), data.begin() + length);
      at += step.length;
    }
  }
  EXPECT_EQ(TraceCount("CSP - Failed to initialize encrypt"), 0u);
  // Both cipher texts decrypt to the plain text.
  for (Bytes& cipher : ciphers) {
    DWORD length = static_cast<DWORD>(cipher.size());
    ASSERT_EQ(length, 24u);
    ASSERT_TRUE(f().CPDecrypt(provider, des3, 0, 1, 0, cipher.data(), &length))
        << std::hex << host_.LastError();
    EXPECT_EQ(std::string(cipher.begin(), cipher.begin() + length), plain);
  }
  // The context goes on working: a new key, a stream cipher's size.
  HCRYPTKEY rc4 = 0;
  ASSERT_TRUE(f().CPGenKey(provider, CALG_RC4, 0, &rc4)) << std::hex << host_.LastError();
  DWORD length = 5;
  EXPECT_TRUE(f().CPEncrypt(provider, rc4, 0, 1, 0, nullptr, &length, 0));
  EXPECT_EQ(length, 5u);
  for (HCRYPTKEY key : {des3, rc4}) EXPECT_TRUE(f().CPDestroyKey(provider, key));
  EXPECT_TRUE(f().CPReleaseContext(provider, 0));
}

TEST_F(CspContextCallsTest, KeysAndHashesAnswerOnlyThroughTheContextThatMadeThem) {
  const HCRYPTPROV owner = Acquire("\\calls\\k1", 0);
  const HCRYPTPROV other = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(owner, 0u);
  ASSERT_NE(other, 0u);
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(f().CPCreateHash(owner, CALG_SHA1, 0, 0, &hash));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(f().CPGenKey(owner, CALG_RC4, 0, &key));
  const BYTE data[] = "data";
  BYTE value[64];
  DWORD length = sizeof value;
  const auto refusedThrough = [&](HCRYPTPROV context, const char* when) {
    SCOPED_TRACE(when);
    EXPECT_FALSE(f().CPHashData(context, hash, data, 4, 0));
    EXPECT_EQ(host_.LastError(), NTE_BAD_HASH);
    length = sizeof value;
    EXPECT_FALSE(f().CPGetHashParam(context, hash, HP_HASHVAL, value, &length, 0));
    EXPECT_EQ(host_.LastError(), NTE_BAD_HASH);
    length = sizeof value;
    EXPECT_FALSE(f().CPGetKeyParam(context, key, KP_ALGID, value, &length, 0));
    EXPECT_EQ(host_.LastError(), NTE_BAD_KEY);
    EXPECT_FALSE(f().CPDestroyHash(context, hash));
    EXPECT_EQ(host_.LastError(), NTE_BAD_HASH);
  };
  refusedThrough(other, "another context");
  EXPECT_TRUE(f().CPHashData(owner, hash, data, 4, 0));
  length = sizeof value;
  EXPECT_TRUE(f().CPGetKeyParam(owner, key, KP_ALGID, value, &length, 0));
  // Released, its context takes its keys and hashes along.
  EXPECT_TRUE(f().CPReleaseContext(owner, 0));
  refusedThrough(other, "its context released");
  EXPECT_TRUE(f().CPReleaseContext(other, 0));
}

TEST_F(CspContextCallsTest, AVerificationTheTokenWillNotStartIsNotTriedASecondTime) {
  const HCRYPTPROV provider = Acquire("\\calls\\k1", 0);
  ASSERT_NE(provider, 0u);
  HCRYPTKEY secret = 0;
  ASSERT_TRUE(f().CPGenKey(provider, CALG_RC4, 0, &secret));
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(f().CPCreateHash(provider, CALG_SHA1, 0, 0, &hash));
  const BYTE data[] = "data";
  ASSERT_TRUE(f().CPHashData(provider, hash, data, 4, 0));
  Bytes signature(128, 0x11);
  const Bytes given = signature;
  EXPECT_FALSE(f().CPVerifySignature(provider, hash, signature.data(), 128, secret, nullptr, 0));
  EXPECT_EQ(host_.LastError(), static_cast<DWORD>(NTE_FAIL));
  EXPECT_EQ(signature, given);
  EXPECT_EQ(TraceCount("CSP - Failed to initialize verify operation"), 1u);
  EXPECT_EQ(TraceCount("CSP - Failed to verify with other byte order"), 0u);
  EXPECT_TRUE(f().CPReleaseContext(provider, 0));
}

TEST_F(CspContextCallsTest, ASilentContextAsksNoPinAndItsSignatureAnswersBadKey) {
  const HCRYPTPROV provider = Acquire("\\calls\\k1", CRYPT_SILENT);
  ASSERT_NE(provider, 0u);
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(f().CPCreateHash(provider, CALG_SHA1, 0, 0, &hash));
  const BYTE data[] = "data";
  ASSERT_TRUE(f().CPHashData(provider, hash, data, 4, 0));
  DWORD length = 0;
  ASSERT_TRUE(f().CPSignHash(provider, hash, AT_SIGNATURE, nullptr, 0, nullptr, &length));
  Bytes signature(length);
  EXPECT_FALSE(f().CPSignHash(provider, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length));
  EXPECT_EQ(host_.LastError(), NTE_BAD_KEY);
  EXPECT_FALSE(std::filesystem::exists(dialogs_)) << testsupport::ReadFile(dialogs_);
  EXPECT_TRUE(f().CPReleaseContext(provider, 0));
}

}  // namespace
