/*
 * Loads the PKCS #11 module, keeps its function list and sends each call either straight into that
 * list or, under single sign-on, to a remote counterpart. Forwarded calls load the module on
 * demand through EnsureLoaded, which ends in Load, where the module handle, the list and the
 * signature result are set together. Initialize and Finalize share one count under countLock_, so
 * nested starts and ends are only counted and do not reach the module. The vendor functions at the
 * end go round the function list and look up their exports by name.
 */
#include "common/pkcs11/wrapper_pkcs11.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/thread.h"
#include "common/base/trace.h"
#include "common/signature/signature.h"
#include "platform/library.h"
#include "platform/sso_transport.h"

namespace {

// C_InitToken reads exactly this many bytes and expects no terminating null.
constexpr CK_ULONG kLabelLength = 32;
// Bounds the loop in Reinitialize, which would otherwise run for as long as the module answers
// CKR_OK to C_Finalize.
constexpr int kReinitializeFinalizeLimit = 17;
constexpr int kReinitializeInitializeLimit = 16;

// Closes the descriptor however the load ends.
struct Descriptor {
  // Negative after a failed open, and then not closed. The struct owns the descriptor, so a copy
  // of it would close it twice.
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// A module of ours carries the spare entries behind its function list; the
// sign of it is that it exports our vendor functions.
bool HasSpareEntries(void* module) {
  // Both names must resolve: on a true answer Load writes behind the standard list, and in another
  // vendor's module that memory belongs to something else.
  return platform::LibrarySymbol(module, "C_UnlockPIN") != nullptr &&
         platform::LibrarySymbol(module, "C_ListCards") != nullptr;
}

// Keeps a resolved export in the caller's cache. A failed lookup stores null again, so the next
// call retries instead of remembering the failure.
template <typename Function>
Function BindVendor(std::atomic<void*>& cache, const char* name) {
  void* address = cache.load();
  if (address == nullptr) {
    address = WrapperPkcs11().VendorSymbol(name);
    cache.store(address);
  }
  return reinterpret_cast<Function>(address);
}

}  // namespace

CWrapperPkcs11::CWrapperPkcs11() = default;

CWrapperPkcs11::~CWrapperPkcs11() {
  // Gives back a single count, so the module's C_Finalize is reached only if that was the last
  // one. It needs the function list and therefore runs before Unload.
  Finalize(nullptr);
  // The threads stop before the module they call goes.
  StopSingleSignOn();
  Unload();
  Trace("Wrapper Pkcs11 - Destroyed");
}

// serverCandidate matters only for the call that really loads, because Load hands it to the single
// sign-on setup; with a module present it is ignored.
bool CWrapperPkcs11::EnsureLoaded(bool serverCandidate) {
  if (module_ != nullptr) return true;
  return Load(Brand().pkcs11Module.c_str(), serverCandidate, true);
}

// Works in locals and fills the members only once the function list is in hand, so a failed load
// changes nothing but refusal_.
bool CWrapperPkcs11::Load(const char* fileName, bool serverCandidate, bool verify) {
  if (module_ != nullptr) return true;
  // A refused file is not looked at again, unless a caller takes it
  // unchecked (the library-signing command).
  if (verify && refusal_ != CKR_OK) return false;
  std::string path = HelperSiblingPath(fileName);
  if (path.empty()) return false;
  Descriptor file{SignatureOpenLibrary(path.c_str())};
  if (file.fd < 0) return false;
  // Checking and loading through one open descriptor keeps a file replaced at this path in the
  // meantime from being loaded unchecked.
  CK_RV signature = SignatureVerifyDescriptor(file.fd, path.c_str());
  if (signature != CKR_OK && verify) {
    refusal_ = signature;
    return false;
  }
  void* module = platform::LibraryLoadDescriptor(file.fd);
  if (module == nullptr) return false;
  auto getFunctionList =
      reinterpret_cast<CK_C_GetFunctionList>(platform::LibrarySymbol(module, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR list = nullptr;
  // module_ is not set yet, so nobody else would free the library on this path.
  if (getFunctionList == nullptr || getFunctionList(&list) != CKR_OK || list == nullptr) {
    platform::LibraryFree(module);
    return false;
  }
  module_ = module;
  functionList_ = list;
  // An unchecked load may get here with a bad signature; the code is kept so that a later
  // Initialize with verify can refuse the module.
  verified_ = signature == CKR_OK;
  signatureCode_ = signature;
  path_ = path;
  unlockPin_ = reinterpret_cast<CK_C_UnlockPIN>(platform::LibrarySymbol(module, "C_UnlockPIN"));
  if (unlockPin_ != nullptr && HasSpareEntries(module)) {
    // Kept for the module's older clients; this wrapper calls unlockPin_.
    auto* spare = reinterpret_cast<FunctionListExtension*>(reinterpret_cast<char*>(list) + sizeof *list);
    // The size was added to a char pointer, so it counts bytes and lands directly behind the
    // standard list.
    spare->spare[1] = reinterpret_cast<CK_VOID_PTR>(unlockPin_);
  }
  Trace("Wrapper Pkcs11 - Loaded %s", path.c_str());
  SetUpSingleSignOn(serverCandidate);
  return true;
}

// Drops the pointers that lead into the module together with it. refusal_ stays, so that a refused
// file is not opened again by a checked load.
void CWrapperPkcs11::Unload() {
  functionList_ = nullptr;
  unlockPin_ = nullptr;
  initialized_ = false;
  verified_ = false;
  if (module_ != nullptr) platform::LibraryFree(module_);
  module_ = nullptr;
}

// Only a start that the module answered with CKR_OK sets the count to 1. After three calls, two
// Finalize calls just count down and the third ends the module.
CK_RV CWrapperPkcs11::Initialize(CK_VOID_PTR initArgs, bool verify) {
  std::lock_guard<std::mutex> hold(countLock_);
  if (initializeCount_ > 0) {
    ++initializeCount_;
    Trace("Wrapper Pkcs11 - Initialize count %d ", static_cast<int>(initializeCount_));
    return CKR_OK;
  }
  // A bad signature is reported with its own code, any other load failure as CKR_GENERAL_ERROR.
  if (module_ == nullptr && !Load(Brand().pkcs11Module.c_str(), false, verify))
    return verify && refusal_ != CKR_OK ? refusal_ : CKR_GENERAL_ERROR;
  if (verify && !verified_) {
    // Loaded unchecked for the signing command: a checked use refuses it
    // before calling it once more.
    refusal_ = signatureCode_;
    Unload();
    return refusal_;
  }
  CK_RV rv = CKR_GENERAL_ERROR;
  if (singleSignOn_) {
    rv = RemoteInitialize();
    // The channel failed: direct calls from now on.
    if (rv == CKR_GENERAL_ERROR) StopSingleSignOn();
  }
  // Tested anew rather than as an else, so that a failed channel can still be followed by a direct
  // start in the same call.
  if (!singleSignOn_)
    rv = functionList_ != nullptr && functionList_->C_Initialize != nullptr
             ? functionList_->C_Initialize(initArgs)
             : CKR_GENERAL_ERROR;
  if (rv == CKR_OK) {
    initialized_ = true;
    initializeCount_ = 1;
    return CKR_OK;
  }
  // Initialised by another user in the process: used, never finalised here.
  if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) return CKR_OK;
  return rv;
}

CK_RV CWrapperPkcs11::Finalize(CK_VOID_PTR reserved) {
  std::lock_guard<std::mutex> hold(countLock_);
  // Also the answer after Initialize found the module already started by another user, since the
  // count then stayed at 0.
  if (initializeCount_ == 0) return CKR_CRYPTOKI_NOT_INITIALIZED;
  --initializeCount_;
  if (initializeCount_ > 0) {
    Trace("Wrapper Pkcs11 - Initialize count %d ", static_cast<int>(initializeCount_));
    return CKR_OK;
  }
  // Unload clears initialized_ but not the count, so a module dropped in between is not finalised.
  if (!initialized_) return CKR_OK;
  initialized_ = false;
  if (singleSignOn_) return RemoteFinalize();
  if (functionList_ == nullptr || functionList_->C_Finalize == nullptr) return CKR_GENERAL_ERROR;
  return functionList_->C_Finalize(reserved);
}

CK_RV CWrapperPkcs11::Reinitialize() {
  std::lock_guard<std::mutex> hold(countLock_);
  // A server holds the module itself and takes the direct path below.
  if (singleSignOn_ && !server_) {
    RemoteReinitialize();
    ++reinitializations_;
    return CKR_OK;
  }
  if (functionList_ == nullptr || functionList_->C_Finalize == nullptr ||
      functionList_->C_Initialize == nullptr)
    return CKR_OK;
  Trace("Wrapper Pkcs11 - Reinitialize (ignore count %d)", static_cast<int>(initializeCount_));
  // Ends the module until it refuses, which also drains one that counts its own starts. The number
  // of successes tells how many starts to give back: 3 finalisations are followed by 3
  // initialisations.
  int finalized = 0;
  while (finalized < kReinitializeFinalizeLimit && functionList_->C_Finalize(nullptr) == CKR_OK) ++finalized;
  // If the first C_Finalize failed, no session was ended, so the number callers watch stays and
  // the module is not started either.
  if (finalized > 0) ++reinitializations_;
  for (int i = 0; i < finalized && i < kReinitializeInitializeLimit; ++i)
    functionList_->C_Initialize(nullptr);
  return CKR_OK;
}

CK_RV CWrapperPkcs11::FunctionListMissing() const { return CKR_GENERAL_ERROR; }

// The answer of EnsureLoaded is not tested because a failed load leaves functionList_ null, which
// the later check turns into an error.
#define VRN_WRAPPER_DEFINE(name, params, args)                                                        \
  CK_RV CWrapperPkcs11::name params {                                                                 \
    EnsureLoaded(false);                                                                              \
    if (singleSignOn_) return Remote##name args;                                                      \
    if (functionList_ == nullptr || functionList_->C_##name == nullptr) return FunctionListMissing(); \
    return functionList_->C_##name args;                                                              \
  }
// GetInfo, for example, becomes a method that passes pInfo to RemoteGetInfo or C_GetInfo. A new
// entry in the list also declares a Remote method, which then needs a definition.
VRN_WRAPPER_FORWARDERS(VRN_WRAPPER_DEFINE)
#undef VRN_WRAPPER_DEFINE

CK_RV CWrapperPkcs11::InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                const char* label) {
  EnsureLoaded(false);
  if (singleSignOn_) return RemoteInitToken(slotID, pPin, ulPinLen, label);
  if (functionList_ == nullptr || functionList_->C_InitToken == nullptr) return FunctionListMissing();
  // The module takes the label blank-padded to its field.
  CK_UTF8CHAR padded[kLabelLength];
  std::memset(padded, ' ', sizeof padded);
  // "Token" fills 5 bytes and leaves 27 blanks; a longer label is cut at 32 bytes and a null one
  // gives all blanks.
  if (label != nullptr) std::memcpy(padded, label, std::min<size_t>(std::strlen(label), sizeof padded));
  return functionList_->C_InitToken(slotID, pPin, ulPinLen, padded);
}

CK_RV CWrapperPkcs11::UnlockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen,
                                CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen) {
  EnsureLoaded(false);
  if (singleSignOn_) return RemoteUnlockPIN(hSession, pPuk, ulPukLen, pNewPin, ulNewPinLen);
  // Null when the module does not export C_UnlockPIN, which is no standard PKCS #11 function.
  if (unlockPin_ == nullptr) return CKR_GENERAL_ERROR;
  return unlockPin_(hSession, pPuk, ulPukLen, pNewPin, ulNewPinLen);
}

CK_RV CWrapperPkcs11::OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                  CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
  EnsureLoaded(false);
  if (singleSignOn_) {
    // The application pointer and callback stay in this process.
    CK_RV rv = RemoteOpenSession(slotID, flags, phSession);
    // At the session limit the slot's sessions are closed and the open is tried once more, so
    // handles opened earlier on this slot cannot be relied on afterwards. The second answer is
    // returned whatever it is.
    if (rv != CKR_SESSION_COUNT) return rv;
    RemoteCloseAllSessions(slotID);
    return RemoteOpenSession(slotID, flags, phSession);
  }
  if (functionList_ == nullptr || functionList_->C_OpenSession == nullptr) return FunctionListMissing();
  return functionList_->C_OpenSession(slotID, flags, pApplication, Notify, phSession);
}

