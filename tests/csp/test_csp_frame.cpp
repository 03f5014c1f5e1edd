// The provider's frame over the suite's test module: every function with a
// null or stale handle, the three functions it does not offer, the load of
// the settings and of the wrapper, the release forms and the provider
// parameters it answers itself or passes on.
#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

#include "common/capi/cryptoapi_types.h"
#include "tests/csp/csp_fixture.h"

namespace {

using namespace capi;
using csptest::Bytes;
using csptest::InOrder;

// Two slots, each with its own label. A container name can start with such a label: "\\Frame
// Token\\k1" further down carries the label of slot 1.
constexpr const char* kScript =
    "[slot 1]\ndescription = Frame Reader\nlabel = Frame Token\n"
    "[slot 100]\ndescription = Soft Token\nlabel = Second\n";

// Adds a scripted token module and a log of the calls it receives to the common fixture, so that a
// test can compare three views of one action: the provider's return value and last error, its
// trace, and the module calls counted in the log.
class CspFrameTest : public csptest::CspFixture {
 protected:
  void SetUp() override { Start(""); }

  // The script is on disk and both variables are set before Prepare and Reset run, so whatever the
  // module reads from then on belongs to this test. The ASSERT leaves Start alone, not its caller,
  // which does no harm as long as SetUp does nothing after it.
  void Start(const std::string& extra) {
    testsupport::WriteFile(tree_.Path("script.ini"), kScript);
    setenv("FAKE_P11_SCRIPT", tree_.Path("script.ini").c_str(), 1);
    setenv("FAKE_P11_LOG", log_.c_str(), 1);
    Prepare(extra, P11_TEST_MODULE);
    ASSERT_TRUE(module_.loaded());
    module_.Reset();
  }

  void TearDown() override {
    // The base goes first, so the script and the log are still in place for anything its teardown
    // sets off; the variables are removed afterwards so that they do not leak into the next test
    // of the process.
    csptest::CspFixture::TearDown();
    unsetenv("FAKE_P11_SCRIPT");
    unsetenv("FAKE_P11_LOG");
  }

  // Counts log lines that are the call's name alone or the name followed by a blank, so a longer
  // name with the same beginning does not count. The whole log is read each time: results are
  // totals since the test began, not since the last question.
  size_t Count(const std::string& call) {
    std::istringstream text(testsupport::ReadFile(log_));
    size_t n = 0;
    for (std::string line; std::getline(text, line);) n += line.rfind(call + " ", 0) == 0 || line == call;
    return n;
  }

