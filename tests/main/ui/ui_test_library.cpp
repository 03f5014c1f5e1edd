// A shared library standing in for the main library in process tests: it
// links the UI framework, installs the desktop backend and the scripted
// test hook, and offers a few calls to a C host.
#include <QAccessible>
#include <chrono>
#include <thread>

#include "common/base/brand.h"
#include "common/base/message_box.h"
#include "common/base/trace.h"
#include "main/ui/ui_desktop.h"
#include "main/ui/ui_script.h"
#include "main/ui/ui_thread.h"
#include "tests/main/ui/sample_dialogs.h"

#define UI_TEST_EXPORT extern "C" __attribute__((visibility("default")))

UI_TEST_EXPORT int UiTestSetup(const char* traceFile) {
  BrandInitialize();
  TraceSetFile(traceFile);
  UiInstallDesktopBackend();
  return UiInstallScriptedHook() ? 0 : 1;
}

UI_TEST_EXPORT int UiTestMessageBox(const char* text) {
  return MessageBoxShow(nullptr, text, "Varnel", MB_OKCANCEL);
}

UI_TEST_EXPORT int UiTestDialog() {
  uitest::InstallSampleTemplates();
  uitest::CSampleDlg dialog;
  return dialog.DoModal();
}

UI_TEST_EXPORT void UiTestTeardown() { UiShutdown(); }

// Starts the UI thread with a request that shows nothing, as a dialog that
// ends before it is shown; asking for the accessibility bridge makes it
// there. Gives whether accessibility is on already.
UI_TEST_EXPORT int UiTestQuiet() {
  return UiRun([] { return QAccessible::isActive() ? 1 : 0; }, -1);
}

// Waits, without a request to the UI thread, until the desktop has switched
// accessibility on (the bridge does it on the UI thread when the answer
// comes); 1 when it did within the time.
UI_TEST_EXPORT int UiTestWaitAccessibility(int milliseconds) {
  for (int waited = 0; waited < milliseconds; waited += 10) {
    if (QAccessible::isActive()) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return QAccessible::isActive() ? 1 : 0;
}
