// A soak of the soft token through the module's exports: many threads sign,
// search, create and destroy token objects while one thread logs out and in.
// Every handle a thread was given must keep answering for that object or not
// at all (each thread reads CKA_LABEL of what it holds), and every call must
// answer a code PKCS #11 names for what happened in the race.
//
// VRN_SOAK_SECONDS (default 3) and VRN_SOAK_THREADS (default 16) set the run;
// bench/soak_soft_token.sh runs it long.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"
#include "common/pkcs11/pkcs11_names.h"
#include "common/pkcs11/slot_ranges.h"
#include "tests/support/support.h"

namespace {

// Runs worker threads against one soft-token slot, each in its own session, while another thread
// logs the user out and in through the owner's session. The handles the workers sign with, create,
// find as data objects or destroy are asked for their label, and one shared book compares it with
// the first label seen. Codes are matched against a list per call, and counters and fault texts
// are asserted on only after all threads are joined. The key pair must exist before the workers
// start, because they find it by label and verify with its public handle.
constexpr CK_SLOT_ID kSlot = kFirstSoftSlot;
constexpr char kPin[] = "1234";
// Both halves of the key pair carry this label. The templates pass sizeof kKeyLabel - 1, which is
// 8, because CKA_LABEL has no terminating zero.
constexpr char kKeyLabel[] = "soak key";
constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;

// atoi gives 0 for text without a leading number, so an unset, empty, zero or negative setting
// falls back, while "12x" counts as 12.
int Setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

// What every handle was given for: a handle must never answer with another
// label than its first.
class CHandleBook {
 public:
  // False (and the label it had) when the handle named another object before.
  bool Record(CK_OBJECT_HANDLE handle, const std::string& label, std::string* before) {
    std::lock_guard<std::mutex> guard(lock_);
    // emplace leaves an existing entry alone, so the first label stays the reference. If handle 7
    // was recorded as "a" and now answers "b", added is false and before becomes "a".
    auto [at, added] = labels_.emplace(handle, label);
    if (!added && at->second != label) {
      *before = at->second;
      return false;
    }
    return true;
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(lock_);
    return labels_.size();
  }

 private:
  std::mutex lock_;
  // Entries stay after their object is destroyed, so a handle number given again to an object with
  // another label counts as a fault.
  std::map<CK_OBJECT_HANDLE, std::string> labels_;
};

// The counts of a run and the faults found in it; the first few of each kind
// are reported with their story.
struct Findings {
  std::atomic<long> signatures{0}, creates{0}, destroys{0}, searches{0}, logouts{0}, logins{0};
  std::atomic<long> wrongObject{0}, unexpectedCode{0}, badSignature{0};
  std::mutex lock;
  std::vector<std::string> reports;

  // fetch_add returns the count before this call: 0 to 4 store their text, while the sixth fault
  // finds 5 and is only counted. Each counter has its own limit.
  void Report(std::atomic<long>& counter, const std::string& text) {
    if (counter.fetch_add(1) >= 5) return;
    std::lock_guard<std::mutex> guard(lock);
    reports.push_back(text);
  }
};

std::string Code(CK_RV rv) {
  const char* name = GetCkrName(rv);
  return name != nullptr ? name : std::to_string(rv);
}

// Made once per thread. The findings and the book are references shared by all threads, so both
// must outlive every Soak.
class Soak {
 public:
  Soak(Findings& findings, CHandleBook& book, CK_OBJECT_HANDLE publicKey)
      : findings_(findings), book_(book), publicKey_(publicKey) {}

  // A code outside the list is a fault of the module.
  bool Expect(const char* call, CK_RV rv, std::initializer_list<CK_RV> allowed) {
    for (CK_RV ok : allowed) {
      // An allowed code other than CKR_OK returns false without a report, so callers can skip
      // quietly what the race took away.
      if (rv == ok) return rv == CKR_OK;
    }
    findings_.Report(findings_.unexpectedCode, std::string(call) + " answered " + Code(rv));
    return false;
  }

  // The label a handle answers with, "" when it names nothing (any more).
  std::string Label(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, const char* why) {
    char text[64] = {};
    CK_ATTRIBUTE label = {CKA_LABEL, text, sizeof text};
    const CK_RV rv = C_GetAttributeValue(session, handle, &label, 1);
    if (!Expect("C_GetAttributeValue", rv, {CKR_OK, CKR_OBJECT_HANDLE_INVALID})) return "";
    std::string value(text, label.ulValueLen);
    std::string before;
    if (!book_.Record(handle, value, &before)) {
      findings_.Report(findings_.wrongObject, std::string(why) + ": handle " + std::to_string(handle) +
                                                  " was given for '" + before + "' and now answers '" +
                                                  value + "'");
    }
    return value;
  }

  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> search) {
    // The default 16 threads hold up to 4 data objects each, which makes 64 and just fits. With
    // more threads, surplus matches go unread in that pass.
    std::vector<CK_OBJECT_HANDLE> found(64);
    CK_ULONG count = 0;
    if (!Expect("C_FindObjectsInit", C_FindObjectsInit(session, search.data(), search.size()), {CKR_OK}))
      return {};
    // The result is judged only after C_FindObjectsFinal, since a search left open would make the
    // next C_FindObjectsInit on this session answer CKR_OPERATION_ACTIVE.
    const CK_RV rv = C_FindObjects(session, found.data(), found.size(), &count);
    (void)Expect("C_FindObjectsFinal", C_FindObjectsFinal(session), {CKR_OK});
    if (!Expect("C_FindObjects", rv, {CKR_OK})) return {};
    found.resize(count);
    ++findings_.searches;
    return found;
  }