CK_RV CWrapperPkcs11::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  EnsureLoaded(false);
  if (singleSignOn_) return WaitForSlotEventRemote(flags, pSlot);
  return WaitForSlotEventDirect(flags, pSlot, pReserved);
}

CK_RV CWrapperPkcs11::WaitForSlotEventDirect(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  EnsureLoaded(false);
  if (functionList_ == nullptr || functionList_->C_WaitForSlotEvent == nullptr) return FunctionListMissing();
  return functionList_->C_WaitForSlotEvent(flags, pSlot, pReserved);
}

// Takes at most one waiting event and records it in the shared counter, so other callers notice it
// too. With *lastSeen at 4 and one new event the counter is 5: the answer is true, *lastSeen
// becomes 5, and the next quiet call answers false.
bool CWrapperPkcs11::CheckSlotEvent(uint32_t* lastSeen) {
  CK_SLOT_ID slot = 0;
  if (WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
    Trace("Wrapper Pkcs11 - Event slot %d", static_cast<int>(slot));
    ++eventCounter_;
  }
  // Without a last seen count the call still polls and counts.
  if (lastSeen == nullptr) return false;
  const uint32_t count = eventCounter_.load();
  bool newer = count > *lastSeen;
  *lastSeen = count;
  return newer;
}

void* CWrapperPkcs11::VendorSymbol(const char* name) {
  if (!EnsureLoaded(false)) return nullptr;
  return platform::LibrarySymbol(module_, name);
}

