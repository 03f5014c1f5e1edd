// What the show functions of the token dialogs share: their traces, the
// parent redrawn after a dialog, the advanced form's setting, the templates
// installed once, texts with one value put in, and labels grown to their
// text.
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

// A PIN dialog's prompt below the line that names the web page asking for
// the PIN (dlg_pin_page.h), when a page does.
std::string DlgPagePrompt(const std::string& page, const std::string& prompt);

class CDlg;
// Makes the label as tall as its text needs at its width; the controls
// below it and the window's bottom edge move down as far (UI thread, while
// the dialog is made).
void DlgFitTextHeight(CDlg& dialog, uint32_t control);