  // Sign with the key found by label; while the user is logged out there is
  // none, and a logout in the middle answers for itself.
  void Sign(CK_SESSION_HANDLE session) {
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    // The class has to be part of the search, because the public key answers to the same label.
    const std::vector<CK_OBJECT_HANDLE> keys =
        Find(session, {{CKA_CLASS, &privateKey, sizeof privateKey},
                       {CKA_LABEL, const_cast<char*>(kKeyLabel), sizeof kKeyLabel - 1}});
    if (keys.empty()) return;
    const CK_OBJECT_HANDLE key = keys[0];
    CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    CK_RV rv = C_SignInit(session, &mechanism, key);
    // Both failure codes stand for a logout after the search: the handle no longer names a key, or
    // the user is missing.
    if (Expect("C_SignInit", rv, {CKR_OK, CKR_KEY_HANDLE_INVALID, CKR_USER_NOT_LOGGED_IN})) {
      unsigned char data[] = "soak data";
      unsigned char signature[512];
      CK_ULONG length = sizeof signature;
      rv = C_Sign(session, data, sizeof data, signature, &length);
      // A logout between the two ends the operation: the key is the user's.
      if (Expect("C_Sign", rv, {CKR_OK, CKR_USER_NOT_LOGGED_IN}) && rv == CKR_OK) {
        ++findings_.signatures;
        CK_MECHANISM verify = {CKM_SHA1_RSA_PKCS, nullptr, 0};
        // A signature that fails to verify raises two counters: Expect reports the unexpected
        // code, and the block below reports the bad signature.
        if (!Expect("C_VerifyInit", C_VerifyInit(session, &verify, publicKey_), {CKR_OK}) ||
            !Expect("C_Verify", C_Verify(session, data, sizeof data, signature, length), {CKR_OK})) {
          findings_.Report(findings_.badSignature, "a signature by handle " + std::to_string(key) +
                                                       " does not verify with the soak key's public half");
        }
      }
    }
    const std::string label = Label(session, key, "the signing key");
    // The book only notices a change. This also catches a key handle whose very first answer was
    // the wrong label.
    if (!label.empty() && label != kKeyLabel) {
      findings_.Report(findings_.wrongObject,
                       "the key's handle " + std::to_string(key) + " names '" + label + "'");
    }
  }

  // A data object of this thread's, read back by its handle.
  CK_OBJECT_HANDLE Create(CK_SESSION_HANDLE session, const std::string& label) {
    CK_OBJECT_CLASS data = CKO_DATA;
    // The object is not private, so it stays visible while the user is logged out. That is why
    // creating and destroying it may answer nothing but CKR_OK.
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE object[] = {{CKA_CLASS, &data, sizeof data},
                             {CKA_TOKEN, &yes, 1},
                             {CKA_PRIVATE, &no, 1},
                             {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                             {CKA_VALUE, const_cast<char*>(label.data()), label.size()}};
    CK_OBJECT_HANDLE handle = 0;
    if (!Expect("C_CreateObject", C_CreateObject(session, object, std::size(object), &handle), {CKR_OK}))
      return 0;
    ++findings_.creates;
    if (Label(session, handle, "a new object") != label) {
      findings_.Report(findings_.wrongObject, "a new object's handle does not answer with its label");
    }
    return handle;
  }

  void Destroy(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, const std::string& label) {
    if (Label(session, handle, "an object of the thread") != label) {
      findings_.Report(findings_.wrongObject, "handle " + std::to_string(handle) + " lost '" + label + "'");
    }
    // No other thread destroys this object, so even an invalid handle is a fault here.
    if (Expect("C_DestroyObject", C_DestroyObject(session, handle), {CKR_OK})) ++findings_.destroys;
    if (!Label(session, handle, "a destroyed object").empty()) {
      findings_.Report(findings_.wrongObject,
                       "destroyed handle " + std::to_string(handle) + " still answers");
    }
  }

  // Every data object found answers with the label it was given with.
  void Search(CK_SESSION_HANDLE session) {
    // The search also finds other threads' objects. One may be destroyed before its label is read,
    // and Label then returns "" without a fault.
    CK_OBJECT_CLASS data = CKO_DATA;
    for (CK_OBJECT_HANDLE handle : Find(session, {{CKA_CLASS, &data, sizeof data}}))
      (void)Label(session, handle, "a found object");
  }

 private:
  Findings& findings_;
  CHandleBook& book_;
  CK_OBJECT_HANDLE publicKey_;
};

class SoftTokenSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteConfigFile(
        true, "[Smart Card Reader]\nDetect=0\n[Soft Tokens]\n1=" + tree_.Path("soak.tkn") + "\n");
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override { EXPECT_EQ(C_Finalize(nullptr), CKR_OK); }

