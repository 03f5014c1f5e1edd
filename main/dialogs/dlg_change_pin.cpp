/*
 * Runs both the PIN change and the PIN unlock through one dialog flow. A PinChangeForm supplies
 * the texts and the rule for an already logged-in token, while Change, which the unlock class
 * replaces, makes the actual token call. OnInitDialog starts a timer that watches the token; OnOK
 * collects the fields, opens a session and calls Change. With a PIN pad the first timer tick that
 * finds the token starts OnOK by itself.
 */
#include "main/dialogs/dlg_change_pin.h"

#include <cstring>

#include "common/base/message_box.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/dialogs/dlg_enter_pin.h"
#include "main/dialogs/dlg_pin_page.h"
#include "main/dialogs/dlg_pin_templates.h"
#include "main/dialogs/dlg_secret.h"
#include "main/dialogs/dlg_show.h"
#include "main/dialogs/res/text_ids.h"

namespace {

constexpr size_t kFieldSize = 64;  // each field is read up to 63 bytes

constexpr PinChangeForm kChangeForm = {
    "Change Pin",
    "ChangePin",
    DialogText::kChangePassword,
    DialogText::kOldPasswordLabel,
    DialogText::kNewPasswordLabel,
    DialogText::kConfirmPasswordLabel,
    DialogText::kChangePinPadPrompt,
    DialogText::kChangePinPrompt,
    DialogText::kPasswordChanged,
    true,
};
constexpr PinChangeForm kUnlockForm = {
    "Unlock Pin",
    "UnlockPin",
    DialogText::kUnlockPassword,
    DialogText::kUnlockPasswordLabel,
    DialogText::kPasswordLabel,
    DialogText::kConfirmPasswordLabel,
    DialogText::kUnlockPinPadPrompt,
    DialogText::kUnlockPinPrompt,
    DialogText::kPasswordUnlocked,
    false,
};

// A PIN typed, or none at all on a PIN pad (the reader takes it). The
// fields hold UTF-8, which is the suite's ANSI: nothing to convert.
CK_UTF8CHAR_PTR PinBytes(const char* pin, bool pinPad) {
  return pinPad ? nullptr : reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin));
}
// Zero goes with the null pointer from PinBytes: that pair is how PKCS #11 asks for entry on the
// token's protected authentication path. Both helpers must get the same pinPad value.
CK_ULONG PinLength(const char* pin, bool pinPad) { return pinPad ? 0 : std::strlen(pin); }

}  // namespace

CDlgChangePin::CDlgChangePin(WindowHandle parent, CK_SLOT_ID slot, bool pinPad)
    : CDlgChangePin(parent, slot, pinPad, kChangeForm) {}

CDlgChangePin::CDlgChangePin(WindowHandle parent, CK_SLOT_ID slot, bool pinPad, const PinChangeForm& form)
    : CDlg(pinPad ? kDlgPinPad : kDlgChangePin, parent),
      form_(form),
      slot_(slot),
      page_(CDlgPinPage::Current()),
      pinPad_(pinPad) {
  DlgUsePinTemplates();
  helpKey_ = form_.helpKey;
}

intptr_t CDlgChangePin::OnInitDialog() {
  SetTitle(form_.title);
  SetItemTextId(kCtlOk, DialogText::kButtonOk);
  SetItemTextId(kCtlCancel, DialogText::kButtonCancel);
  SetItemTextId(kCtlHelp, DialogText::kButtonHelp);
  SetItemTextId(kCtlOldLabel, form_.oldLabel);
  SetItemTextId(kCtlNewLabel, form_.newLabel);
  SetItemTextId(kCtlConfirmLabel, form_.confirmLabel);
  HelperTokenInfo info;
  // The prompt names the token by its label, so without the token's information the dialog ends
  // with 2, before the timer is started.
  if (HelperPkcs11GetTokenInfo(slot_, &info) != CKR_OK) {
    Trace("%s - Failed to get token label for slot %d", form_.traceName, static_cast<int>(slot_));
    EndDialog(2);
    return 1;
  }
  const uint32_t prompt = pinPad_ ? kCtlPinPrompt : kCtlChangePrompt;
  SetItemText(
      prompt,
      DlgPagePrompt(page_, DlgFormatText(pinPad_ ? form_.promptPinPad : form_.prompt, info.label)).c_str());
  DlgFitTextHeight(*this, prompt);
  for (uint32_t field : {kCtlOldPin, kCtlNewPin, kCtlConfirmPin}) SetPasswordChar(field, '*');
  // Started last, so that neither the token check nor the PIN pad's automatic OnOK comes before
  // the prompt is in place.
  SetTimer(kPinTimer, kPinTimer);
  return 1;
}

