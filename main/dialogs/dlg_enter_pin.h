// The enter-PIN dialog: logs the user in on the token of a PIN request
// (typed, or on the reader's own keypad), and its variant that asks for the
// password of a file. The token is watched while the dialog is open: when
// it goes, the dialog is cancelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/base/pin_dialog_context.h"
#include "common/pkcs11/pkcs11_api.h"
#include "common/pkcs11/slot_ranges.h"
#include "main/ui/dlg.h"

// The token watch and the keypad's start.
inline constexpr uint32_t kPinTimer = 666;
// A soft or remote token (slot 100 and up) gets this many tries a dialog.
inline constexpr int kPinDialogTries = 3;

class CDlgEnterPin : public CDlg {
 public:
  // A login on the context's slot: dialog 203, or 251 when the token has a
  // PIN pad. The context stays the caller's.
  CDlgEnterPin(WindowHandle parent, PinDialogContext* context, bool pinPad);
  // The password of a file (dialog 256): textId explains, the password
  // goes into the caller's buffer.
  CDlgEnterPin(WindowHandle parent, uint32_t textId, char* buffer, size_t size);

  intptr_t OnInitDialog() override;
  // Also run by the timer on a PIN pad, without anything typed.
  void OnOK() override;
  void OnTimer(uint32_t timerId) override;

  int Failures() const { return failures_; }

  // Why the dialog ended without a login, when not by the user's cancel.
  enum class EndReason { kNone, kTokenGone, kLocked, kTries, kUnreadable };
  EndReason EndedFor() const { return endReason_; }

 protected:
  // The title, heading and button texts by purpose: sign, authenticate, open.
  uint32_t PurposeText(uint32_t sign, uint32_t authenticate, uint32_t open) const;
  CK_RV LogIn(const char* pin);

  bool pinPad_ = false;
  PinDialogContext* context_ = nullptr;
  // The origin of the web page that asks for the PIN (dlg_pin_page.h),
  // taken on the thread that makes the dialog; empty for none.
  std::string page_;
  uint32_t purpose_ = 0;
  int failures_ = 0;
  EndReason endReason_ = EndReason::kNone;
  uint32_t textId_ = 0;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

// 1 when the user is logged in (by the dialog or already), 2 when cancelled,
// -1 when the dialog could not be shown. A context with slot 0 is given
// the slot of the token that holds its certificate's key.
int DlgEnterPin(WindowHandle parent, PinDialogContext* context);
// 1 with the password in the buffer (at most size - 1 bytes), 2 cancelled,
// -1 not shown.
int DlgEnterPwd(WindowHandle parent, uint32_t textId, char* buffer, size_t size);
