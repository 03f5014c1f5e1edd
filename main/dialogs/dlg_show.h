// What the show functions of the token dialogs share: their traces, the
// parent redrawn after a dialog, the advanced form's setting, the templates
// installed once, and texts with one value put in.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "main/ui/dlg_template.h"
#include "platform/ui.h"

// "<name> ..." on entry.
void DlgTraceEnter(const char* name);
// "<name> ... OK" for 1, "<name> ... CANCEL" otherwise; gives the result.
int DlgTraceLeave(const char* name, int result);
// Redraws the parent window (when there is one) after a dialog ended.
void DlgInvalidateParent(WindowHandle parent);
// [Dialog] Advanced is 1: the forms with the card picture.
bool DlgAdvancedForm();
// Installs a module's templates the first time one of its dialogs is made.
void DlgUseTemplates(std::once_flag& once, std::span<const DlgTemplate> templates);
// The text of the id with its first "%s" replaced by the value, which is
// taken as it stands (a label with '%' in it stays text).
std::string DlgFormatText(uint32_t textId, const char* value);
