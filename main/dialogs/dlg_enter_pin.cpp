/*
 * DlgEnterPin settles the slot, skips the dialog when the user is already logged in, and otherwise
 * shows the plain or the advanced form. OnInitDialog may end the dialog before it is used; after
 * that OnOK does the login through LogIn, started by the button or, with a PIN pad, by the first
 * timer tick. Without a pad the timer keeps checking that the token is there. The password variant
 * shares the class and is told apart by its null context_: it has no timer and no login, and only
 * copies the field into the caller's buffer.
 */
#include "main/dialogs/dlg_enter_pin.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/message_box.h"
#include "common/base/trace.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/dialogs/dlg_enter_pin_ex.h"
#include "main/dialogs/dlg_pin_page.h"
#include "main/dialogs/dlg_pin_templates.h"
#include "main/dialogs/dlg_secret.h"
#include "main/dialogs/dlg_show.h"
#include "main/dialogs/res/text_ids.h"

namespace {

constexpr size_t kTypedSize = 256;  // the field is read up to 255 bytes

bool AllZero(const char* bytes, size_t size) {
  return std::all_of(bytes, bytes + size, [](char c) { return c == '\0'; });
}

// A soft token whose file could not be read is served write-protected and
// never initialised: no PIN can open it.
bool UnreadableSoftToken(CK_SLOT_ID slot, const HelperTokenInfo& info) {
  // All three conditions are needed: a soft token that is merely uninitialised but writable does
  // not count as unreadable and gets the normal dialog.
  return SlotIsSoft(slot) && (info.flags & CKF_TOKEN_INITIALIZED) == 0 &&
         (info.flags & CKF_WRITE_PROTECTED) != 0;
}

}  // namespace

CDlgEnterPin::CDlgEnterPin(WindowHandle parent, PinDialogContext* context, bool pinPad)
    : CDlg(pinPad ? kDlgPinPad : kDlgEnterPin, parent),
      pinPad_(pinPad),
      context_(context),
      page_(CDlgPinPage::Current()),
      purpose_(context != nullptr ? context->purpose : 0) {
  DlgUsePinTemplates();
  helpKey_ = "EnterPin";
}

// context_ stays null here, which is what OnInitDialog, OnOK and OnTimer test to leave out the
// token work.
CDlgEnterPin::CDlgEnterPin(WindowHandle parent, uint32_t textId, char* buffer, size_t size)
    : CDlg(kDlgEnterPassword, parent), textId_(textId), buffer_(buffer), size_(size) {
  DlgUsePinTemplates();
  helpKey_ = "EnterPwd";
}

uint32_t CDlgEnterPin::PurposeText(uint32_t sign, uint32_t authenticate, uint32_t open) const {
  // Any purpose other than signing and authenticating, 0 included, gets the texts for opening.
  return purpose_ == kPinPurposeSign ? sign : purpose_ == kPinPurposeAuthenticate ? authenticate : open;
}

