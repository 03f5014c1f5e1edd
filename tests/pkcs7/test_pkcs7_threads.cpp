// Signatures of one process on one token, on many threads, through the
// real module's soft token (its key imported through the token helpers, so
// the test needs no outside program to load the module and runs under
// ThreadSanitizer too): signatures of a logged-in token with a key that
// keeps the login share the token's step and run while another signature
// holds it; a non-repudiation signature, a key that logs the token out
// after use and any holder of the exclusive step keep their signature
// alone; many threads sign while another logs the token out and in, and
// every signature verifies with openssl.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/base/host_services.h"
#include "common/capi/cert_item.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/pkcs11/token_step.h"
#include "common/pkcs11/vsc.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "tests/common/pkcs7_chain.h"

namespace {

using namespace std::chrono_literals;
using dertest::Bytes;
using dertest::RunResult;

constexpr const char* kPin = "pin-7d21e4";
constexpr CK_SLOT_ID kSlot = 100;
// Far beyond a signature's time, also under ThreadSanitizer.
constexpr auto kLong = 120s;

// The host's PIN prompt, as the PIN dialog answers it: 1 at once for a
// token that is logged in, else the typed PIN logs the token in on a
// session of the prompt's own. Prompts for the certificate named are
// counted apart: whether they found the token logged in.
struct Prompts {
  Bytes certificate;
  std::atomic<int> asked{0};
  std::atomic<int> foundLoggedIn{0};
};
Prompts* prompts = nullptr;

int EnterPin(void*, PinDialogContext* context) {
  const bool counted =
      context->certificate != nullptr && !prompts->certificate.empty() &&
      Bytes(context->certificate, context->certificate + context->certificateLength) == prompts->certificate;
  if (HelperPkcs11IsLoggedIn(context->slot)) {
    if (counted) ++prompts->foundLoggedIn;
    return 1;
  }
  if (counted) ++prompts->asked;
  helperpkcs11::CSession session;
  if (session.Open(context->slot, false) != CKR_OK) return 2;
  return HelperPkcs11Login(session.get(), CKU_USER, kPin) == CKR_OK ? 1 : 2;
}

// A thread that holds the token's step in a mode until it is let go: a
// signature in flight (shared) or a login's prompt (exclusive).
class CHolder {
 public:
  explicit CHolder(TokenStepMode mode) {
    std::promise<void> holding;
    thread_ = std::thread([this, mode, &holding] {
      const bool held = WrapperPkcs11().TokenSteps().Enter(kSlot, mode);
      holding.set_value();
      release_.get_future().wait();
      if (held) WrapperPkcs11().TokenSteps().Leave(kSlot);
    });
    holding.get_future().wait();
  }
  ~CHolder() { Release(); }
  void Release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

class SigningThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string log;
    ASSERT_TRUE(pkcs7test::MakeChain(tree_.root(), &chain_, &log)) << log;
    RunResult made = dertest::Run(
        "set -e; cd " + tree_.root() +
        "; printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature\\n' > digital.ext"
        "; openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -set_serial 0x00c0ffee02 -days 2000"
        " -extfile digital.ext -sha256 -outform DER -out digital.der"
        "; openssl rsa -in signer.key -traditional -outform DER -out signer.rsa.der 2>/dev/null"
        "; mkdir -m 700 tokens lib; install -m 600 /dev/null tokens/threads.tkn; ln -s " VRN_MODULE
        " lib/vrnp11.so");
    ASSERT_EQ(made.status, 0) << made.output;
    testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + tree_.Path("lib") +
                                           "/\n[Pkcs11]\nInsertEmptySlots=0\n[Smart Card Reader]\nDetect=0\n"
                                           "[PCSC]\nEnable=0\n[Soft Tokens]\n1=" +
                                           tree_.Path("tokens/threads.tkn") + "\n");
    ASSERT_EQ(WrapperPkcs11().Initialize(nullptr, false), CKR_OK);
    // The first login sets the PIN; the key goes in through the helpers.
    ASSERT_EQ(session_.Open(kSlot, true), CKR_OK);
    ASSERT_EQ(HelperPkcs11Login(session_.get(), CKU_USER, kPin), CKR_OK);
    const std::string key = testsupport::ReadFile(tree_.Path("signer.rsa.der"));
    ASSERT_EQ(HelperPkcs11ImportKeyPair(nullptr, kPin, kSlot, reinterpret_cast<const uint8_t*>(key.data()),
                                        key.size(), "signer"),
              CKR_OK);
    digital_ = Item("digital");
    nonRepudiation_ = Item("signer");
    ASSERT_NE(digital_, nullptr);
    ASSERT_NE(nonRepudiation_, nullptr);
    prompts_.certificate = chain_.Der("signer");
    prompts = &prompts_;
    HostServices services;
    services.enterPin = EnterPin;
    HostServicesInstall(services);
  }

  void TearDown() override {
    HostServicesReset();
    prompts = nullptr;
    CertItemFree(digital_);
    CertItemFree(nonRepudiation_);
    session_.Close();
    CWrapperPkcs11& w = WrapperPkcs11();
    while (w.initializeCount() > 0) w.Finalize(nullptr);
    w.Unload();
  }

  CertItem* Item(const std::string& stem) const {
    const Bytes der = chain_.Der(stem);
    return CertItemCreate(der.data(), der.size());
  }

  // A signature as a page asks for it: attached, the signer's certificate
  // only. Kept with its data for openssl.
  long Sign(const CertItem* item, const char* pin, const std::string& data, std::string* signature) {
    uint8_t* result = nullptr;
    size_t length = 0;
    const long code =
        CertificateSignMessage(nullptr, item, pin, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                               false, false, false, false, &result, &length);
    if (result != nullptr) signature->assign(reinterpret_cast<char*>(result), length);
    std::free(result);
    return code;
  }

  // openssl cms -verify against the chain, its content the data.
  ::testing::AssertionResult Verifies(const std::string& signature, const std::string& data,
                                      const std::string& name) {
    const std::string in = tree_.Path(name + ".p7");
    const std::string out = tree_.Path(name + ".out");
    testsupport::WriteFile(in, signature);
    RunResult run = dertest::Run("openssl cms -verify -inform DER -binary -in " + in + " -CAfile " +
                                 chain_.Path("chain.pem") + " -purpose any -out " + out);
    if (run.status != 0) return ::testing::AssertionFailure() << name << ": " << run.output;
    if (testsupport::ReadFile(out) != data) return ::testing::AssertionFailure() << name << ": other content";
    return ::testing::AssertionSuccess();
  }

  // True once the signature waits for the token's step; false when it
  // ended first.
  static bool WaitsForTheStep(std::future<long>& signature) {
    while (signature.wait_for(1ms) == std::future_status::timeout) {
      if (WrapperPkcs11().TokenSteps().Waiting(kSlot) > 0) return true;
    }
    return false;
  }

  testsupport::TempTree tree_;
  pkcs7test::Chain chain_;
  helperpkcs11::CSession session_;
  CertItem* digital_ = nullptr;
  CertItem* nonRepudiation_ = nullptr;
  Prompts prompts_;
};

