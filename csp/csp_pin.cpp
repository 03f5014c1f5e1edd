/*
 * Logs a context's user in, with the PIN kept for the key spec or through a dialog that the main
 * library draws. CspLogon tries the kept PIN first and turns to CspShowEnterPinDialog when there
 * is none; both dialog helpers go through CspCallShowDialog, which binds the main library on first
 * use and calls whichever of its two exports was found. The binding is shared by the whole process
 * under its own mutex, while the silent mark belongs to one thread. CspInstallPinPrompt puts the
 * same PIN dialog into the host services.
 */
#include "csp/csp_pin.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/host_services.h"
#include "common/base/trace.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "common/signature/signature.h"
#include "csp/csp_frame.h"
#include "platform/library.h"

namespace {

// The string ids a main library with only the older "ShowDialog" export
// takes for the purpose. They name texts of that library's tables, never
// of ours (our main library has no such export), so they are values of
// its interface, not text ids of the suite.
constexpr uint32_t kShowDialogStringOpen = 1009;
constexpr uint32_t kShowDialogStringSign = 1010;
constexpr uint32_t kShowDialogStringAuthenticate = 1011;

using ShowDialogExFunction = int (*)(HWND parent, uint32_t dialogId, void* record);
using ShowDialogFunction = int (*)(HWND parent, uint32_t dialogId, uint32_t stringId, uintptr_t slotOrText);

// Either all three pointers are null, or library is set together with exactly one function: Bind
// asks for ShowDialog only when ShowDialogEx is missing. The lock guards all three.
struct DialogBinding {
  std::mutex lock;
  void* library = nullptr;
  ShowDialogExFunction showDialogEx = nullptr;
  ShowDialogFunction showDialog = nullptr;
};

// Allocated once and never freed, so no destructor takes the mutex away at exit while another
// thread may still use it.
DialogBinding& Binding() {
  static auto* binding = new DialogBinding();
  return *binding;
}

thread_local bool silentCall = false;

// Closes the descriptor however the binding ends.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// The main library from the own folder, else the install folder: only a
// file whose signature verifies is loaded, from the descriptor it was
// checked through. A failed binding is tried again at the next dialog.
void Bind(DialogBinding& binding) {
  const std::string path = HelperSiblingPath(Brand().mainLibrary.c_str());
  // An empty path gives descriptor -1, which both the check below and the destructor skip.
  Descriptor file{path.empty() ? -1 : SignatureOpenLibrary(path.c_str())};
  if (file.fd >= 0 && SignatureVerifyDescriptor(file.fd, path.c_str()) == CKR_OK) {
    void* library = platform::LibraryLoadDescriptor(file.fd);
    if (library != nullptr) {
      binding.showDialogEx =
          reinterpret_cast<ShowDialogExFunction>(platform::LibrarySymbol(library, "ShowDialogEx"));
      if (binding.showDialogEx == nullptr)
        binding.showDialog =
            reinterpret_cast<ShowDialogFunction>(platform::LibrarySymbol(library, "ShowDialog"));
      if (binding.showDialogEx != nullptr || binding.showDialog != nullptr) {
        binding.library = library;
        return;
      }
      platform::LibraryFree(library);
    }
  }
  Trace("ShowDialog - Failed to load dialogs from '%s'", path.c_str());
}

// Purposes without a text of their own share the open text: sign (1) gives 1010, decrypt (3) gives
// 1009.
uint32_t ShowDialogStringOfPurpose(uint32_t purpose) {
  if (purpose == kCspPurposeSign) return kShowDialogStringSign;
  if (purpose == kCspPurposeAuthenticate) return kShowDialogStringAuthenticate;
  return kShowDialogStringOpen;
}

int PinPrompt(void* window, PinDialogContext* record) {
  if (silentCall) return -1;
  return CspShowEnterPinDialog(reinterpret_cast<HWND>(window), record);
}

// PKCS #11 shares the login state among all sessions an application has with a token, so a login
// made through another session serves as well.
bool LoggedIn(CK_RV rv) { return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN; }

}  // namespace

const char* CspGetKeySpecPin(const CspContext& context, DWORD keySpec) {
  return keySpec == capi::AT_SIGNATURE ? context.signaturePin.get() : context.keyExchangePin.get();
}

