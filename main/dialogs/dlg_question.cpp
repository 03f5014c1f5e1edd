#include "main/dialogs/dlg_question.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <mutex>

#include "common/base/trace.h"
#include "main/dialogs/dlg_show.h"
#include "main/dialogs/res/text_ids.h"
#include "main/ui/dlg_template.h"
#include "main/ui/dlg_window.h"

namespace {

constexpr int kIconSize = 32;
constexpr int kIconAt = 15;  // pixels from the client area's top-left corner

constexpr DlgControl kQuestionControls[] = {
    {kCtlQuestionText, DlgControlKind::kStatic, 40, 10, 203, 40, kDlgNoPrefix},
    {kCtlQuestionRemember, DlgControlKind::kCheckBox, 40, 56, 203, 10},
    {1, DlgControlKind::kDefaultButton, 68, 78, 50, 14},
    {2, DlgControlKind::kButton, 132, 78, 50, 14},
};

constexpr DlgTemplate kQuestionTemplates[] = {
    {kDlgQuestion, 250, 100, kQuestionControls},
};

std::once_flag templatesInstalled;

}  // namespace

struct CDlgQuestion::Icon {
  QPixmap pixmap;
};

// The icon is made with the window, on the UI thread: a QPixmap before Qt's
// application exists ends the process, and without a display there is none.
CDlgQuestion::CDlgQuestion(WindowHandle parent, const char* question)
    : CDlg(kDlgQuestion, parent), question_(question != nullptr ? question : "") {
  helpKey_ = "Question";
  DlgUseTemplates(templatesInstalled, kQuestionTemplates);
}

CDlgQuestion::~CDlgQuestion() = default;

intptr_t CDlgQuestion::OnInitDialog() {
  SetTitle(DialogText::kQuestion);
  SetItemTextId(1, DialogText::kButtonYes);
  SetItemTextId(2, DialogText::kButtonNo);
  SetItemTextId(kCtlQuestionRemember, DialogText::kRememberAnswer);
  SetItemText(kCtlQuestionText, question_.c_str());
  icon_ = std::make_unique<Icon>();
  icon_->pixmap =
      QApplication::style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(kIconSize, kIconSize);
  return 1;
}

void CDlgQuestion::OnOK() {
  EndDialog(kQuestionYes | (IsChecked(kCtlQuestionRemember) ? kQuestionRemember : 0));
}

void CDlgQuestion::OnCancel() {
  EndDialog(kQuestionNo | (IsChecked(kCtlQuestionRemember) ? kQuestionRemember : 0));
}

void CDlgQuestion::OnPaint() {
  QPainter* painter = Widget() != nullptr ? Widget()->Painter() : nullptr;
  if (painter != nullptr && icon_ && !icon_->pixmap.isNull())
    painter->drawPixmap(kIconAt, kIconAt, icon_->pixmap);
}

int DlgQuestion(WindowHandle parent, const char* question) {
  Trace("DlgQuestion ...");
  CDlgQuestion dialog(parent, question);
  int result = dialog.DoModal();
  DlgInvalidateParent(parent);
  Trace("DlgQuestion ... %s", result > 0 && (result & kQuestionYes) != 0 ? "YES" : "NO");
  return result;
}