// Another thread holds the token's step while a signature starts: it runs
// beside a signature in flight only when it keeps the login and the token
// is logged in.
TEST_F(SigningThreads, OnlyASignatureThatKeepsTheLoginRunsBesideAnotherSignature) {
  struct Case {
    const char* name;
    TokenStepMode holder;
    bool nonRepudiation;
    bool logoutAfterSign;
    bool runsBeside;
  } cases[] = {
      {"digitalSignature beside a signature", TokenStepMode::kShared, false, false, true},
      {"non-repudiation beside a signature", TokenStepMode::kShared, true, false, false},
      {"digitalSignature, the token logs out after each signature", TokenStepMode::kShared, false, true,
       false},
      {"digitalSignature beside a login", TokenStepMode::kExclusive, false, false, false},
  };
  for (const Case& c : cases) {
    SoftTokenEntry policy;
    policy.logoutAfterSign = c.logoutAfterSign ? 1 : 0;
    ASSERT_EQ(HelperPkcs11Login(session_.get(), CKU_USER, kPin), CKR_OK) << c.name;
    ASSERT_TRUE(VscWriteTokenInfo(kSlot, policy)) << c.name;
    prompts_.asked = 0;
    const std::string data = std::string("beside: ") + c.name;
    std::string signature;
    long code = -1;
    {
      CHolder holder(c.holder);
      std::future<long> signing = std::async(std::launch::async, [&] {
        return Sign(c.nonRepudiation ? nonRepudiation_ : digital_, nullptr, data, &signature);
      });
      if (c.runsBeside) {
        ASSERT_EQ(signing.wait_for(kLong), std::future_status::ready) << c.name;
        EXPECT_EQ(WrapperPkcs11().TokenSteps().Waiting(kSlot), 0u) << c.name;
      } else {
        EXPECT_TRUE(WaitsForTheStep(signing)) << c.name << ": signed while the other held the step";
      }
      holder.Release();
      ASSERT_EQ(signing.wait_for(kLong), std::future_status::ready) << c.name;
      code = signing.get();
    }
    EXPECT_EQ(code, 0) << c.name;
    EXPECT_TRUE(Verifies(signature, data, "beside")) << c.name;
    EXPECT_EQ(prompts_.asked.load(), c.nonRepudiation ? 1 : 0) << c.name;
    EXPECT_EQ(HelperPkcs11IsLoggedIn(kSlot), !c.logoutAfterSign) << c.name;
  }
}