CK_RV CDlgChangePin::Change(CK_SESSION_HANDLE session, const char* oldPin, const char* newPin) {
  return WrapperPkcs11().SetPIN(session, PinBytes(oldPin, pinPad_), PinLength(oldPin, pinPad_),
                                PinBytes(newPin, pinPad_), PinLength(newPin, pinPad_));
}

void CDlgChangePin::OnOK() {
  BeginWaitCursor();
  CSecretText<kFieldSize> oldPin, newPin, confirmation;
  DlgTakeSecret(*this, kCtlOldPin, oldPin.data(), oldPin.capacity());
  DlgTakeSecret(*this, kCtlNewPin, newPin.data(), newPin.capacity());
  DlgTakeSecret(*this, kCtlConfirmPin, confirmation.data(), confirmation.capacity());
  // Stays the result when the two new PINs differ: the token is then not touched, and the mismatch
  // takes the same failure path as a token error.
  CK_RV rv = kPinMismatch;
  // The two typed texts are compared as typed, before anything converts them.
  if (StringCompare(newPin.c_str(), confirmation.c_str()) == 0) {
    // The session object lives only in this block, so it is gone before a message box waits for
    // the user.
    helperpkcs11::CSession session;
    rv = session.Open(slot_, true);
    if (rv != CKR_OK) {
      Trace("%s - Failed to open session for slot %d", form_.traceName, static_cast<int>(slot_));
    } else if ((rv = Change(session.get(), oldPin.c_str(), newPin.c_str())) != CKR_OK) {
      Trace("%s - Failed to change pin for slot %d", form_.traceName, static_cast<int>(slot_));
    }
  }
  EndWaitCursor();
  void* owner = reinterpret_cast<void*>(window_);
  // For a change, CKR_USER_ALREADY_LOGGED_IN counts as success; for an unlock the form's flag is
  // false and the same code is reported as a failure.
  if (rv == CKR_OK || (rv == CKR_USER_ALREADY_LOGGED_IN && form_.alreadyLoggedInSucceeds)) {
    MessageBoxInfo(owner, form_.success);
    EndDialog(1);
    return;
  }
  MessageBoxResult(owner, rv);
  // Failures are counted only for slots from kFirstSoftSlot up, because the && stops before the
  // increment for lower ones; there the dialog stays open for another try. A mismatch counts like
  // a refused PIN. With a limit of 3, the third failure would close the dialog. A PIN pad closes
  // after its first failure, as its timer is already stopped and nothing would start a second try.
  if ((slot_ >= kFirstSoftSlot && ++failures_ >= kPinDialogTries) || pinPad_) EndDialog(2);
}

void CDlgChangePin::OnTimer(uint32_t timerId) {
  if (timerId != kPinTimer) return;
  CK_TOKEN_INFO info{};
  // Checked on each tick, so the dialog cancels itself once the token can no longer be read, for
  // example after it was pulled out.
  if (WrapperPkcs11().GetTokenInfo(slot_, &info) != CKR_OK) {
    OnCancel();
    return;
  }
  if (pinPad_) {
    // Stopped before OnOK, which waits for the reader and then shows a message box; a further tick
    // in that time could start a second PIN entry inside the first.
    KillTimer(kPinTimer);
    OnOK();
  }
}

CDlgUnlockPin::CDlgUnlockPin(WindowHandle parent, CK_SLOT_ID slot, bool pinPad)
    : CDlgChangePin(parent, slot, pinPad, kUnlockForm) {}

// Called from the inherited OnOK, so the unlock code is what was typed in the old PIN field, and
// the new PIN has already been compared with its confirmation.
CK_RV CDlgUnlockPin::Change(CK_SESSION_HANDLE session, const char* unlockCode, const char* newPin) {
  return WrapperPkcs11().UnlockPIN(session, PinBytes(unlockCode, pinPad_), PinLength(unlockCode, pinPad_),
                                   PinBytes(newPin, pinPad_), PinLength(newPin, pinPad_));
}

namespace {

// The PIN pad is looked up before the dialog is built, because the constructor chooses the
// template by it. OnOK ends the dialog with 1 on success and with 2 when it gives up; the parent
// is invalidated whatever the result.
template <typename Dialog>
int ShowChange(const char* name, WindowHandle parent, CK_SLOT_ID slot) {
  DlgTraceEnter(name);
  Dialog dialog(parent, slot, HelperPkcs11HasPinPad(slot));
  const int result = dialog.DoModal();
  DlgInvalidateParent(parent);
  return DlgTraceLeave(name, result);
}

}  // namespace

int DlgChangePin(WindowHandle parent, CK_SLOT_ID slot) {
  return ShowChange<CDlgChangePin>("DlgChangePin", parent, slot);
}

int DlgUnlockPin(WindowHandle parent, CK_SLOT_ID slot) {
  return ShowChange<CDlgUnlockPin>("DlgUnlockPin", parent, slot);
}
