#include "main/dialogs/dlg_enter_pin_ex.h"

#include <QAbstractButton>
#include <QWidget>
#include <string>

#include "main/dialogs/dlg_pin_templates.h"
#include "main/dialogs/res/text_ids.h"
#include "main/ui/dlg_geometry.h"
#include "main/ui/dlg_window.h"

namespace {

// A longer OK text widens its button to the left, up to this far from the
// edge: one of more than 16 characters, or one the button's width does not
// hold with a few pixels each side (a short word of wide letters).
constexpr size_t kOkTextFits = 16;
constexpr int kWideOkLeft = 10;
constexpr int kOkTextMargin = 8;

size_t Characters(const char* text) {
  size_t count = 0;
  for (; *text != '\0'; ++text) count += (*text & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

bool TextFits(const QAbstractButton& button) {
  QString text = button.text();
  text.remove('&');
  return button.fontMetrics().horizontalAdvance(text) + kOkTextMargin <= button.width();
}

}  // namespace

CDlgEnterPinEx::CDlgEnterPinEx(WindowHandle parent, PinDialogContext* context, bool pinPad)
    : CDlgEnterPin(parent, context, pinPad) {
  if (context == nullptr || !picture_.Load(context->certificate, context->certificateLength)) return;
  resourceId_ = pinPad ? kDlgPinPadPicture : kDlgEnterPinPicture;
  helpKey_ = "EnterPinEx";
  // Without a holder or expiry to show, the texts are those of opening,
  // and the caller learns so from its context.
  if (!picture_.ReadTexts(context->certificate, context->certificateLength)) purpose_ = context->purpose = 0;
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
  auto* button = qobject_cast<QAbstractButton*>(Widget()->Item(kCtlOk));
  if (button != nullptr && (Characters(ok) > kOkTextFits || !TextFits(*button))) {
    const QRect at = button->geometry();
    button->setGeometry(kWideOkLeft, at.top(), at.right() + 1 - kWideOkLeft, at.height());
  }
  DlgEnlargeFont(GetItem(kCtlHeading), 0);
  picture_.Place(*this, kPinPictureTop);
  return 1;
}

void CDlgEnterPinEx::OnPaint() { picture_.Paint(*this); }