intptr_t CDlgEnterPin::OnInitDialog() {
  if (context_ != nullptr) {
    HelperTokenInfo info;
    // The token information comes first because both the prompt's label and the unreadable check
    // need it. Each early exit below returns before the timer is set.
    if (HelperPkcs11GetTokenInfo(context_->slot, &info) != CKR_OK) {
      Trace("Enter Pin - Failed to get label for slot %d", static_cast<int>(context_->slot));
      EndDialog(2);
      return 1;
    }
    // Asked again although DlgEnterPin has checked, as another session may have logged in
    // meanwhile; the dialog then ends as a success.
    if (HelperPkcs11IsLoggedIn(context_->slot)) {
      Trace("Enter Pin - Already logged in for slot %d", static_cast<int>(context_->slot));
      EndDialog(1);
      return 1;
    }
    if (UnreadableSoftToken(context_->slot, info)) {
      // The lookup's result is ignored; the zeroed buffer stands for an empty path if nothing is
      // written to it.
      char path[kHelperPathSize] = {};
      (void)HelperPkcs11GetSoftTokenPath(context_->slot, path, sizeof path);
      Trace("Enter Pin - Token file of slot %d cannot be read", static_cast<int>(context_->slot));
      endReason_ = EndReason::kUnreadable;
      const std::string text = DlgFormatText(DialogText::kTokenFileUnreadable, path);
      MessageBoxErrorText(reinterpret_cast<void*>(window_), text.c_str());
      EndDialog(2);
      return 1;
    }
    SetTitle(PurposeText(DialogText::kSign, DialogText::kAuthenticate, DialogText::kOpen));
    SetItemText(kCtlPinPrompt, DlgPagePrompt(page_, DlgFormatText(pinPad_ ? DialogText::kEnterPinPadPrompt
                                                                          : DialogText::kEnterPinPrompt,
                                                                  info.label))
                                   .c_str());
    // Must follow the prompt text, since the height depends on it.
    DlgFitTextHeight(*this, kCtlPinPrompt);
    SetTimer(kPinTimer, kPinTimer);
  } else {
    SetTitle(DialogText::kEnterPassword);
    SetItemText(kCtlPinPrompt, (LanguageText(DialogText::kEnterPassword) + ":").c_str());
  }
  SetItemTextId(kCtlOk, DialogText::kButtonOk);
  SetItemTextId(kCtlCancel, DialogText::kButtonCancel);
  SetItemTextId(kCtlHelp, DialogText::kButtonHelp);
  SetPasswordChar(kCtlPin, '*');
  if (textId_ != 0) SetItemTextId(kCtlExplanation, textId_);
  return 1;
}

// On a serial read/write session of its own, closed again: the token stays
// logged in for the caller's sessions. The PIN goes back to the caller only
// when it fits and the caller's buffer is still empty.
CK_RV CDlgEnterPin::LogIn(const char* pin) {
  helperpkcs11::CSession session;
  CK_RV rv = session.Open(context_->slot, true);
  if (rv != CKR_OK) return rv;
  // In PKCS #11 a null PIN tells the token to collect it through its own protected path, here the
  // reader's keypad.
  rv = HelperPkcs11Login(session.get(), CKU_USER, pinPad_ ? nullptr : pin);
  const size_t length = std::strlen(pin);
  // The strict comparison leaves room for the terminator. A longer PIN still logs in but is not
  // handed back, and a PIN the caller already holds is not overwritten. On a PIN pad nothing was
  // typed, so the copy is just a terminator and the buffer stays empty.
  if (rv == CKR_OK && length < sizeof context_->pin && AllZero(context_->pin, sizeof context_->pin)) {
    std::memcpy(context_->pin, pin, length + 1);
  }
  return rv;
}

void CDlgEnterPin::OnOK() {
  BeginWaitCursor();
  CK_RV rv = CKR_OK;
  if (context_ != nullptr) {
    CSecretText<kTypedSize> typed;
    DlgTakeSecret(*this, kCtlPin, typed.data(), typed.capacity());
    rv = LogIn(typed.c_str());
  } else if (buffer_ != nullptr && size_ > 0) {
    // The smaller of the two sizes bounds the read: a 16-byte buffer limits it to 16, a 1000-byte
    // one to 256. rv stays CKR_OK on this path, so even an empty password ends the dialog with 1.
    DlgTakeSecret(*this, kCtlPin, buffer_, std::min(size_, kTypedSize));
  }
  EndWaitCursor();
  // A user who is already logged in is what the caller wanted, so this code counts as success too.
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
    EndDialog(1);
    return;
  }
  MessageBoxResult(reinterpret_cast<void*>(window_), rv);
  if (context_ == nullptr) return;
  // A locked PIN would answer every further try the same way.
  if (rv == CKR_PIN_LOCKED) {
    endReason_ = EndReason::kLocked;
    EndDialog(2);
  } else if (context_->slot >= kFirstSoftSlot && ++failures_ >= kPinDialogTries) {
    // The failure count rises only for slots from kFirstSoftSlot up, because the slot test comes
    // first in the condition. The third failed login ends the dialog, whatever its error code,
    // except a locked PIN, which is handled above. With a typed PIN on a lower slot no branch
    // applies and the dialog stays open for another try.
    endReason_ = EndReason::kTries;
    EndDialog(2);
  } else if (pinPad_) {
    // The keypad login is started by a timer that has already been stopped, so the dialog ends
    // instead of waiting for input.
    EndDialog(2);
  }
}

