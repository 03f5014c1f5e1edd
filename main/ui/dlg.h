// The dialog base class of the suite's dialogs and the one dialog procedure
// they share. The procedure routes window messages to the dialog object of
// a window, found in the window table; the Qt window (dlg_window.h) only
// turns its events into these messages. Dialog objects are used on the UI
// thread; DoModal and Create may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui.h"

class CDlgWindow;

// The messages the dialog procedure routes.
inline constexpr uint32_t WM_SIZE = 0x0005;
inline constexpr uint32_t WM_PAINT = 0x000F;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_NOTIFY = 0x004E;
inline constexpr uint32_t WM_INITDIALOG = 0x0110;
inline constexpr uint32_t WM_COMMAND = 0x0111;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_CTLCOLORMSGBOX = 0x0132;  // ... to WM_CTLCOLORSTATIC, one per control kind
inline constexpr uint32_t WM_CTLCOLORSTATIC = 0x0138;

// Control kinds of OnCtlColor (the message minus WM_CTLCOLORMSGBOX).
enum DlgColorKind : int {
  kColorMessageBox = 0,
  kColorEdit = 1,
  kColorListBox = 2,
  kColorButton = 3,
  kColorDialog = 4,
  kColorScrollBar = 5,
  kColorStatic = 6,
};

// Notification codes in the high word of WM_COMMAND and in WM_NOTIFY records.
inline constexpr uint16_t BN_CLICKED = 0;
inline constexpr uint16_t LBN_SELCHANGE = 1;
inline constexpr uint16_t LBN_DBLCLK = 2;
inline constexpr uint16_t CBN_SELCHANGE = 1;
inline constexpr uint16_t EN_CHANGE = 0x300;
inline constexpr int32_t NM_CLICK = -2;
inline constexpr int32_t NM_DBLCLK = -3;
inline constexpr int32_t TVN_SELCHANGED = -402;

inline constexpr uintptr_t DlgMakeWord(uint16_t low, uint16_t high) {
  return static_cast<uintptr_t>(low) | static_cast<uintptr_t>(high) << 16;
}

// Show commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOW = 5;

struct DlgNotifyHeader {
  WindowHandle from;
  uint32_t id;
  int32_t code;
};

struct DlgRect {
  int left, top, right, bottom;
};

struct DlgPoint {
  int x, y;
};

// A background brush: 0 keeps the default colours, DlgSolidBrush a colour.
using DlgBrush = intptr_t;
constexpr DlgBrush DlgSolidBrush(uint8_t red, uint8_t green, uint8_t blue) {
  return 0x1000000 | red << 16 | green << 8 | blue;
}

// What OnCtlColor may set besides the brush: the text colour of the control.
struct DlgColors {
  bool textSet = false;
  uint32_t text = 0;  // 0xRRGGBB
};

class CDlg {
 public:
  // Only the low 16 bits of the resource id name the template.
  CDlg(uint32_t resourceId, WindowHandle parent);
  virtual ~CDlg();
  CDlg(const CDlg&) = delete;
  CDlg& operator=(const CDlg&) = delete;

  virtual void Attach(WindowHandle window);
  // Command 1 (OK) calls OnOK, 2 (Cancel) OnCancel, 9 (Help) OnHelp.
  virtual intptr_t OnCommand(uintptr_t word, intptr_t control);
  virtual intptr_t OnInitDialog();
  // OnCancel, then the closed flag is set.
  virtual void OnClose();
  virtual void OnOK();
  virtual void OnCancel();
  virtual void OnHelp();
  virtual void OnPaint();
  virtual void OnTimer(uint32_t timerId);
  virtual intptr_t OnNotify(uint32_t controlId, const DlgNotifyHeader* notify);
  virtual void OnSize(uint32_t type, int width, int height);
  virtual DlgBrush OnCtlColor(DlgColors* colors, WindowHandle control, int kind);
  // 1 OK, 2 cancel or what the dialog was ended with; -1 when it could not
  // be shown (no template, no display).
  virtual int DoModal();
  // A modeless dialog, made hidden (Show shows it); true when made.
  virtual bool Create();
  // The title: the text of the id, " - " and the product name; then SetIcons.
  virtual void SetTitle(uint32_t textId);
  virtual void SetIcons();
  virtual bool SetTimer(uint32_t timerId, uint32_t milliseconds);
  virtual bool KillTimer(uint32_t timerId);
  virtual void BeginWaitCursor();
  virtual void EndWaitCursor();
  virtual WindowHandle GetItem(uint32_t controlId);
  virtual bool SetItemText(uint32_t controlId, const char* text);
  virtual bool SetItemTextId(uint32_t controlId, uint32_t textId);
  // Copies at most size - 1 bytes (whole characters); the length copied.
  virtual size_t GetItemText(uint32_t controlId, char* buffer, size_t size);
  virtual void ScreenToClient(DlgRect* rect);
  // 0 shows the text again.
  virtual bool SetPasswordChar(uint32_t controlId, char character);
  virtual bool IsChecked(uint32_t controlId);
  virtual bool SetCheck(uint32_t controlId, bool checked);
  // True when the window was visible before.
  virtual bool Show(int command);
  virtual bool IsClosed() const;

  // Ends the dialog with the result; inside OnInitDialog the dialog is then
  // never shown.
  void EndDialog(int result);
  bool Ended() const { return ended_; }
  int Result() const { return result_; }
  WindowHandle Window() const { return window_; }
  WindowHandle Parent() const { return parent_; }
  uint32_t ResourceId() const { return resourceId_; }
  const char* HelpKey() const { return helpKey_; }
  // The Qt window while it exists (UI thread).
  CDlgWindow* Widget() const { return widget_; }

 protected:
  WindowHandle parent_;
  WindowHandle window_ = 0;
  const char* helpKey_ = nullptr;
  uint32_t resourceId_;
  bool savedCursor_ = false;
  bool closed_ = false;

 private:
  friend class CDlgWindow;
  bool Build();
  int RunModal();

  CDlgWindow* widget_ = nullptr;
  bool ended_ = false;
  int result_ = 0;
};

intptr_t DlgProc(WindowHandle window, uint32_t message, uintptr_t word, intptr_t lparam);

// The window table: which dialog object a window belongs to. Guarded for
// use from any thread; a window's entry goes when the window is destroyed.
void DlgMapAdd(WindowHandle window, CDlg* dialog);
CDlg* DlgMapFind(WindowHandle window);
void DlgMapRemove(WindowHandle window);
size_t DlgMapCount();

// Sends a message to a dialog window through the dialog procedure, on the
// UI thread (the caller waits); 0 for a window that is not in the table.
intptr_t DlgSendMessage(WindowHandle window, uint32_t message, uintptr_t word, intptr_t lparam);
