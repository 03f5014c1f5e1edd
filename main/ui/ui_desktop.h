// The desktop backend of the suite's message boxes: a QMessageBox on the UI
// thread with the answer ids the callers expect, 0 when there is no display
// (the box's title and text then go to standard error as one line).
#pragma once

#include "platform/ui.h"

class CUiDesktop : public platform::CUi {
 public:
  int MessageBox(void* parent, const char* text, const char* title, uint32_t style) override;
};

// Installs the desktop backend for the whole process (the main library
// calls it when it loads; test hosts call it themselves).
void UiInstallDesktopBackend();

// "<program>: " and the text that no display is there, as one line on
// standard error: for programs whose windows cannot be shown.
void UiReportNoDisplay();
