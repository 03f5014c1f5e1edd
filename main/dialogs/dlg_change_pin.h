// The change-PIN and unlock-PIN dialogs of one token: the old PIN (or the
// unlock code) and the new one twice, or all of it on the reader's keypad.
// The token is watched while the dialog is open: when it goes, the dialog
// is cancelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/pkcs11/pkcs11_api.h"
#include "main/ui/dlg.h"

// What tells the two dialogs apart.
struct PinChangeForm {
  const char* traceName;  // "Change Pin" / "Unlock Pin"
  const char* helpKey;
  uint32_t title, oldLabel, newLabel, confirmLabel;
  uint32_t promptPinPad, prompt;
  uint32_t success;
  bool alreadyLoggedInSucceeds;  // CKR_USER_ALREADY_LOGGED_IN counts as done
};

// The result of a new PIN whose confirmation differs: the suite's text 2038.
inline constexpr CK_RV kPinMismatch = 0x810007F6;

class CDlgChangePin : public CDlg {
 public:
  // Dialog 201, or 251 when the token has a PIN pad.
  CDlgChangePin(WindowHandle parent, CK_SLOT_ID slot, bool pinPad);

  intptr_t OnInitDialog() override;
  // Also run by the timer on a PIN pad, with nothing typed.
  void OnOK() override;
  void OnTimer(uint32_t timerId) override;

  int Failures() const { return failures_; }

 protected:
  CDlgChangePin(WindowHandle parent, CK_SLOT_ID slot, bool pinPad, const PinChangeForm& form);
  // The change on the token: C_SetPIN here.
  virtual CK_RV Change(CK_SESSION_HANDLE session, const char* oldPin, const char* newPin);

  const PinChangeForm& form_;
  CK_SLOT_ID slot_;
  // The origin of the web page that asks (dlg_pin_page.h); empty for none.
  std::string page_;
  int failures_ = 0;
  bool pinPad_;
};

class CDlgUnlockPin : public CDlgChangePin {
 public:
  CDlgUnlockPin(WindowHandle parent, CK_SLOT_ID slot, bool pinPad);

 protected:
  // The vendor's C_UnlockPIN: the unlock code and the new PIN.
  CK_RV Change(CK_SESSION_HANDLE session, const char* unlockCode, const char* newPin) override;
};

// 1 changed (unlocked), 2 cancelled, -1 not shown.
int DlgChangePin(WindowHandle parent, CK_SLOT_ID slot);
int DlgUnlockPin(WindowHandle parent, CK_SLOT_ID slot);
