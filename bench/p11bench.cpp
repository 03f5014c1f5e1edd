// Any PKCS #11 module through its function list: the module named by
// P11_MODULE, its token labelled P11_TOKEN, the user PIN P11_PIN (the first
// login on a new soft token sets it). The same program measures our soft
// token and a peer, so their figures compare.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"

namespace {

// Times logins, signing, verification, key generation, digests, object handling and start-up of a
// loaded token module. One shared record, reached through M(), holds the function list, the slot,
// a logged-in session and the key handles. Each benchmark first goes through Ready(), which fills
// that record or returns at once when it is still valid. Benchmarks that finalise the module clear
// the ready flag, so the next one initialises and logs in again. Data objects made on the token
// outlive those rounds and are removed by RemoveBenchData() once the benchmarks have run.
struct Module {
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SLOT_ID slot = 0;
  std::string pin;
  CK_SESSION_HANDLE session = 0;  // logged in
  // Zero means "not found", the value FindByLabel() returns for no match; FindKeys() refreshes
  // both handles after a login.
  CK_OBJECT_HANDLE privateKey = 0;
  CK_OBJECT_HANDLE publicKey = 0;
  // True only between a complete Ready() and the next C_Finalize. The function list and the PIN
  // stay valid when it is cleared, since the library is never unloaded.
  bool ready = false;
};

Module& M() {
  static Module module;
  return module;
}

// The fallback serves only an unset variable; one set to an empty string is returned as empty.
std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// Reports a failure and hands the code back unchanged, so a call can be wrapped inside a
// condition.
CK_RV Check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) std::fprintf(stderr, "p11bench: %s failed: 0x%lx\n", what, rv);
  return rv;
}

// With no mutex callbacks and CKF_OS_LOCKING_OK, the module is told that several threads will call
// it and that it may use the system's own locks. The eight-thread Sign run depends on this.
CK_C_INITIALIZE_ARGS kOsLocking = {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};

