// What the dialog hook sees: one dialog at one moment (ready after its
// first paint, or after a timer tick), with reads and the acts of a user.
// UI thread only.
#pragma once

#include <cstdint>
#include <string>

class CDlg;
class CDlgWindow;
class QWidget;

enum class DialogEvent { kShown, kTimer };

class CDialogProbe {
 public:
  CDialogProbe(CDlg* dialog, CDlgWindow* window, DialogEvent event, uint32_t timerId)
      : dialog_(dialog), window_(window), event_(event), timerId_(timerId) {}

  CDlg* Dialog() const { return dialog_; }
  CDlgWindow* Window() const { return window_; }
  DialogEvent Event() const { return event_; }
  uint32_t TimerId() const { return timerId_; }
  uint32_t Id() const;  // the template id

  QWidget* Item(uint32_t controlId) const;
  std::string Title() const;
  // The text a control shows (a label's, a button's, a field's).
  std::string Text(uint32_t controlId) const;
  bool SetText(uint32_t controlId, const std::string& text);
  bool IsVisible(uint32_t controlId) const;
  bool IsEnabled(uint32_t controlId) const;
  bool IsChecked(uint32_t controlId) const;
  // As the user does it: a click on an enabled control, a check box clicked
  // when its state differs, a key pressed on the control that has the focus,
  // the window's close button.
  bool Click(uint32_t controlId);
  bool Check(uint32_t controlId, bool checked);
  void Key(int qtKey);
  void Close();
  // Writes the dialog (for a page, the dialog it is in) as <name>.png into
  // the test-artifacts folder.
  bool Grab(const std::string& name) const;

 private:
  CDlg* dialog_;
  CDlgWindow* window_;
  DialogEvent event_;
  uint32_t timerId_;
};
