#include "main/dialogs/dlg_enter_pin_ex.h"

#include <QWidget>
#include <string>

#include "main/dialogs/dlg_pin_templates.h"
#include "main/dialogs/res/text_ids.h"
#include "main/ui/dlg_geometry.h"
#include "main/ui/dlg_window.h"

namespace {

// A longer OK text widens its button to the left, up to this far from the edge.
constexpr size_t kOkTextFits = 16;
constexpr int kWideOkLeft = 10;

size_t Characters(const char* text) {
  size_t count = 0;
  for (; *text != '\0'; ++text) count += (*text & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

}  // namespace

CDlgEnterPinEx::CDlgEnterPinEx(WindowHandle parent, PinDialogContext* context, bool pinPad)
    : CDlgEnterPin(parent, context, pinPad) {
  if (context == nullptr || !picture_.Load(context->certificate, context->certificateLength)) return;
  resourceId_ = pinPad ? kDlgPinPadPicture : kDlgEnterPinPicture;
  helpKey_ = "EnterPinEx";
  // Without a holder or expiry to show, the texts are those of opening.
  if (!picture_.ReadTexts(context->certificate, context->certificateLength)) purpose_ = 0;
}

intptr_t CDlgEnterPinEx::OnInitDialog() {
  CDlgEnterPin::OnInitDialog();
  if (!picture_.Loaded() || Ended()) return 1;
  SetTitle(DialogText::kEnterPassword);
  SetItemTextId(kCtlHeading, PurposeText(DialogText::kSign, DialogText::kAuthenticate, DialogText::kOpen));
  SetItemTextId(kCtlExplanation,
                PurposeText(DialogText::kUseToSign, DialogText::kUseToAuthenticate, DialogText::kUseToOpen));
  SetItemTextId(
      kCtlOk, PurposeText(DialogText::kButtonSign, DialogText::kButtonAuthenticate, DialogText::kButtonOpen));
  char ok[256];
  GetItemText(kCtlOk, ok, sizeof ok);
  if (QWidget* button = Widget()->Item(kCtlOk); button != nullptr && Characters(ok) > kOkTextFits) {
    const QRect at = button->geometry();
    button->setGeometry(kWideOkLeft, at.top(), at.right() + 1 - kWideOkLeft, at.height());
  }
  DlgEnlargeFont(GetItem(kCtlHeading), 0);
  picture_.Place(*this, kPinPictureTop);
  return 1;
}

void CDlgEnterPinEx::OnPaint() { picture_.Paint(*this); }
