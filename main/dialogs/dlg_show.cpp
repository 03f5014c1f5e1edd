#include "main/dialogs/dlg_show.h"

#include <QWidget>

#include "common/base/config.h"
#include "common/base/language.h"
#include "common/base/trace.h"
#include "main/ui/ui_thread.h"
#include "main/ui/ui_window.h"

void DlgTraceEnter(const char* name) { Trace("%s ...", name); }

int DlgTraceLeave(const char* name, int result) {
  Trace("%s ... %s", name, result == 1 ? "OK" : "CANCEL");
  return result;
}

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