  // Built from the tree of the base class, which exists by the time the members here are
  // initialised.
  std::string log_ = tree_.Path("calls.txt");
  csptest::CTestModule module_{P11_TEST_MODULE};
};

// One row of the table that the handle tests walk through. Each run gets all three handles and
// ignores those its function has no use for, so one loop can drive them all.
struct Call {
  CspFunction function;
  const char* name;
  // Which handle the call resolves after the context: none, a key or a hash.
  char takes;
  std::function<BOOL(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH)> run;
};

// The buffers are static because the lambdas outlive this function and capture nothing. Writing
// &(length = 8) sets the length anew on each run and passes its address, so a value left by an
// earlier call cannot reach the next. AcquireContext is absent because it makes the handle instead
// of taking one; the functions not offered have their own test.
std::vector<Call> AllCalls() {
  static BYTE data[64];
  static DWORD length;
  static HCRYPTKEY key;
  static HCRYPTHASH hash;
  return {
      {CspFunction::kCreateHash, "CreateHash", '-',
       [](HCRYPTPROV p, HCRYPTKEY, HCRYPTHASH) { return CPCreateHash(p, CALG_SHA1, 0, 0, &hash); }},
      {CspFunction::kDecrypt, "Decrypt", 'k',
       [](HCRYPTPROV p, HCRYPTKEY k, HCRYPTHASH) { return CPDecrypt(p, k, 0, 1, 0, data, &(length = 8)); }},
      {CspFunction::kDestroyHash, "DestroyHash", 'h',
       [](HCRYPTPROV p, HCRYPTKEY, HCRYPTHASH h) { return CPDestroyHash(p, h); }},
      {CspFunction::kDestroyKey, "DestroyKey", 'k',
       [](HCRYPTPROV p, HCRYPTKEY k, HCRYPTHASH) { return CPDestroyKey(p, k); }},
      {CspFunction::kDuplicateHash, "DuplicateHash", 'h',
       [](HCRYPTPROV p, HCRYPTKEY, HCRYPTHASH h) { return CPDuplicateHash(p, h, nullptr, 0, &hash); }},
      {CspFunction::kEncrypt, "Encrypt", 'k',
       [](HCRYPTPROV p, HCRYPTKEY k, HCRYPTHASH) {
         // 8 is the length of the data, sizeof data the room in the buffer: 64 bytes leave space
         // for padding.
         return CPEncrypt(p, k, 0, 1, 0, data, &(length = 8), sizeof data);
       }},
      {CspFunction::kExportKey, "ExportKey", 'k',
       [](HCRYPTPROV p, HCRYPTKEY k, HCRYPTHASH) { return CPExportKey(p, k, 0, 6, 0, nullptr, &length); }},
      {CspFunction::kGenKey, "GenKey", '-',
       [](HCRYPTPROV p, HCRYPTKEY, HCRYPTHASH) { return CPGenKey(p, AT_SIGNATURE, 0, &key); }},
      {CspFunction::kGenRandom, "GenRandom", '-',
       [](HCRYPTPROV p, HCRYPTKEY, HCRYPTHASH) { return CPGenRandom(p, 8, data); }},
      {CspFunction::kGetHashParam, "GetHashParam", 'h',
       [](HCRYPTPROV p, HCRYPTKEY, HCRYPTHASH h) {
         return CPGetHashParam(p, h, HP_ALGID, data, &(length = 4), 0);
       }},
      {CspFunction::kGetKeyParam, "GetKeyParam", 'k',
       [](HCRYPTPROV p, HCRYPTKEY k, HCRYPTHASH) { return CPGetKeyParam(p, k, 7, data, &(length = 4), 0); }},
      {CspFunction::kGetProvParam, "GetProvParam", '-',
       [](HCRYPTPROV p, HCRYPTKEY, HCRYPTHASH) {
         // The parameter has to be one that needs a context: PP_NAME, for one, is answered even
         // for handle 0 and would not be refused here.
         return CPGetProvParam(p, PP_CONTAINER, data, &(length = sizeof data), 0);
       }},
      {CspFunction::kGetUserKey, "GetUserKey", '-',
       [](HCRYPTPROV p, HCRYPTKEY, HCRYPTHASH) { return CPGetUserKey(p, AT_KEYEXCHANGE, &key); }},
      {CspFunction::kHashData, "HashData", 'h',
       [](HCRYPTPROV p, HCRYPTKEY, HCRYPTHASH h) { return CPHashData(p, h, data, 4, 0); }},
      {CspFunction::kImportKey, "ImportKey", '-',
       [](HCRYPTPROV p, HCRYPTKEY, HCRYPTHASH) { return CPImportKey(p, data, 8, 0, 0, &key); }},
      {CspFunction::kReleaseContext, "ReleaseContext", '-',
       [](HCRYPTPROV p, HCRYPTKEY, HCRYPTHASH) { return CPReleaseContext(p, 0); }},
      {CspFunction::kSetHashParam, "SetHashParam", 'h',
       [](HCRYPTPROV p, HCRYPTKEY, HCRYPTHASH h) { return CPSetHashParam(p, h, HP_HASHVAL, data, 0); }},
      {CspFunction::kSetKeyParam, "SetKeyParam", 'k',
       [](HCRYPTPROV p, HCRYPTKEY k, HCRYPTHASH) { return CPSetKeyParam(p, k, 1, data, 0); }},
      {CspFunction::kSetProvParam, "SetProvParam", '-',
       [](HCRYPTPROV p, HCRYPTKEY, HCRYPTHASH) { return CPSetProvParam(p, PP_KEYSET_SEC_DESCR, data, 0); }},
      {CspFunction::kSignHash, "SignHash", 'h',
       [](HCRYPTPROV p, HCRYPTKEY, HCRYPTHASH h) {
         return CPSignHash(p, h, AT_SIGNATURE, nullptr, 0, nullptr, &length);
       }},
      // The key is looked up before the hash.
      {CspFunction::kVerifySignature, "VerifySignature", 'k',
       [](HCRYPTPROV p, HCRYPTKEY k, HCRYPTHASH h) {
         return CPVerifySignature(p, h, data, 8, k, nullptr, 0);
       }},
  };
}

// A record address nobody made, and one that was live once.
HCRYPTPROV NeverMade() {
  // The address of a live static object is not null, stays the same on each call and cannot
  // coincide with a record allocated elsewhere.
  static int somewhere;
  return reinterpret_cast<HCRYPTPROV>(&somewhere);
}

TEST_F(CspFrameTest, EveryFunctionRefusesANullOrStaleContextWithBadUidAndItsLines) {
  // No context is made after this release, so the address cannot come back to life as a new record
  // while the loop runs.
  const HCRYPTPROV released = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(released, 0u);
  ASSERT_TRUE(CPReleaseContext(released, 0));
  for (const Call& call : AllCalls()) {
    for (HCRYPTPROV handle : {HCRYPTPROV{0}, released, NeverMade()}) {
      SCOPED_TRACE(std::string(call.name) + " with " + std::to_string(handle));
      ForgetTrace();
      // Cleared so that the error of the round before, which is the same one, cannot pass for this
      // call's answer.
      SetLastError(0);
      // Matters most for ReleaseContext, which is in the table: a refused release must not take a
      // load away.
      const uint32_t loads = CspLoadCount();
      // The key and the hash are bad as well, yet Bad UID is expected, which pins the order: the
      // context is resolved before any other handle.
      EXPECT_EQ(call.run(handle, NeverMade(), NeverMade()), 0);
      EXPECT_EQ(GetLastError(), NTE_BAD_UID);
      EXPECT_EQ(CspLoadCount(), loads) << "nothing was loaded or unloaded";
      EXPECT_TRUE(InOrder(Trace(), {CspOpeningLine(call.function), "CSP - Failed to get context",
                                    CspClosingLine(call.function, "Bad UID")}));
    }
  }
}

TEST_F(CspFrameTest, KeysAndHashesThatAreNotLiveAnswerBadKeyAndBadHash) {
  const HCRYPTPROV context = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(context, 0u);
  for (const Call& call : AllCalls()) {
    // Calls without a key or hash have nothing to refuse here. Skipping them also keeps
    // ReleaseContext from releasing the context that the remaining rounds need.
    if (call.takes == '-') continue;
    // The third value is the handle of a live record of the wrong kind: being live is not enough,
    // it must be a key or a hash. The list compiles only while the handle types are the same
    // integer type as uintptr_t.
    for (uintptr_t handle : {uintptr_t{0}, NeverMade(), context}) {
      SCOPED_TRACE(std::string(call.name) + " with " + std::to_string(handle));
      ForgetTrace();
      SetLastError(0);
      EXPECT_EQ(call.run(context, handle, handle), 0);
      const bool key = call.takes == 'k';
      EXPECT_EQ(GetLastError(), key ? NTE_BAD_KEY : NTE_BAD_HASH);
      EXPECT_TRUE(InOrder(Trace(), {CspOpeningLine(call.function),
                                    key ? "CSP - Failed to get key" : "CSP - Failed to get hash",
                                    CspClosingLine(call.function, key ? "Bad key" : "Bad hash")}));
    }
  }
  // Thirteen functions with three handles each make 39 refusals, after which the context must
  // still be there to release.
  EXPECT_TRUE(CPReleaseContext(context, 0));
}

TEST_F(CspFrameTest, TheThreeFunctionsNotOfferedAnswer120AndLookAtNoArgument) {
  const HCRYPTPROV live = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  struct Unsupported {
    CspFunction function;
    std::function<BOOL(HCRYPTPROV)> run;
  };
  HCRYPTKEY key = 0;
  const Unsupported calls[] = {
      {CspFunction::kDeriveKey, [&](HCRYPTPROV p) { return CPDeriveKey(p, CALG_RC4, NeverMade(), 0, &key); }},
      {CspFunction::kDuplicateKey,
       [&](HCRYPTPROV p) { return CPDuplicateKey(p, NeverMade(), nullptr, 0, &key); }},
      {CspFunction::kHashSessionKey,
       [](HCRYPTPROV p) { return CPHashSessionKey(p, NeverMade(), NeverMade(), 0); }},
  };
  for (const Unsupported& call : calls) {
    // Null, unknown and live contexts must get the same answer; a check of the handle before the
    // refusal would show as Bad UID for the first two.
    for (HCRYPTPROV handle : {HCRYPTPROV{0}, NeverMade(), live}) {
      ForgetTrace();
      EXPECT_EQ(call.run(handle), 0);
      EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
      const std::vector<std::string> lines = Trace();
      EXPECT_TRUE(
          InOrder(lines, {CspOpeningLine(call.function),
                          CspClosingLine(call.function, "This function is not supported on this system")}));
      for (const std::string& line : lines) EXPECT_EQ(line.find("Get context"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(CPReleaseContext(live, 0));
}

TEST_F(CspFrameTest, ASuccessfulCallClosesWithOk) {
  ForgetTrace();
  const HCRYPTPROV context = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_NE(context, 0u);
  // PP_KEYSET_SEC_DESCR is parameter 8, the number in the trace line below, and is accepted even
  // with null data.
  EXPECT_TRUE(CPSetProvParam(context, PP_KEYSET_SEC_DESCR, nullptr, 0));
  EXPECT_TRUE(CPReleaseContext(context, 0));
  EXPECT_TRUE(InOrder(Trace(), {"CSP - AcquireContext ...", "CSP - Container '<null>', flags 0xf0000000",
                                "CSP - AcquireContext ... (OK)", "CSP - SetProvParam ... ",
                                "CSP - Set provider parameter 0x00000008", "CSP - SetProvParam ... (OK)",
                                "CSP - ReleaseContext ...", "CSP - ReleaseContext ... (OK)"}));
}

// The settings are read, and the wrapper initialised, only when the load
// count leaves 0; the wrapper is finalised when it comes back.
TEST_F(CspFrameTest, SettingsAndTheWrapperFollowTheLoadCount) {
  const HCRYPTPROV first = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  EXPECT_EQ(CspLoadCount(), 1u);
  EXPECT_FALSE(CspGetSettings().useCritical);
  // The file changes while the count stands at 1. The second context raises it to 2 without
  // reading the file, so the old value must hold until both are released.
  testsupport::WriteConfigFile(
      true, "[Install]\nDirectory=" + tree_.Path("lib") + "/\n[Csp]\nLoadMyself=0\nUseCritical=1\n");
  const HCRYPTPROV second = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  EXPECT_EQ(CspLoadCount(), 2u);
  EXPECT_FALSE(CspGetSettings().useCritical) << "read at the first load only";
  EXPECT_EQ(Count("C_Initialize"), 1u);
  EXPECT_TRUE(CPReleaseContext(first, 0));
  EXPECT_EQ(Count("C_Finalize"), 0u);
  EXPECT_TRUE(CPReleaseContext(second, 0));
  EXPECT_EQ(CspLoadCount(), 0u);
  EXPECT_EQ(Count("C_Finalize"), 1u);
  // The count goes from 0 to 1 again, so this acquisition reads the rewritten file and initialises
  // the wrapper a second time; the log then holds two C_Initialize lines in all.
  const HCRYPTPROV third = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  EXPECT_TRUE(CspGetSettings().useCritical);
  auto record = CspGetContextHandle(third);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->lock != nullptr) << "a context made with UseCritical on has its lock";
  // The record fetched above is given back before the context itself is released.
  CspReleaseContextHandle(record);
  EXPECT_EQ(Count("C_Initialize"), 2u);
  EXPECT_TRUE(CPReleaseContext(third, 0));
}

TEST_F(CspFrameTest, WithoutLoadMyselfTheLoadStaysAndTheWrapperIsNeverFinalised) {
  // LoadMyself is left out of the file, and a missing key means on. The first context then counts
  // two loads, its own and the one that keeps the library in place; its release takes back one, so
  // the count stays at 1 and never reaches the 0 that would finalise the wrapper.
  testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + tree_.Path("lib") + "/\n");
  const HCRYPTPROV context = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  EXPECT_TRUE(CspGetSettings().loadMyself);
  EXPECT_EQ(CspLoadCount(), 2u);
  EXPECT_TRUE(CPReleaseContext(context, 0));
  EXPECT_EQ(CspLoadCount(), 1u);
  EXPECT_EQ(Count("C_Finalize"), 0u);
  EXPECT_TRUE(InOrder(Trace(), {"CSP - Load myself enabled (will not get unloaded)", "CSP - Loaded"}));
}

TEST_F(CspFrameTest, OnlyOneSwitchesTheTwoSwitchesOnAndAnUnreadableKeyLeavesThem) {
  struct Case {
    const char* lines;
    bool useCritical;
    bool deleteAtNewKeySet;
  };
  // The order of the rows matters, since a missing key keeps the value of the row before. The
  // empty row expects useCritical true only because the row above set it, and the last row expects
  // false because the row before it wrote 0.
  const Case cases[] = {
      {"UseCritical=1\nDeleteAtNewKeySet=1\n", true, true},
      {"UseCritical=2\nDeleteAtNewKeySet=2\n", false, false},
      {"UseCritical=1\n", true, false},
      {"", true, false},  // missing: as it stood
      {"UseCritical=0\nDeleteAtNewKeySet=yes\n", false, false},
      {"WinlogonUser=Someone@Example.Test\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // LoadMyself=0 lets the release at the end of each round bring the count back to 0; without it
    // the next round would not read its file.
    testsupport::WriteConfigFile(
        true, "[Install]\nDirectory=" + tree_.Path("lib") + "/\n[Csp]\nLoadMyself=0\n" + c.lines);
    const HCRYPTPROV context = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
    const CspSettings settings = CspGetSettings();
    EXPECT_EQ(settings.useCritical, c.useCritical);
    EXPECT_EQ(settings.deleteAtNewKeySet, c.deleteAtNewKeySet);
    EXPECT_EQ(settings.winlogonUser,
              std::strstr(c.lines, "Winlogon") != nullptr ? "Someone@Example.Test" : "");
    EXPECT_TRUE(CPReleaseContext(context, 0));
  }
}

TEST_F(CspFrameTest, ReleaseWithFlagsKeepsTheContextButAReleaseOfNothingUndoesNoLoad) {
  const HCRYPTPROV a = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  const HCRYPTPROV b = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  ASSERT_EQ(CspLoadCount(), 2u);
  ForgetTrace();
  // The call returns true and closes with OK although it sets an error, so the return value alone
  // does not tell that the context is still alive.
  EXPECT_TRUE(CPReleaseContext(a, 1));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  EXPECT_TRUE(InOrder(
      Trace(), {"CSP - ReleaseContext ...", "CSP - Unsupported flag 0x1", "CSP - ReleaseContext ... (OK)"}));
  EXPECT_EQ(CspLoadCount(), 1u) << "the flags form counts its unload, as it stands";
  EXPECT_EQ(CspLiveContexts(), 2u);
  // Loads and live contexts now differ: loads went 2, 1, 0, while b is still live.
  EXPECT_TRUE(CPReleaseContext(a, 0));
  EXPECT_EQ(CspLoadCount(), 0u);
  EXPECT_FALSE(CPReleaseContext(a, 0)) << "released already";
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
  EXPECT_EQ(CspLoadCount(), 0u);
  // Succeeds with the load count already at 0: what decides is the live record, not the count.
  EXPECT_TRUE(CPReleaseContext(b, 0));
  EXPECT_EQ(CspLiveContexts(), 0u);
}

TEST_F(CspFrameTest, TheProviderAnswersItsOwnParametersWithTheSizeRules) {
  const HCRYPTPROV context = Acquire("\\Frame Token\\k1", 0);
  ASSERT_NE(context, 0u);
  struct Case {
    DWORD param;
    Bytes value;
  };
  // Four bytes, lowest first, with the upper two fixed at zero, so it serves values below 0x10000
  // only: 0x020B becomes 0B 02 00 00.
  auto word = [](DWORD v) { return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), 0, 0}; };
  // The terminating null is part of the value and of its size: the container name has 15
  // characters and answers 16 bytes.
  auto text = [](const char* t) { return Bytes(t, t + std::strlen(t) + 1); };
  const Case cases[] = {
      {PP_IMPTYPE, word(CRYPT_IMPL_REMOVABLE)},
      {PP_NAME, text("Varnel - CSP")},
      {PP_VERSION, word(0x020B)},
      {PP_CONTAINER, text("\\Frame Token\\k1")},
      {PP_PROVTYPE, word(PROV_RSA_FULL)},
      {PP_UNIQUE_CONTAINER, text("\\Frame Token\\k1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    // Each value is asked for three times: without a buffer for its size, with one byte too few,
    // and with ten too many. For a four-byte number that is room for 0, 3 and 14 bytes.
    DWORD length = 0;
    ASSERT_TRUE(CPGetProvParam(context, c.param, nullptr, &length, 0));
    EXPECT_EQ(length, c.value.size());
    Bytes small(c.value.size() - 1);
    length = static_cast<DWORD>(small.size());
    ForgetTrace();
    EXPECT_FALSE(CPGetProvParam(context, c.param, small.data(), &length, 0));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_TRUE(
        InOrder(Trace(), {"CSP - Buffer too small, " + std::to_string(c.value.size()) + " bytes needed",
                          "CSP - GetProvParam ... (More data is available)"}));
    Bytes value(c.value.size() + 10, 0xEE);
    length = static_cast<DWORD>(value.size());
    ASSERT_TRUE(CPGetProvParam(context, c.param, value.data(), &length, 0));
    // Cutting the buffer to the length handed back checks both at once: a length left at the room
    // given would keep some of the 0xEE filler and fail the comparison.
    value.resize(length);
    EXPECT_EQ(value, c.value);
  }
  // Three of them need no context.
  for (DWORD param : {PP_IMPTYPE, PP_NAME, PP_VERSION}) {
    DWORD length = 0;
    EXPECT_TRUE(CPGetProvParam(0, param, nullptr, &length, 0)) << param;
  }
  EXPECT_TRUE(CPReleaseContext(context, 0));
}

TEST_F(CspFrameTest, OtherParametersGoToTheMicrosoftProviderWhichStartsItsEnumerationOnce) {
  const HCRYPTPROV context = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  PROV_ENUMALGS first{}, next{};
  DWORD length = sizeof first;
  ForgetTrace();
  // The caller passes no flag for the start of the list; the provider has to see to that itself on
  // its first redirected call, and not on later ones, or the loop below would not end.
  ASSERT_TRUE(CPGetProvParam(context, PP_ENUMALGS, reinterpret_cast<BYTE*>(&first), &length, 0));
  EXPECT_TRUE(InOrder(Trace(), {"CSP - Redirect call to Microsoft provider"}));
  EXPECT_EQ(length, sizeof first);
  EXPECT_EQ(first.aiAlgid, CALG_RC2) << "the first redirected call starts at the beginning";
  std::vector<ALG_ID> seen = {first.aiAlgid};
  for (;;) {
    // The length goes in as room and comes back as size, so it is set again before each call.
    length = sizeof next;
    if (!CPGetProvParam(context, PP_ENUMALGS, reinterpret_cast<BYTE*>(&next), &length, 0)) break;
    seen.push_back(next.aiAlgid);
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  // The first answer was put in before the loop, so the loop itself adds 13.
  EXPECT_EQ(seen.size(), 14u);
  EXPECT_NE(std::find(seen.begin(), seen.end(), CALG_SHA1), seen.end());
  // The failed call released the Microsoft provider: the next call opens
  // it again and begins anew.
  PROV_ENUMALGS_EX extended{};
  length = sizeof extended;
  ASSERT_TRUE(CPGetProvParam(context, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&extended), &length, 0));
  EXPECT_EQ(extended.aiAlgid, CALG_RC2);
  EXPECT_STREQ(extended.szLongName, "RSA Data Security's RC2");
  ForgetTrace();
  // An unknown parameter is not refused by the provider itself but passed on, and the other
  // provider's error comes back to the caller unchanged.
  EXPECT_FALSE(CPGetProvParam(context, 0x99, nullptr, &length, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
  EXPECT_TRUE(
      InOrder(Trace(), {"CSP - Provider parameter 0x00000099 requested (0x00000000)",
                        "CSP - Redirect call to Microsoft provider",
                        "CSP - Failed to get provider parameter from Microsoft provider (rc = 0x8009000a, "
                        "Invalid type specified)"}));
  EXPECT_TRUE(CPReleaseContext(context, 0));
}

TEST_F(CspFrameTest, SetProvParamTakesTheWindowAndRefusesWhatItDoesNotKnow) {
  const HCRYPTPROV context = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
  auto record = CspGetContextHandle(context);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->parentWindow, csptest::kHostWindow) << "from the host's window callback";
  // A verification context is bound to no token: it has no slot, no session and no container name.
  EXPECT_EQ(record->slot, 0u);
  EXPECT_EQ(record->session, 0u);
  EXPECT_FALSE(record->containerName.has_value());
  CspReleaseContextHandle(record);
  const HWND window = 0x1234;
  // The data is the address of a variable holding the window handle, not the handle itself.
  EXPECT_TRUE(CPSetProvParam(context, PP_CLIENT_HWND, reinterpret_cast<const BYTE*>(&window), 0));
  EXPECT_EQ(CspGetContextHandle(context)->parentWindow, window);
  CspReleaseContextHandle(CspGetContextHandle(context));
  ForgetTrace();
  // Unlike the query of an unknown parameter, setting one is refused here, with no redirect
  // expected in the trace.
  EXPECT_FALSE(CPSetProvParam(context, 0x77, nullptr, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
  EXPECT_TRUE(InOrder(Trace(), {"CSP - Unsupported parameter 0x00000077",
                                "CSP - SetProvParam ... (Invalid type specified)"}));
  EXPECT_TRUE(CPReleaseContext(context, 0));
}

}  // namespace
