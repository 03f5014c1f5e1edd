/*
 * Gives the token dialogs a common frame of traces, template setup, prompt texts and a redraw of
 * the parent. A show function typically traces its entry, runs the dialog, redraws the parent and
 * returns through the exit trace, which passes the result on. No state is kept here; the once flag
 * belongs to the caller.
 */
#include "main/dialogs/dlg_show.h"

#include <QLabel>
#include <QWidget>

#include "common/base/config.h"
#include "common/base/language.h"
#include "common/base/trace.h"
#include "main/dialogs/res/text_ids.h"
#include "main/ui/dlg.h"
#include "main/ui/dlg_window.h"
#include "main/ui/ui_thread.h"
#include "main/ui/ui_window.h"

void DlgTraceEnter(const char* name) { Trace("%s ...", name); }

int DlgTraceLeave(const char* name, int result) {
  Trace("%s ... %s", name, result == 1 ? "OK" : "CANCEL");
  return result;
}

// The widget is looked up inside the UI call, so a parent without a widget by then is skipped.
void DlgInvalidateParent(WindowHandle parent) {
  if (parent == 0 || parent == kNoWindow) return;
  UiRun(
      [parent] {
        if (QWidget* widget = UiWidget(parent)) widget->update();
        return 0;
      },
      0);
}

bool DlgAdvancedForm() {
  int32_t value = 0;
  return ConfigGetInt("Dialog", "Advanced", &value) == kConfigOk && value == 1;
}

void DlgUseTemplates(std::once_flag& once, std::span<const DlgTemplate> templates) {
  std::call_once(once, [templates] { DlgInstallTemplates(templates); });
}

std::string DlgFormatText(uint32_t textId, const char* value) {
  return TextFillIn(LanguageText(textId), "%s", {value != nullptr ? value : ""});
}

std::string DlgPagePrompt(const std::string& page, const std::string& prompt) {
  return page.empty() ? prompt : DlgFormatText(DialogText::kPinAskedByPage, page.c_str()) + "\n" + prompt;
}

void DlgFitTextHeight(CDlg& dialog, uint32_t control) {
  CDlgWindow* window = dialog.Widget();
  auto* label = window != nullptr ? qobject_cast<QLabel*>(window->Item(control)) : nullptr;
  if (label == nullptr) return;
  const int grow = label->heightForWidth(label->width()) - label->height();
  if (grow <= 0) return;
  // Taken before the label is resized. A label at 10, 20 high and needing 50, grows by 30, so
  // controls from 30 down move by 30.
  const int below = label->y() + label->height();
  for (QWidget* item : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (item != label && item->y() >= below) item->move(item->x(), item->y() + grow);
  }
  label->resize(label->width(), label->height() + grow);
  window->setFixedSize(window->width(), window->height() + grow);
}
