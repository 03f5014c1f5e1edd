// A test form of the main library for the web-page checks: the scripted
// dialog hook ($VRN_TEST_UI_SCRIPT) and a second page on a thread of its
// own, so that two plug-in objects of one process meet on one token in a
// fixed order. With $VRN_TEST_SECOND_PAGE="SLOT PIN [SERVER]", when the first
// enter-PIN dialog shows, a second object (the page SERVER, else a host
// without a page) sets "ActiveSlot" and "Password" and invokes "Login" on a
// thread of its own; the script answers the dialog only once that login
// waits for the token (the first page's step holds it) or has answered.
// With SERVER "module" another user of the module in the process (as a
// browser's own PKCS #11 use of it) logs the token in while the dialog
// shows, outside the suite's token steps, before the script answers.
// The thread traces "SecondPage - Login (<result>)", writes the result to
// the user file as [SecondPage] Login (so the host waits for it through an
// object of its own: "wait Config:SecondPage:Login 0 MS") and leaves its
// object to the process (its login stays).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/base/trace.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/dialogs/dlg_pin_templates.h"
#include "main/plg/plg_interface.h"
#include "main/ui/dlg_probe.h"
#include "main/ui/ui_hooks.h"
#include "main/ui/ui_script.h"

namespace {

constexpr auto kLongestWait = std::chrono::seconds(60);

struct SecondPage {
  CK_SLOT_ID slot = 0;
  std::string pin;
  std::string server;
  std::atomic<bool> started{false};
  std::atomic<bool> answered{false};
};

void RunSecondPage(std::shared_ptr<SecondPage> page) {
  PlgHandle handle = nullptr;
  if (PlgInitialize(nullptr, nullptr, nullptr, nullptr, &handle) != 1) {
    page->answered = true;
    return;
  }
  if (!page->server.empty()) PlgSetProperty(handle, "Server", page->server.c_str());
  PlgSetProperty(handle, "ActiveSlot", std::to_string(page->slot).c_str());
  PlgSetProperty(handle, "Password", page->pin.c_str());
  const int32_t result = PlgInvoke(handle, "Login");
  Trace("SecondPage - Login (%d)", static_cast<int>(result));
  // Where the first page's host reads it: the user file, through another
  // object.
  PlgSetProperty(handle, "ConfigLocal:SecondPage:Login", std::to_string(result).c_str());
  page->answered = true;
}

// Until the second page's login waits for the token or has answered.
void WaitForSecondPage(const SecondPage& page) {
  const auto until = std::chrono::steady_clock::now() + kLongestWait;
  while (!page.answered && WrapperPkcs11().TokenSteps().Waiting(page.slot) == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Trace("SecondPage - %s", page.answered ? "answered" : "waits for the token");
}

// As a program that uses the module itself: its own session and C_Login.
void LogInThroughTheModule(const SecondPage& page) {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_RV rv = WrapperPkcs11().OpenSession(page.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (rv == CKR_OK) {
    std::string pin = page.pin;
    rv = WrapperPkcs11().Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
  }
  Trace("SecondPage - Login through the module (%d)", static_cast<int>(rv));
}

__attribute__((constructor)) void InstallSecondPage() {
  UiInstallScriptedHook();
  const char* setting = std::getenv("VRN_TEST_SECOND_PAGE");
  if (setting == nullptr) return;
  auto page = std::make_shared<SecondPage>();
  std::istringstream words(setting);
  words >> page->slot >> page->pin >> page->server;
  DialogHook scripted = UiDialogHook();
  UiSetDialogHook([page, scripted](CDialogProbe& dialog) {
    const bool pinDialog = dialog.Id() == kDlgEnterPin || dialog.Id() == kDlgPinPad;
    if (dialog.Event() == DialogEvent::kShown && pinDialog && !page->started.exchange(true)) {
      if (page->server == "module") {
        LogInThroughTheModule(*page);
      } else {
        std::thread(RunSecondPage, page).detach();
        WaitForSecondPage(*page);
      }
    }
    if (scripted) scripted(dialog);
  });
}

}  // namespace