  // The tree is destroyed with the fixture, after TearDown, so the token file outlives C_Finalize.
  testsupport::TempTree tree_;
};

TEST_F(SoftTokenSoak, HandlesNeverNameAnotherObjectAndCodesNameTheRace) {
  const int seconds = Setting("VRN_SOAK_SECONDS", 3);
  const int threads = Setting("VRN_SOAK_THREADS", 16);
  CK_SESSION_HANDLE owner = 0;
  // Login state belongs to the token and not to one session, so a logout through this session also
  // reaches every worker's session.
  ASSERT_EQ(C_OpenSession(kSlot, kRw, nullptr, nullptr, &owner), CKR_OK);
  ASSERT_EQ(C_Login(owner, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)), 4), CKR_OK);
  CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BBOOL yes = CK_TRUE;
  CK_BYTE exponent[] = {1, 0, 1};
  CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, 1},
                                   {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                   {CKA_VERIFY, &yes, 1},
                                   {CKA_MODULUS_BITS, &bits, sizeof bits},
                                   {CKA_LABEL, const_cast<char*>(kKeyLabel), sizeof kKeyLabel - 1}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, 1},
                                    {CKA_PRIVATE, &yes, 1},
                                    {CKA_SIGN, &yes, 1},
                                    {CKA_LABEL, const_cast<char*>(kKeyLabel), sizeof kKeyLabel - 1}};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  // The fatal assertions end before the first thread starts: returning from the test with a
  // joinable std::thread would terminate the program.
  ASSERT_EQ(C_GenerateKeyPair(owner, &generate, publicTemplate, std::size(publicTemplate), privateTemplate,
                              std::size(privateTemplate), &publicKey, &privateKey),
            CKR_OK);

  Findings findings;
  CHandleBook book;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop goes on changing it; the rest is shared by reference and lives
    // until the joins.
    workers.emplace_back([&, t] {
      Soak soak(findings, book, publicKey);
      CK_SESSION_HANDLE session = 0;
      if (!soak.Expect("C_OpenSession", C_OpenSession(kSlot, kRw, nullptr, nullptr, &session), {CKR_OK}))
        return;
      std::deque<std::pair<CK_OBJECT_HANDLE, std::string>> mine;
      for (long n = 0; !stop.load(); ++n) {
        soak.Sign(session);
        // Thread and counter make each label unique, so two objects can never be confused in the
        // book.
        const std::string label = "thread " + std::to_string(t) + " object " + std::to_string(n);
        if (CK_OBJECT_HANDLE handle = soak.Create(session, label)) mine.emplace_back(handle, label);
        // The fourth object makes the size 4, so the oldest one goes and three remain for the next
        // round.
        if (mine.size() > 3) {
          soak.Destroy(session, mine.front().first, mine.front().second);
          mine.pop_front();
        }
        if (n % 4 == 0) soak.Search(session);
      }
      // Up to three objects are left when the loop stops. Without this, creates and destroys could
      // not be equal at the end.
      for (const auto& [handle, label] : mine) soak.Destroy(session, handle, label);
      (void)soak.Expect("C_CloseSession", C_CloseSession(session), {CKR_OK});
    });
  }
  // The user logs out and in under the workers' feet.
  std::thread logins([&] {
    Soak soak(findings, book, publicKey);
    while (std::chrono::steady_clock::now() < deadline) {
      // The two pauses make a round last at least 6 ms, so a run of 3 seconds sees about 500
      // logouts at most.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      if (soak.Expect("C_Logout", C_Logout(owner), {CKR_OK})) ++findings.logouts;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      if (soak.Expect("C_Login",
                      C_Login(owner, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)), 4),
                      {CKR_OK})) {
        ++findings.logins;
      }
    }
    stop = true;
  });
  // This thread sets stop as its last step, so the workers' loops can end only after it is
  // through.
  logins.join();
  for (std::thread& worker : workers) worker.join();

  std::printf(
      "soak: %d threads, %d s: %ld signatures, %ld creates, %ld destroys, %ld searches, %ld logouts, "
      "%ld logins, %zu handles seen\n",
      threads, seconds, findings.signatures.load(), findings.creates.load(), findings.destroys.load(),
      findings.searches.load(), findings.logouts.load(), findings.logins.load(), book.size());
  for (const std::string& report : findings.reports) ADD_FAILURE() << report;
  EXPECT_EQ(findings.wrongObject.load(), 0) << "handles that named another object";
  EXPECT_EQ(findings.unexpectedCode.load(), 0) << "codes PKCS #11 does not name for the race";
  EXPECT_EQ(findings.badSignature.load(), 0);
  // A run in which nothing was signed or logged out would pass the checks above without having
  // tested the race.
  EXPECT_GT(findings.signatures.load(), 0);
  EXPECT_GT(findings.logouts.load(), 0);
  EXPECT_EQ(findings.creates.load(), findings.destroys.load()) << "every object made was destroyed";
}

}  // namespace
