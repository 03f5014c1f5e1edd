#include "main/dialogs/dlg_question.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QStringList>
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

// The question as the label shows it: a line that wrapping at blanks cannot
// fit (a program's path) is elided in the middle, so that both its folder's
// start and the program's name stay readable.
QString Fitted(const QString& question, const QFontMetrics& metrics, int width) {
  QStringList lines = question.split('\n');
  for (QString& line : lines) {
    for (const QString& word : line.split(' ')) {
      if (metrics.horizontalAdvance(word) <= width) continue;
      line = metrics.elidedText(line, Qt::ElideMiddle, width);
      break;
    }
  }
  return lines.join('\n');
}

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
  FitQuestion();
  icon_ = std::make_unique<Icon>();
  icon_->pixmap =
      QApplication::style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(kIconSize, kIconSize);
  return 1;
}

// A longer question makes its label taller and moves the check box and the
// buttons down with the dialog's bottom edge.
void CDlgQuestion::FitQuestion() {
  auto* label = Widget() != nullptr ? qobject_cast<QLabel*>(Widget()->Item(kCtlQuestionText)) : nullptr;
  if (label == nullptr) return;
  label->setText(Fitted(label->text(), label->fontMetrics(), label->contentsRect().width()));
  DlgFitTextHeight(*this, kCtlQuestionText);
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
