// The main library's load: the desktop's message boxes, the dialogs behind
// the library's seams, the settings, the default configuration, the load
// traces, the services the common library asks of its host (the PIN prompt
// through the dialogs, the in-process command runner, the card serial
// number, the directory look-up's certificate sink, the wait of the
// windows' thread), the taskbar process; and the export ShowDialogEx.
// Linked into the deliverable only, so test programs keep their own brand
// and trace and install the dialogs they drive.
#include <cstdlib>
#include <limits>

#include "common/base/host_services.h"
#include "common/base/trace.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/signature/signature.h"
#include "main/admin.h"
#include "main/admin_commands.h"
#include "main/browsers/net_control.h"
#include "main/browsers/pkcs11_install.h"
#include "main/dialogs/dlg_about.h"
#include "main/dialogs/dlg_change_pin.h"
#include "main/dialogs/dlg_download.h"
#include "main/dialogs/dlg_enter_pin.h"
#include "main/dialogs/dlg_insert_card.h"
#include "main/dialogs/dlg_question.h"
#include "main/dialogs/dlg_select_cert.h"
#include "main/dialogs/dlg_update.h"
#include "main/dialogs/dlg_view_token.h"
#include "main/dialogs/show_dialog.h"
#include "main/main_hooks.h"
#include "main/setup/setup.h"
#include "main/setup/setup_wizard.h"
#include "main/shell_extension.h"
#include "main/taskbar/cert_mover.h"
#include "main/taskbar/taskbar.h"
#include "main/ui/ui_desktop.h"
#include "main/ui/ui_thread.h"

VRN_SIGNED_FILE_SLOT();

namespace {

int EnterPin(void* window, PinDialogContext* context) {
  return MainDlgEnterPin(reinterpret_cast<PlgWindow>(window), context);
}

int EnterPassword(void* window, uint32_t textId, char* buffer, size_t size) {
  return MainDlgEnterPwd(reinterpret_cast<PlgWindow>(window), textId, buffer, size);
}

bool CardSerial(CK_SLOT_ID slot, char* buffer, size_t size) {
  return HelperPkcs11ReadCardSerialNumber(slot, false, buffer, size) == CKR_OK && buffer[0] != '\0';
}

// The windows' thread waits with their events handled, so that a dialog
// another thread waits for still shows.
bool WaitUntil(bool (*ready)(void* context), void* context) {
  if (!UiOnUiThread()) return false;
  UiWaitUntil([&] { return ready(context); }, std::numeric_limits<uint32_t>::max());
  return true;
}

void MainUnload() { Trace("Admin - Unloaded"); }

void InstallDialogs() {
  MainHooks hooks = MainHooksGet();
  hooks.enterPin = DlgEnterPin;
  hooks.enterPassword = DlgEnterPwd;
  hooks.changePin = DlgChangePin;
  hooks.unlockPin = DlgUnlockPin;
  hooks.selectCert = DlgSelectCert;
  hooks.insertCard = DlgInsertCard;
  hooks.question = DlgQuestion;
  hooks.viewToken = DlgViewToken;
  hooks.about = DlgAbout;
  hooks.update = [](PlgWindow parent, const char* address) { DlgUpdate(parent, address); };
  hooks.downloadCommand = DownloadCommand;
  MainHooksSet(hooks);
  // The update dialog installs each verified library through setup's own
  // component step.
  DlgUpdateSetComponentStep(SetupInstallComponent);
}

__attribute__((constructor)) void MainLoad() {
  HostServices services;
  services.enterPin = EnterPin;
  services.enterPassword = EnterPassword;
  services.entryAdmin = EntryAdmin;
  services.cardSerial = CardSerial;
  services.certificateStoreAdd = CertificateStoreAddFound;
  services.waitUntil = WaitUntil;
  HostServicesInstall(services);
  TaskbarInstallHooks();
  InstallDialogs();
  MainHooks hooks = MainHooksGet();
  SetupInstallHooks(&hooks);
  hooks.pkcs11Install = Pkcs11Install;
  hooks.setupRunWizard = SetupRunWizard;
  hooks.shellRegister = ShellRegister;
  MainHooksSet(hooks);
  NetControlInstallHooks();
  UiInstallDesktopBackend();
  AdminLoad();
  std::atexit(MainUnload);
}

}  // namespace

// The CryptoAPI provider shows the enter-PIN (203) and insert-card (237)
// dialogs through this export.
extern "C" __attribute__((visibility("default"))) int ShowDialogEx(WindowHandle window, uint32_t dialogId,
                                                                   void* context) {
  return DlgShowDialogEx(window, dialogId, context, AdminInitialize);
}