bool CspSetKeySpecPin(CspContext& context, DWORD keySpec, const char* pin) {
  if (pin != nullptr) {
    (void)WrapperPkcs11().Logout(context.session);
    // Only CKR_OK counts here, unlike in LoggedIn: an answer of already logged in would not prove
    // that this PIN is right. That is also why the logout comes first.
    const CK_RV rv = HelperPkcs11Login(context.session, CKU_USER, pin);
    if (rv != CKR_OK) {
      Trace("CSP - Failed to set pin");
      CspSetLastError(rv == CKR_PIN_LOCKED ? capi::SCARD_W_CHV_BLOCKED : capi::SCARD_W_WRONG_CHV);
      return false;
    }
  }
  CCspPin* kept = keySpec == capi::AT_SIGNATURE     ? &context.signaturePin
                  : keySpec == capi::AT_KEYEXCHANGE ? &context.keyExchangePin
                                                    : nullptr;
  if (kept == nullptr) {
    Trace("CSP - Bad key type");
    CspSetLastError(capi::NTE_BAD_TYPE);
    return false;
  }
  if (!kept->Set(pin)) {
    CspSetLastError(capi::NTE_NO_MEMORY);
    return false;
  }
  return true;
}

bool CspLogon(CspContext& context, uint32_t purpose, DWORD keySpec) {
  if (const char* pin = CspGetKeySpecPin(context, keySpec)) {
    if (LoggedIn(HelperPkcs11Login(context.session, CKU_USER, pin))) {
      Trace("ShowDialog - Invisible logon successful");
      return true;
    }
    // The key spec is mapped the way CspGetKeySpecPin chooses, so the PIN dropped is the one just
    // refused. Passed on unmapped, a key spec of 0 would end in NTE_BAD_TYPE and the refused PIN
    // would stay.
    Trace("ShowDialog - Invisible logon failed");
    (void)CspSetKeySpecPin(context, keySpec == capi::AT_SIGNATURE ? capi::AT_SIGNATURE : capi::AT_KEYEXCHANGE,
                           nullptr);
    return false;
  }
  if ((context.flags & capi::CRYPT_SILENT) != 0 || silentCall) {
    CspSetLastError(capi::NTE_SILENT_CONTEXT);
    return false;
  }
  PinDialogContext record;
  record.slot = static_cast<uint32_t>(context.slot);
  record.purpose = purpose;
  // The record points into the context's own bytes, so the certificate must stay unchanged until
  // the dialog returns.
  if (!context.certificate.empty()) {
    record.certificate = context.certificate.data();
    record.certificateLength = context.certificate.size();
  }
  const int answer = CspShowEnterPinDialog(context.parentWindow, &record);
  // The record has room for the typed PIN, so it is wiped whatever the answer was.
  HelperWipe(&record, sizeof record);
  return answer == 1;
}

int CspCallShowDialog(HWND parent, uint32_t dialogId, void* record, uint32_t stringId, uintptr_t slotOrText) {
  DialogBinding& binding = Binding();
  ShowDialogExFunction showDialogEx = nullptr;
  ShowDialogFunction showDialog = nullptr;
  {
    // The lock covers the binding and the copying of the pointers, not the dialog. An open dialog
    // therefore does not hold up other threads, and a call back into this function from it does
    // not deadlock.
    std::lock_guard<std::mutex> guard(binding.lock);
    if (binding.library == nullptr) Bind(binding);
    showDialogEx = binding.showDialogEx;
    showDialog = binding.showDialog;
  }
  if (showDialog != nullptr) return showDialog(parent, dialogId, stringId, slotOrText);
  if (showDialogEx != nullptr) return showDialogEx(parent, dialogId, record);
  return -1;
}

// The record must not be null: its purpose and slot are read here for the older export, which
// takes them in place of the record.
int CspShowEnterPinDialog(HWND parent, PinDialogContext* record) {
  return CspCallShowDialog(parent, kCspDialogEnterPin, record, ShowDialogStringOfPurpose(record->purpose),
                           record->slot);
}

// The name is passed twice, as the record and as a number, so it arrives through either export.
int CspShowInsertCardDialog(HWND parent, const char* containerName) {
  return CspCallShowDialog(parent, kCspDialogInsertCard, const_cast<char*>(containerName), 0,
                           reinterpret_cast<uintptr_t>(containerName));
}

void CspSetSilentCall(bool silent) { silentCall = silent; }

bool CspIsSilentCall() { return silentCall; }

void CspInstallPinPrompt() {
  // The current services are read, changed in one entry and installed as a whole, so the other
  // entries stay as they were.
  HostServices services = HostServicesGet();
  services.enterPin = PinPrompt;
  HostServicesInstall(services);
}

void CspResetDialogsForTest() {
  DialogBinding& binding = Binding();
  std::lock_guard<std::mutex> guard(binding.lock);
  // The pointers are forgotten but the library is not unloaded, so a dialog still running keeps
  // its code.
  binding.library = nullptr;
  binding.showDialogEx = nullptr;
  binding.showDialog = nullptr;
}
