/*
 * Shows one line of text until a top-level window with an awaited title turns up: WaitFor stores
 * the title and starts the timer, OnTimer asks CheckWindow at each tick, and a match leads to
 * Close.
 */
#include "admin/dlg_status.h"

#include <QApplication>
#include <QWidget>
#include <mutex>

#include "admin/res/text_ids.h"
#include "common/base/language.h"
#include "main/dialogs/dlg_show.h"
#include "main/ui/dlg_template.h"
#include "main/ui/dlg_window.h"

namespace {

constexpr DlgControl kStatusControls[] = {
    {kCtlStatusText, DlgControlKind::kStatic, 12, 14, 202, 8, kDlgNoPrefix},
};

constexpr DlgTemplate kStatusTemplates[] = {
    {kDlgStatus, 226, 36, kStatusControls},
};

std::once_flag templatesInstalled;
constexpr size_t kTitleSize = 256;

}  // namespace

CDlgStatus::CDlgStatus(uint32_t messageId, WindowHandle parent)
    : CDlg(kDlgStatus, parent), messageId_(messageId) {
  DlgUseTemplates(templatesInstalled, kStatusTemplates);
}

intptr_t CDlgStatus::OnInitDialog() {
  SetTitle(AdminText::kInformation);
  SetItemTextId(kCtlStatusText, messageId_);
  return 1;
}

bool CDlgStatus::CreateModeless() {
  // Drops the parent given to the constructor, so it has to come before Create.
  parent_ = 0;
  if (!Create()) return false;
  Show(SW_SHOW);
  return true;
}

void CDlgStatus::WaitFor(uint32_t titleId) {
  char title[kTitleSize];
  title_ = Language().GetTitle(titleId, title, sizeof title);
  SetTimer(kTimerStatusWait, 666);
}

void CDlgStatus::Close() {
  // Stopped first, so that no later tick calls Close on a dialog already ended.
  KillTimer(kTimerStatusWait);
  EndDialog(1);
  Show(SW_HIDE);
}

bool CDlgStatus::CheckWindow() {
  // An empty title would otherwise match any other top-level window that has none.
  if (title_.empty()) return false;
  const QString wanted = QString::fromStdString(title_);
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget != Widget() && widget->isWindow() && widget->windowTitle() == wanted) return true;
  }
  return false;
}

void CDlgStatus::OnTimer(uint32_t timerId) {
  if (timerId == kTimerStatusWait && CheckWindow()) Close();
}
