/*
 * Runs one of two replaceable dialogs by its id, with the settings refreshed and the PKCS #11
 * wrapper initialised around it. DlgShowDialogEx sets this up and calls ShowOne, which picks the
 * function from the installed set and passes the context on. That set is the only shared state,
 * and dialogsLock guards each read and write of it.
 */
#include "main/dialogs/show_dialog.h"

#include <mutex>

#include "common/base/trace.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/dialogs/dlg_enter_pin.h"
#include "main/dialogs/dlg_insert_card.h"
#include "main/dialogs/dlg_show.h"

namespace {

std::mutex dialogsLock;
ShowDialogExDialogs installedDialogs{DlgEnterPin, DlgInsertCard};

int NotShown(const char* name) {
  Trace("ShowDialog - %s not available", name);
  return -1;
}

int ShowOne(WindowHandle parent, uint32_t dialogId, void* context) {
  // Works on a copy, so the lock is not held while a dialog is open and a replacement made
  // meanwhile affects only later calls.
  const ShowDialogExDialogs dialogs = ShowDialogExGetDialogs();
  switch (dialogId) {
    case kShowDialogEnterPin:
      // The cast trusts the id: the caller must pass the context type that belongs to it.
      return dialogs.enterPin != nullptr ? dialogs.enterPin(parent, static_cast<PinDialogContext*>(context))
                                         : NotShown("DlgEnterPin");
    case kShowDialogInsertCard:
      return dialogs.insertCard != nullptr ? dialogs.insertCard(parent, static_cast<const char*>(context))
                                           : NotShown("DlgInsertCard");
    default:
      return 0;
  }
}

}  // namespace

void ShowDialogExSetDialogs(const ShowDialogExDialogs& dialogs) {
  std::lock_guard<std::mutex> hold(dialogsLock);
  installedDialogs = dialogs;
}

ShowDialogExDialogs ShowDialogExGetDialogs() {
  std::lock_guard<std::mutex> hold(dialogsLock);
  return installedDialogs;
}

int DlgShowDialogEx(WindowHandle parent, uint32_t dialogId, void* context, void (*reinitialise)()) {
  Trace("ShowDialog ...");
  if (reinitialise != nullptr) reinitialise();
  // The dialogs still run when the module is missing; their token calls
  // then fail. Only an initialisation of ours is finalised.
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  const bool initialized = wrapper.Initialize(nullptr, true) == CKR_OK;
  const int result = ShowOne(parent, dialogId, context);
  if (initialized) wrapper.Finalize(nullptr);
  // DlgTraceLeave writes CANCEL for everything but 1, so 0 and -1 are traced as numbers instead.
  if (result == 1 || result == 2) {
    DlgTraceLeave("ShowDialog", result);
  } else {
    Trace("ShowDialog ... (%d)", result);
  }
  DlgInvalidateParent(parent);
  return result;
}
