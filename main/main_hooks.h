// The main library's seams to modules that install themselves when they
// are built in: the dialogs, setup, the service, the taskbar process and
// the event log. A command whose module is not installed answers as it
// would without a display: a dialog -1 (not shown), a question "no", the
// others "failed" or nothing, each with a trace line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/host_services.h"
#include "common/pkcs11/pkcs11_api.h"
#include "main/plg/plg_interface.h"

struct CertItem;

struct MainHooks {
  // ---- dialogs: 1 OK, 2 cancel, -1 not shown ----
  int (*enterPin)(PlgWindow parent, PinDialogContext* context) = nullptr;
  int (*enterPassword)(PlgWindow parent, uint32_t textId, char* buffer, size_t size) = nullptr;
  int (*changePin)(PlgWindow parent, CK_SLOT_ID slot) = nullptr;
  int (*unlockPin)(PlgWindow parent, CK_SLOT_ID slot) = nullptr;
  // A new item the caller frees, null when cancelled or not shown.
  CertItem* (*selectCert)(PlgWindow parent, const char* issuers, const char* subjects, uint8_t keyUsage,
                          bool includeStore) = nullptr;
  int (*insertCard)(PlgWindow parent, const char* reference) = nullptr;
  // 1 yes, 2 no, 5 and 6 the same remembered, -1 not shown.
  int (*question)(PlgWindow parent, const char* text) = nullptr;
  int (*about)() = nullptr;
  void (*update)(PlgWindow parent, const char* address) = nullptr;
  void (*viewToken)(PlgWindow parent, CK_SLOT_ID slot) = nullptr;
  bool (*downloadCommand)(PlgWindow parent, const char* commandLine) = nullptr;

  // ---- setup, service, taskbar, event log ----
  bool (*setupMain)(const char* commandLine) = nullptr;
  // The setup wizard (remove: started by "-uninstall"): true when it ended
  // with OK.
  bool (*setupRunWizard)(const char* folder, const char* language, bool remove) = nullptr;
  int (*setupApplyConfig)() = nullptr;
  // The browsers' PKCS #11 module lists and the file manager's menu: add
  // (install true) or remove.
  bool (*pkcs11Install)(bool install) = nullptr;
  bool (*shellRegister)(bool install) = nullptr;
  void (*serviceStart)() = nullptr;
  void (*serviceStop)() = nullptr;
  void (*serviceMainCommand)() = nullptr;
  void (*taskbarMain)() = nullptr;
  // The claim of the user's one taskbar for this process (take), false
  // when another process holds it (one that may not listen yet); or given
  // back (take false).
  bool (*taskbarClaim)(bool take) = nullptr;
  // Sends the refresh command and waits for it to be taken; false without
  // a taskbar process.
  bool (*taskbarRefreshCommand)(bool deleteTempFiles) = nullptr;
  void (*eventLogCommand)(const char* text) = nullptr;
  // The environment's trace lines (system and browsers), written at load.
  void (*infoTrace)() = nullptr;
  // Browser session control: the recorded sessions of the listed slots
  // cleared when the certificate mover starts, and the processes of a slot
  // whose token went ended.
  void (*netControlStart)() = nullptr;
  void (*netControlStopSlot)(CK_SLOT_ID slot) = nullptr;
};

// The installed hooks (a copy). Install at load, before any thread of the
// library runs; a module fills its own entries:
//   MainHooks hooks = MainHooksGet(); hooks.changePin = DlgChangePin; MainHooksSet(hooks);
MainHooks MainHooksGet();
void MainHooksSet(const MainHooks& hooks);

// The calls through the hooks, with the answer of a module that is not
// there. Each traces "<name> - not available" when it is missing.
int MainDlgEnterPin(PlgWindow parent, PinDialogContext* context);
int MainDlgEnterPwd(PlgWindow parent, uint32_t textId, char* buffer, size_t size);
int MainDlgChangePin(PlgWindow parent, CK_SLOT_ID slot);
int MainDlgUnlockPin(PlgWindow parent, CK_SLOT_ID slot);
CertItem* MainDlgSelectCert(PlgWindow parent, const char* issuers, const char* subjects, uint8_t keyUsage,
                            bool includeStore);
int MainDlgInsertCard(PlgWindow parent, const char* reference);
int MainDlgQuestion(PlgWindow parent, const char* text);
int MainDlgAbout();
void MainDlgUpdate(PlgWindow parent, const char* address);
void MainDlgViewToken(PlgWindow parent, CK_SLOT_ID slot);
bool MainDownloadCommand(PlgWindow parent, const char* commandLine);
bool MainSetupMain(const char* commandLine);
bool MainSetupRunWizard(const char* folder, const char* language, bool remove);
int MainSetupApplyConfig();
bool MainPkcs11Install(bool install);
bool MainShellRegister(bool install);
void MainServiceStart();
void MainServiceStop();
void MainServiceMainCommand();
void MainTaskbarMain();
// True without the taskbar module: nothing then claims.
bool MainTaskbarClaim(bool take);
bool MainTaskbarRefreshCommand(bool deleteTempFiles);
void MainEventLogCommand(const char* text);
void MainInfoTrace();
// Without session control these do nothing (the mover asks every round).
void MainNetControlStart();
void MainNetControlStopSlot(CK_SLOT_ID slot);