// Six threads sign with the digitalSignature certificate and the page's
// PIN, one with the non-repudiation certificate and no PIN, while another
// logs the token out and in again as the plug-in's "Logout" and "Login"
// do. Every signature answers 0 and verifies; each non-repudiation
// signature asked for the PIN and found the token logged out.
TEST_F(SigningThreads, ManyThreadsSignWhileAnotherLogsTheTokenOutAndIn) {
  constexpr int kSigners = 6;
  constexpr int kRounds = 5;
  constexpr int kNonRepudiation = 4;
  constexpr int kLogouts = 6;
  struct Signed {
    long code = -1;
    std::string data;
    std::string signature;
  };
  std::vector<std::vector<Signed>> results(kSigners + 1);
  std::atomic<bool> signing{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSigners; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        Signed s;
        s.data = "digital " + std::to_string(t) + " " + std::to_string(r);
        s.code = Sign(digital_, kPin, s.data, &s.signature);
        results[t].push_back(std::move(s));
      }
    });
  }
  threads.emplace_back([&] {
    for (int r = 0; r < kNonRepudiation; ++r) {
      Signed s;
      s.data = "non-repudiation " + std::to_string(r);
      s.code = Sign(nonRepudiation_, nullptr, s.data, &s.signature);
      results[kSigners].push_back(std::move(s));
    }
  });
  std::thread logins([&] {
    helperpkcs11::CSession own;
    ASSERT_EQ(own.Open(kSlot, false), CKR_OK);
    for (int i = 0; i < kLogouts && signing; ++i) {
      {
        CTokenStep step(kSlot);
        (void)WrapperPkcs11().Logout(own.get());
      }
      EXPECT_EQ(HelperPkcs11EnsureLogin(nullptr, own.get(), CKU_USER, kPin, nullptr), CKR_OK);
      std::this_thread::yield();
    }
  });
  for (std::thread& thread : threads) thread.join();
  signing = false;
  logins.join();
  int count = 0;
  for (const std::vector<Signed>& thread : results) {
    for (const Signed& s : thread) {
      EXPECT_EQ(s.code, 0) << s.data;
      if (s.code == 0) {
        EXPECT_TRUE(Verifies(s.signature, s.data, "signature" + std::to_string(count++)));
      }
    }
  }
  EXPECT_EQ(count, kSigners * kRounds + kNonRepudiation);
  EXPECT_EQ(prompts_.asked.load(), kNonRepudiation) << "each non-repudiation signature asks for the PIN";
  EXPECT_EQ(prompts_.foundLoggedIn.load(), 0) << "a non-repudiation signature's prompt found another login";
}

}  // namespace
