// Test seams, inert unless set: a hook that sees each dialog when it is
// ready (after its first paint) and after each timer tick, a hook that
// answers message boxes, and the PNG pictures of what they saw. Hooks run
// on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class QWidget;
class CDialogProbe;

class CMessageBoxProbe {
 public:
  CMessageBoxProbe(QWidget* box, const char* text, const char* title, uint32_t style)
      : box_(box), text_(text != nullptr ? text : ""), title_(title != nullptr ? title : ""), style_(style) {}
  const std::string& Text() const { return text_; }
  const std::string& Title() const { return title_; }
  uint32_t Style() const { return style_; }
  QWidget* Widget() const { return box_; }
  // Writes the box as <name>.png into the test-artifacts folder.
  bool Grab(const std::string& name) const;

 private:
  QWidget* box_;
  std::string text_, title_;
  uint32_t style_;
};

// Answers with a button id (IDOK ...), or 0 to leave the box to the user.
using MessageBoxHook = std::function<int(CMessageBoxProbe&)>;
using DialogHook = std::function<void(CDialogProbe&)>;

void UiSetMessageBoxHook(MessageBoxHook hook);
MessageBoxHook UiMessageBoxHook();
void UiSetDialogHook(DialogHook hook);
DialogHook UiDialogHook();

// The folder test pictures go to: $VRN_TEST_ARTIFACTS, else
// "test-artifacts" in the current folder.
std::string UiArtifactFolder();
// Renders the widget into <folder>/<name>.png (the folder is made when
// missing); false when it cannot be written.
bool UiSavePng(QWidget* widget, const std::string& name);
