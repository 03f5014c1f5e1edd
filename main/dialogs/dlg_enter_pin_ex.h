// The advanced form of the enter-PIN dialog ([Dialog] Advanced = 1): the
// card picture of the certificate's issuer with its holder and expiry,
// texts by purpose and the OK button named after it. Without a picture it
// is the plain dialog.
#pragma once

#include "main/dialogs/dlg_card_picture.h"
#include "main/dialogs/dlg_enter_pin.h"

class CDlgEnterPinEx : public CDlgEnterPin {
 public:
  // Dialog 252, or 253 with a PIN pad, when the picture loads.
  CDlgEnterPinEx(WindowHandle parent, PinDialogContext* context, bool pinPad);

  intptr_t OnInitDialog() override;
  void OnPaint() override;

  const CCardPicture& Picture() const { return picture_; }

 private:
  CCardPicture picture_;
};