bool FindSlot(Module& m) {
  CK_ULONG count = 0;
  // The first call, with a null list, only asks for the number of slots; the second fills the
  // list. CK_TRUE leaves out slots without a token.
  if (m.f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return false;
  std::vector<CK_SLOT_ID> slots(count);
  if (m.f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return false;
  std::string label = Env("P11_TOKEN", "bench");
  // Token labels are 32 bytes padded with blanks and have no terminating zero, so the wanted name
  // is brought to that form before memcmp: "bench" becomes 5 letters and 27 spaces. A longer name
  // is cut to 32.
  label.resize(32, ' ');
  for (CK_SLOT_ID id : slots) {
    CK_TOKEN_INFO info;
    if (m.f->C_GetTokenInfo(id, &info) == CKR_OK && std::memcmp(info.label, label.data(), 32) == 0) {
      m.slot = id;
      return true;
    }
  }
  std::fprintf(stderr, "p11bench: no token labelled '%s'\n", Env("P11_TOKEN", "bench").c_str());
  return false;
}

// Returns 0 on failure, which callers can test because 0 is never a valid session handle. The
// session is read-write, as token objects are created and destroyed through it.
CK_SESSION_HANDLE OpenSession() {
  CK_SESSION_HANDLE session = 0;
  if (Check(M().f->C_OpenSession(M().slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            "C_OpenSession") != CKR_OK) {
    return 0;
  }
  return session;
}

// The login state belongs to the application's sessions with the token as a whole, so "already
// logged in" counts as success here.
CK_RV Login(CK_SESSION_HANDLE session) {
  CK_RV rv =
      M().f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(M().pin.data()), M().pin.size());
  return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

// With onToken false both keys are session objects, which vanish with the session at the latest.
// The exponent bytes 1, 0, 1 are big-endian for 65537. The counts 5 and 4 passed below must match
// the two templates.
CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, bool onToken, const char* label, CK_OBJECT_HANDLE* pub,
                      CK_OBJECT_HANDLE* priv) {
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 2048;
  CK_BYTE exponent[] = {1, 0, 1};
  CK_BBOOL token = onToken ? CK_TRUE : CK_FALSE;
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG labelLength = std::strlen(label);
  CK_ATTRIBUTE pubTemplate[] = {{CKA_TOKEN, &token, 1},
                                {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                                {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)},
                                {CKA_VERIFY, &yes, 1},
                                {CKA_LABEL, const_cast<char*>(label), labelLength}};
  CK_ATTRIBUTE privTemplate[] = {{CKA_TOKEN, &token, 1},
                                 {CKA_PRIVATE, &yes, 1},
                                 {CKA_SIGN, &yes, 1},
                                 {CKA_LABEL, const_cast<char*>(label), labelLength}};
  return M().f->C_GenerateKeyPair(session, &mechanism, pubTemplate, 5, privTemplate, 4, pub, priv);
}

// Asks for one match at most, so with several objects of the same label the first one the module
// gives is taken. Returns 0 for no match and for a failed search alike.
CK_OBJECT_HANDLE FindByLabel(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, const char* label) {
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof(objectClass)},
                           {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
  CK_OBJECT_HANDLE found = 0;
  CK_ULONG count = 0;
  if (M().f->C_FindObjectsInit(session, search, 2) != CKR_OK) return 0;
  // A failed search only zeroes the count and does not return, because C_FindObjectsFinal must
  // still run: a search left open would make the next C_FindObjectsInit on this session fail.
  if (M().f->C_FindObjects(session, &found, 1, &count) != CKR_OK) count = 0;
  (void)M().f->C_FindObjectsFinal(session);
  return count == 1 ? found : 0;
}

// A token may hand out new handles for its private objects at each login.
void FindKeys() {
  // Both halves of the pair carry the same label; the object class tells them apart.
  M().privateKey = FindByLabel(M().session, CKO_PRIVATE_KEY, "bench-sign");
  M().publicKey = FindByLabel(M().session, CKO_PUBLIC_KEY, "bench-sign");
}

// Loads and initialises the module, opens a logged-in session and finds
// (or makes) the signing key. Called again after a benchmark finalised.
bool Ready() {
  Module& m = M();
  if (m.ready) return true;
  // Loading happens once per process. After a C_Finalize the function list is still set, so only
  // the steps from C_Initialize onwards are repeated.
  if (m.f == nullptr) {
    const std::string path = Env("P11_MODULE", "");
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "p11bench: cannot load '%s' (set P11_MODULE)\n", path.c_str());
      return false;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    if (get == nullptr || get(&m.f) != CKR_OK) return false;
    m.pin = Env("P11_PIN", "123456");
  }
  if (Check(m.f->C_Initialize(&kOsLocking), "C_Initialize") != CKR_OK || !FindSlot(m)) return false;
  m.session = OpenSession();
  if (m.session == 0 || Check(Login(m.session), "C_Login") != CKR_OK) return false;
  FindKeys();
  // If either half is missing, a whole new pair is made and both handles are overwritten, so that
  // Verify checks signatures with the key that belongs to them.
  if ((m.privateKey == 0 || m.publicKey == 0) &&
      Check(GenerateKeyPair(m.session, true, "bench-sign", &m.publicKey, &m.privateKey),
            "C_GenerateKeyPair") != CKR_OK) {
    return false;
  }
  // Set last, so a failure in any step above leaves it false and the next caller tries again.
  m.ready = true;
  return true;
}

// A macro rather than a function because its return must leave the benchmark itself. It expects a
// variable named state and a function returning void.
#define NEED_MODULE()                        \
  if (!Ready()) {                            \
    state.SkipWithError("module not ready"); \
    return;                                  \
  }

// C_Initialize and C_Finalize over and over, the module's session closed
// first (the next benchmark opens it again).
void InitializeFinalizeRounds(benchmark::State& state) {
  // Cleared before the module is finalised, as the session and key handles die with it. The
  // C_Finalize that follows is needed because C_Initialize on an initialised module returns an
  // error, which would end the loop in its first round.
  M().ready = false;
  (void)M().f->C_Finalize(nullptr);
  for (auto _ : state) {
    if (M().f->C_Initialize(&kOsLocking) != CKR_OK || M().f->C_Finalize(nullptr) != CKR_OK) {
      state.SkipWithError("C_Initialize/C_Finalize failed");
      break;
    }
  }
}

void InitializeFinalize(benchmark::State& state) {
  NEED_MODULE();
  InitializeFinalizeRounds(state);
}
BENCHMARK(InitializeFinalize)->Unit(benchmark::kMillisecond);

// The cost of the export frame alone: the call does almost nothing else.
void GetInfo(benchmark::State& state) {
  NEED_MODULE();
  CK_INFO info;
  for (auto _ : state) {
    if (M().f->C_GetInfo(&info) != CKR_OK) {
      state.SkipWithError("C_GetInfo failed");
      break;
    }
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(GetInfo)->Unit(benchmark::kNanosecond);

void LoginLogout(benchmark::State& state) {
  NEED_MODULE();
  const CK_SESSION_HANDLE session = M().session;
  (void)M().f->C_Logout(session);
  // The logout above makes each round start logged out, so Login() does a real login instead of
  // meeting "already logged in".
  for (auto _ : state) {
    if (Login(session) != CKR_OK || M().f->C_Logout(session) != CKR_OK) {
      state.SkipWithError("C_Login/C_Logout failed");
      break;
    }
  }
  (void)Login(session);
  // The login just above may have brought new private handles, and later benchmarks use the stored
  // ones.
  FindKeys();
}
BENCHMARK(LoginLogout)->Unit(benchmark::kMillisecond);

// All 100 bytes are signed: the four letters and 96 zeros.
CK_BYTE kData[100] = {'d', 'a', 't', 'a'};

void Sign(benchmark::State& state) {
  // Every benchmark thread runs this function, and Ready() has no lock of its own. The first
  // thread through does the set-up; the others then find it done. The inner block drops the lock
  // before the timed loop.
  static std::mutex ready;
  {
    std::lock_guard<std::mutex> guard(ready);
    NEED_MODULE();
  }
  // A session carries one signing operation at a time, so parallel threads each open their own.
  // They need no login, because the main session's login covers them.
  const CK_SESSION_HANDLE session = state.threads() == 1 ? M().session : OpenSession();
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  CK_BYTE signature[512];
  for (auto _ : state) {
    // The length goes in as the buffer size and comes out as the signature size, 256 for a
    // 2048-bit key, so it is reset every round.
    CK_ULONG length = sizeof(signature);
    if (M().f->C_SignInit(session, &mechanism, M().privateKey) != CKR_OK ||
        M().f->C_Sign(session, kData, sizeof(kData), signature, &length) != CKR_OK) {
      state.SkipWithError("C_Sign failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (session != M().session) (void)M().f->C_CloseSession(session);
}
// Real time makes the eight-thread row show throughput by the wall clock, not by the processor
// time of the threads.
BENCHMARK(Sign)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(8)->UseRealTime();

void Verify(benchmark::State& state) {
  NEED_MODULE();
  const CK_SESSION_HANDLE session = M().session;
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  CK_BYTE signature[512];
  CK_ULONG length = sizeof(signature);
  // The signature is made once, outside the timed loop, so only verification is measured.
  if (M().f->C_SignInit(session, &mechanism, M().privateKey) != CKR_OK ||
      M().f->C_Sign(session, kData, sizeof(kData), signature, &length) != CKR_OK) {
    state.SkipWithError("C_Sign failed");
    return;
  }
  for (auto _ : state) {
    if (M().f->C_VerifyInit(session, &mechanism, M().publicKey) != CKR_OK ||
        M().f->C_Verify(session, kData, sizeof(kData), signature, length) != CKR_OK) {
      state.SkipWithError("C_Verify failed");
      break;
    }
  }
}
BENCHMARK(Verify)->Unit(benchmark::kMicrosecond);

void GenerateKeyPair2048(benchmark::State& state) {
  NEED_MODULE();
  const CK_SESSION_HANDLE session = M().session;
  for (auto _ : state) {
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE priv = 0;
    if (GenerateKeyPair(session, false, "bench-session", &pub, &priv) != CKR_OK) {
      state.SkipWithError("C_GenerateKeyPair failed");
      break;
    }
    // Destroying the pair is kept out of the figure, and keeps session objects from piling up over
    // the rounds.
    state.PauseTiming();
    (void)M().f->C_DestroyObject(session, pub);
    (void)M().f->C_DestroyObject(session, priv);
    state.ResumeTiming();
  }
}
// The count is fixed at 20 rather than sized by time, since the search for primes takes a
// different time for each key.
BENCHMARK(GenerateKeyPair2048)->Unit(benchmark::kMillisecond)->Iterations(20);

void DigestSha1OneMiB(benchmark::State& state) {
  NEED_MODULE();
  const CK_SESSION_HANDLE session = M().session;
  static std::vector<CK_BYTE> data(1 << 20, 0x5A);
  CK_MECHANISM mechanism = {CKM_SHA_1, nullptr, 0};
  for (auto _ : state) {
    CK_BYTE digest[20];
    CK_ULONG length = sizeof(digest);
    // C_Digest ends the operation it completes, so every round needs its own C_DigestInit.
    if (M().f->C_DigestInit(session, &mechanism) != CKR_OK ||
        M().f->C_Digest(session, data.data(), data.size(), digest, &length) != CKR_OK) {
      state.SkipWithError("C_Digest failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(DigestSha1OneMiB)->Unit(benchmark::kMillisecond);

const char kDataLabel[] = "bench-data-";

// Makes a public object labelled with the prefix and n, such as "bench-data-7", with 64 zero bytes
// as its value. CKA_TOKEN keeps it through C_Finalize, which InitializeFinalize200 relies on.
CK_RV CreateData(CK_SESSION_HANDLE session, int n, CK_OBJECT_HANDLE* handle) {
  CK_OBJECT_CLASS objectClass = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  std::string label = kDataLabel + std::to_string(n);
  CK_BYTE value[64] = {};
  CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof(objectClass)},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_PRIVATE, &no, 1},
                               {CKA_LABEL, label.data(), label.size()},
                               {CKA_VALUE, value, sizeof(value)}};
  return M().f->C_CreateObject(session, attributes, 5, handle);
}

// The token's data objects (up to 256); false when the search does not
// start.
bool FindData(CK_SESSION_HANDLE session, std::vector<CK_OBJECT_HANDLE>* found) {
  CK_OBJECT_CLASS objectClass = CKO_DATA;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof(objectClass)}};
  // Room for 256 handles is made first, then cut to the number found; if C_FindObjects fails, the
  // count stays 0 and the list ends empty.
  found->assign(256, 0);
  CK_ULONG count = 0;
  if (M().f->C_FindObjectsInit(session, search, 1) != CKR_OK) return false;
  (void)M().f->C_FindObjects(session, found->data(), found->size(), &count);
  (void)M().f->C_FindObjectsFinal(session);
  found->resize(count);
  return true;
}

// Token data objects up to 199, kept for the search benchmark.
bool Fill199(CK_SESSION_HANDLE session) {
  static bool filled = false;
  if (filled) return true;
  std::vector<CK_OBJECT_HANDLE> found;
  if (!FindData(session, &found)) return false;
  // Numbering goes on from the count of data objects already there: with 50 found, numbers 50 to
  // 198 are made, 149 objects.
  for (int n = static_cast<int>(found.size()); n < 199; ++n) {
    CK_OBJECT_HANDLE handle = 0;
    if (Check(CreateData(session, n, &handle), "C_CreateObject") != CKR_OK) return false;
  }
  // Set only on full success, so after a failure the next call counts the token's objects afresh.
  filled = true;
  return true;
}

void CreateObject200th(benchmark::State& state) {
  NEED_MODULE();
  const CK_SESSION_HANDLE session = M().session;
  if (!Fill199(session)) {
    state.SkipWithError("cannot make 199 objects");
    return;
  }
  for (auto _ : state) {
    CK_OBJECT_HANDLE handle = 0;
    // Numbers 0 to 198 are the first 199 objects, so 199 is the 200th. It is destroyed with the
    // clock stopped, so each round starts from the same number of objects.
    if (CreateData(session, 199, &handle) != CKR_OK) {
      state.SkipWithError("C_CreateObject failed");
      break;
    }
    state.PauseTiming();
    (void)M().f->C_DestroyObject(session, handle);
    state.ResumeTiming();
  }
}
BENCHMARK(CreateObject200th)->Unit(benchmark::kMillisecond);

void FindObjects200(benchmark::State& state) {
  NEED_MODULE();
  const CK_SESSION_HANDLE session = M().session;
  if (!Fill199(session)) {
    state.SkipWithError("cannot make 199 objects");
    return;
  }
  CK_OBJECT_HANDLE extra = 0;
  (void)CreateData(session, 199, &extra);
  CK_OBJECT_HANDLE found[256];
  CK_ULONG total = 0;
  for (auto _ : state) {
    CK_ULONG count = 0;
    // An empty template matches every object the session can see, keys included. A token holding
    // only the bench objects therefore gives 202: 200 data objects and the key pair.
    if (M().f->C_FindObjectsInit(session, nullptr, 0) != CKR_OK ||
        M().f->C_FindObjects(session, found, 256, &count) != CKR_OK ||
        M().f->C_FindObjectsFinal(session) != CKR_OK) {
      state.SkipWithError("C_FindObjects failed");
      break;
    }
    total = count;
  }
  state.counters["objects"] = static_cast<double>(total);
  (void)M().f->C_DestroyObject(session, extra);
}
BENCHMARK(FindObjects200)->Unit(benchmark::kMicrosecond);

// C_Initialize and C_Finalize again, now with the 199 data objects, the key
// pair and what else the token holds.
void InitializeFinalize200(benchmark::State& state) {
  NEED_MODULE();
  if (!Fill199(M().session)) {
    state.SkipWithError("cannot make 199 objects");
    return;
  }
  InitializeFinalizeRounds(state);
}
BENCHMARK(InitializeFinalize200)->Unit(benchmark::kMillisecond);

// The data objects go again at the end of a run, so the next run's first
// rows (and the start-and-end rounds) see a token with one key pair, as
// their names say, on both modules alike.
void RemoveBenchData() {
  // A null function list means that no benchmark loaded the module, so there is nothing to clean
  // and it is not loaded just for that. Otherwise Ready() logs in again if the last benchmark
  // finalised.
  if (M().f == nullptr || !Ready()) return;
  const CK_SESSION_HANDLE session = M().session;
  std::vector<CK_OBJECT_HANDLE> found;
  if (!FindData(session, &found)) return;
  for (const CK_OBJECT_HANDLE handle : found) {
    char label[64] = {};
    // One byte less than the zeroed buffer, so the label always ends in a zero for strncmp.
    CK_ATTRIBUTE read = {CKA_LABEL, label, sizeof(label) - 1};
    // Only labels starting with the 11 characters of the prefix are destroyed; other data objects
    // on the token stay.
    if (M().f->C_GetAttributeValue(session, handle, &read, 1) == CKR_OK &&
        std::strncmp(label, kDataLabel, sizeof(kDataLabel) - 1) == 0) {
      (void)Check(M().f->C_DestroyObject(session, handle), "C_DestroyObject");
    }
  }
  (void)M().f->C_Finalize(nullptr);
  M().ready = false;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Runs after all benchmarks, because the 199 objects are shared between several of them.
  RemoveBenchData();
  benchmark::Shutdown();
  return 0;
}