void CDlgEnterPin::OnTimer(uint32_t timerId) {
  if (timerId != kPinTimer || context_ == nullptr) return;
  CK_TOKEN_INFO info{};
  if (WrapperPkcs11().GetTokenInfo(context_->slot, &info) != CKR_OK) {
    // Any error from the query counts as a removed token. The reason is noted before the cancel so
    // that TraceEnd can tell it from the user's own.
    endReason_ = EndReason::kTokenGone;
    OnCancel();
    return;
  }
  if (pinPad_) {
    // Stopped before the login, so that a tick arriving while OnOK is busy, for instance with its
    // message box open, cannot start a second one.
    KillTimer(kPinTimer);
    OnOK();
  }
}

namespace {

// Why a dialog that did not log in ended, when it was not the user's cancel.
void TraceEnd(const CDlgEnterPin& dialog, uint32_t slot) {
  const int id = static_cast<int>(slot);
  switch (dialog.EndedFor()) {
    case CDlgEnterPin::EndReason::kTokenGone:
      Trace("Enter Pin - Token removed from slot %d", id);
      break;
    case CDlgEnterPin::EndReason::kLocked:
      Trace("Enter Pin - Password locked for slot %d", id);
      break;
    case CDlgEnterPin::EndReason::kTries:
      Trace("Enter Pin - Too many wrong passwords for slot %d", id);
      break;
    // The unreadable file was already traced by OnInitDialog, and no reason means a success, the
    // user's cancel or an end that sets none.
    case CDlgEnterPin::EndReason::kUnreadable:
    case CDlgEnterPin::EndReason::kNone:
      break;
  }
}

}  // namespace

int DlgEnterPin(WindowHandle parent, PinDialogContext* context) {
  DlgTraceEnter("DlgEnterPin");
  int result = -1;
  if (context != nullptr) {
    // Slot 0 stands for "not chosen yet". The search must come before the login and PIN pad
    // checks, which both read the slot from the context.
    if (context->slot == 0 && context->certificate != nullptr) {
      HelperPkcs11FindCertificateSlot(context, context->certificate, context->certificateLength);
    }
    if (HelperPkcs11IsLoggedIn(context->slot)) {
      result = 1;
    } else {
      const bool pinPad = HelperPkcs11HasPinPad(context->slot);
      std::unique_ptr<CDlgEnterPin> dialog;
      if (DlgAdvancedForm()) {
        dialog = std::make_unique<CDlgEnterPinEx>(parent, context, pinPad);
      } else {
        dialog = std::make_unique<CDlgEnterPin>(parent, context, pinPad);
      }
      result = dialog->DoModal();
      // The dialog object outlives its window here, so its end reason can still be read.
      TraceEnd(*dialog, context->slot);
    }
  }
  DlgInvalidateParent(parent);
  return DlgTraceLeave("DlgEnterPin", result);
}

int DlgEnterPwd(WindowHandle parent, uint32_t textId, char* buffer, size_t size) {
  DlgTraceEnter("DlgEnterPwd");
  int result = -1;
  if (buffer != nullptr && size > 0) {
    buffer[0] = '\0';
    CDlgEnterPin dialog(parent, textId, buffer, size);
    result = dialog.DoModal();
    // Anything but success clears the whole buffer, so the caller finds no partial password after
    // a cancel.
    if (result != 1) HelperWipe(buffer, size);
  }
  DlgInvalidateParent(parent);
  return DlgTraceLeave("DlgEnterPwd", result);
}
