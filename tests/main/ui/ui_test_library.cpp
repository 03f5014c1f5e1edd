// A shared library standing in for the main library in process tests: it
// links the UI framework, installs the desktop backend and the scripted
// test hook, and offers a few calls to a C host.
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
