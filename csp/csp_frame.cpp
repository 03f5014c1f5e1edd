/*
 * Gives the provider functions a counted load and a common frame for each call. The load count,
 * behind one lock, decides when the settings are read and when the PKCS#11 wrapper is initialised
 * and finalised. A CCspCall lives for one call: Context() resolves the handle and takes its lock,
 * Key() and Hash() look up through that context and so must come after it, and Result() notes the
 * answer for the closing line. Its destructor unlocks the context, ends the silence it began and
 * traces the outcome.
 */
#include "csp/csp_frame.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/base/config.h"
#include "common/base/trace.h"
#include "common/capi/capi_error.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "csp/csp_pin.h"
#include "platform/library.h"
#include "platform/module.h"

namespace {

constexpr const char* kSection = "Csp";
constexpr size_t kWinlogonUserSize = 256;

struct LoadState {
  std::mutex lock;
  uint32_t count = 0;
  CspSettings settings;
};

// Never destroyed: hosts release contexts from their exit handlers.
LoadState& State() {
  static auto* state = new LoadState();
  return *state;
}

// Null until a setter is handed over; until then CspSetLastError reaches only the provider's own
// last error.
std::atomic<void (*)(DWORD)> callerSetLastError{nullptr};

void SleepPause(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
std::atomic<CspPauseFunction> pauseFunction{SleepPause};

// On only for exactly 1; an unreadable key leaves the setting as it stood.
void ReadSwitch(CConfig& config, const char* key, bool* setting) {
  int32_t value = 0;
  if (config.GetInt(kSection, key, &value) == kConfigOk) *setting = value == 1;
}

void ReadSettings(CspSettings* settings) {
  CConfig config;
  const bool opened = config.Open(false) == kConfigOk;
  ReadSwitch(config, "UseCritical", &settings->useCritical);
  ReadSwitch(config, "DeleteAtNewKeySet", &settings->deleteAtNewKeySet);
  int32_t value = 0;
  // Without a configuration there is no extra load. With one, any number but 0 turns LoadMyself
  // on, and so does a missing or unreadable key. A value of 2 is therefore on here, while it is
  // off for UseCritical.
  if (!opened) {
    settings->loadMyself = false;
  } else if (config.GetInt(kSection, "LoadMyself", &value) == kConfigOk) {
    settings->loadMyself = value != 0;
  } else {
    settings->loadMyself = true;
  }
  char user[kWinlogonUserSize] = {};
  settings->winlogonUser =
      config.GetString(kSection, "WinlogonUser", user, sizeof user) == kConfigOk ? user : "";
  config.Close();
}

// The provider's own file once more, so that it stays in the process. In a
// program that links the provider's code there is no library to load.
void LoadOwnFile() {
  const std::string own = platform::OwnFilePath();
  if (own.empty() || own == platform::ProgramFilePath()) return;
  (void)platform::LibraryLoad(own);
}

struct CallLines {
  const char* opening;
  const char* closing;  // followed by " (%s)"
};

// Indexed by the CspFunction value, so the order must be that of the enum. Opening and closing are
// kept apart because some differ, by a trailing space or by the "()" of GetProvParam.
constexpr CallLines kLines[] = {
    {"CSP - AcquireContext ...", "CSP - AcquireContext ..."},
    {"CSP - CreateHash ...", "CSP - CreateHash ..."},
    {"CSP - Decrypt ... ", "CSP - Decrypt ..."},
    {"CSP - DeriveKey ... ", "CSP - DeriveKey ..."},
    {"CSP - DestroyHash ... ", "CSP - DestroyHash ..."},
    {"CSP - DestroyKey ...", "CSP - DestroyKey ..."},
    {"CSP - DuplicateHash ...", "CSP - DuplicateHash ..."},
    {"CSP - DuplicateKey ...", "CSP - DuplicateKey ..."},
    {"CSP - Encrypt ... ", "CSP - Encrypt ..."},
    {"CSP - ExportKey ...", "CSP - ExportKey ..."},
    {"CSP - GenKey ...", "CSP - GenKey ..."},
    {"CSP - GenRandom ... ", "CSP - GenRandom ..."},
    {"CSP - GetHashParam ...", "CSP - GetHashParam ..."},
    {"CSP - GetKeyParam ...", "CSP - GetKeyParam ..."},
    {"CSP - GetProvParam() ...", "CSP - GetProvParam ..."},
    {"CSP - GetUserKey ...", "CSP - GetUserKey ..."},
    {"CSP - HashData ...", "CSP - HashData ..."},
    {"CSP - HashSessionKey ...", "CSP - HashSessionKey ..."},
    {"CSP - ImportKey ...", "CSP - ImportKey ..."},
    {"CSP - ReleaseContext ...", "CSP - ReleaseContext ..."},
    {"CSP - SetHashParam ...", "CSP - SetHashParam ..."},
    {"CSP - SetKeyParam ...", "CSP - SetKeyParam ..."},
    {"CSP - SetProvParam ... ", "CSP - SetProvParam ..."},
    {"CSP - SignHash ...", "CSP - SignHash ..."},
    {"CSP - VerifySignature ...", "CSP - VerifySignature ..."},
};
// The enum counts from 0, so its last value is 24 and the table needs 25 lines. A missing line
// stops the build; two swapped lines do not.
static_assert(std::size(kLines) == static_cast<size_t>(CspFunction::kVerifySignature) + 1);
static_assert(std::size(kLines) == capi::kCspFunctionCount);

const CallLines& LinesOf(CspFunction function) { return kLines[static_cast<size_t>(function)]; }

}  // namespace

CspSettings CspGetSettings() {
  LoadState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // A copy made under the lock, so no caller reads the settings while a new first load rewrites
  // them.
  return state.settings;
}

bool CspLoad() {
  LoadState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // Only the step from 0 to 1 goes on. The lock is held to the end, so a second thread's load
  // returns only after the wrapper's initialisation has been tried.
  if (state.count++ != 0) return true;
  ReadSettings(&state.settings);
  if (state.settings.loadMyself) {
    LoadOwnFile();
    // The first load thus leaves the count at 2 and its unload at 1, so paired calls do not get
    // down to 0 and the wrapper stays initialised.
    ++state.count;
    Trace("CSP - Load myself enabled (will not get unloaded)");
  }
  // A module that does not load or verify shows in the token calls.
  (void)WrapperPkcs11().Initialize(nullptr, true);
  Trace("CSP - Loaded");
  return true;
}

bool CspUnload() {
  LoadState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // Keeps the unsigned count from wrapping round on one unload too many.
  if (state.count == 0) return false;
  if (--state.count == 0) {
    (void)WrapperPkcs11().Finalize(nullptr);
    Trace("CSP - Unloaded");
  }
  return true;
}

uint32_t CspLoadCount() {
  LoadState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.count;
}

void CspResetLoadForTest() {
  LoadState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // One Finalize whatever the count, since only the first load initialised the wrapper.
  if (state.count > 0) (void)WrapperPkcs11().Finalize(nullptr);
  state.count = 0;
  state.settings = CspSettings();
}

void CspSetLastError(DWORD code) {
  capi::SetLastError(code);
  if (auto setter = callerSetLastError.load()) setter(code);
}

DWORD CspGetLastError() { return capi::GetLastError(); }

void CspSetCallerLastError(void (*setter)(DWORD code)) { callerSetLastError.store(setter); }

void CspSetPauseForTest(CspPauseFunction pause) {
  // Null brings the real sleep back, so CspPause() has a function to call at any time.
  pauseFunction.store(pause != nullptr ? pause : SleepPause);
}

void CspPause(uint32_t milliseconds) { pauseFunction.load()(milliseconds); }

const char* CspOpeningLine(CspFunction function) { return LinesOf(function).opening; }

std::string CspClosingLine(CspFunction function, const char* outcome) {
  return std::string(LinesOf(function).closing) + " (" + outcome + ")";
}

CCspCall::CCspCall(CspFunction function) : function_(function) { Trace("%s", CspOpeningLine(function)); }

CCspCall::~CCspCall() {
  // Comes before the closing trace, so a call waiting for the context can go on at once.
  DropContext();
  if (silent_) CspSetSilentCall(false);
  // ok_ starts false, so a call that ends without Result(true) is traced with the last error's
  // text.
  const char* outcome = ok_ ? "OK" : capi::ErrorText(CspGetLastError());
  Trace("%s (%s)", LinesOf(function_).closing, outcome);
}

CspContext* CCspCall::Context(HCRYPTPROV handle) {
  context_ = CspGetContextHandle(handle);
  if (!context_) {
    Trace("CSP - Failed to get context");
    CspSetLastError(capi::NTE_BAD_UID);
    return nullptr;
  }
  // No dialog for a context acquired silent, whichever helper asks.
  if ((context_->flags & capi::CRYPT_SILENT) != 0 && !CspIsSilentCall()) {
    CspSetSilentCall(true);
    silent_ = true;
  }
  return context_.get();
}

CspKey* CCspCall::Key(HCRYPTKEY handle) {
  key_ = context_ ? CspGetKeyHandleOf(handle, *context_) : nullptr;
  if (!key_) {
    Trace("CSP - Failed to get key");
    CspSetLastError(capi::NTE_BAD_KEY);
  }
  return key_.get();
}

CspHash* CCspCall::Hash(HCRYPTHASH handle) {
  hash_ = context_ ? CspGetHashHandleOf(handle, *context_) : nullptr;
  if (!hash_) {
    Trace("CSP - Failed to get hash");
    CspSetLastError(capi::NTE_BAD_HASH);
  }
  return hash_.get();
}

void CCspCall::DropContext() {
  if (!context_) return;
  // Unlock before the reset: the lock lives inside the context, which the reset may destroy. With
  // context_ empty afterwards, the destructor's own DropContext() does not unlock a second time.
  CspReleaseContextHandle(context_);
  context_.reset();
}

bool CCspCall::RefuseFlags(DWORD flags) {
  Trace("CSP - Unsupported flag 0x%x", flags);
  return Fail(capi::NTE_BAD_FLAGS);
}

// The false lets a function set the error and answer in one expression,
// call.Result(call.Fail(code)).
bool CCspCall::Fail(DWORD code) {
  CspSetLastError(code);
  return false;
}

void CCspCall::SetSilent(bool silent) {
  // False changes nothing: silence lasts until the call that began it ends.
  if (!silent || CspIsSilentCall()) return;
  CspSetSilentCall(true);
  silent_ = true;
}

capi::BOOL CCspCall::Result(bool ok) {
  ok_ = ok;
  return ok ? 1 : 0;
}