CWrapperPkcs11& WrapperPkcs11() {
  // The trace module's state is made first, so it outlives the wrapper,
  // whose destructor traces.
  TraceIsOn();
  // Built by the first caller; the language makes other threads wait until the constructor is
  // done.
  static CWrapperPkcs11 wrapper;
  return wrapper;
}

// CKR_GENERAL_ERROR covers both a module that did not load and one without this export.
CK_RV WrapperResetToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  static std::atomic<void*> address{nullptr};
  auto f = BindVendor<CK_C_ResetToken>(address, "C_ResetToken");
  return f != nullptr ? f(slotID, pPin, ulPinLen) : CKR_GENERAL_ERROR;
}

CK_RV WrapperSetTraceFile(const char* path) {
  // Each function needs a cache of its own, because BindVendor returns a filled one without
  // looking at the name.
  static std::atomic<void*> address{nullptr};
  auto f = BindVendor<CK_C_SetTraceFile>(address, "C_SetTraceFile");
  return f != nullptr ? f(path) : CKR_GENERAL_ERROR;
}

CK_RV WrapperListCards(CK_BBOOL patterns, char* buffer, CK_ULONG_PTR length) {
  static std::atomic<void*> address{nullptr};
  auto f = BindVendor<CK_C_ListCards>(address, "C_ListCards");
  return f != nullptr ? f(patterns, buffer, length) : CKR_GENERAL_ERROR;
}
