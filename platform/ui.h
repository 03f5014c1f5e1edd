// The user-interface backend the suite's message boxes go through. Without a
// display (tests, services, command-line use) the headless backend answers;
// the desktop backend is installed by the deliverables that have dialogs.
#pragma once

#include <cstdint>
#include <cstdio>

// Message-box styles (buttons, icon, default button) and answers, with the
// values the suite's callers pass and expect.
inline constexpr uint32_t MB_OK = 0x0;
inline constexpr uint32_t MB_OKCANCEL = 0x1;
inline constexpr uint32_t MB_ABORTRETRYIGNORE = 0x2;
inline constexpr uint32_t MB_YESNOCANCEL = 0x3;
inline constexpr uint32_t MB_YESNO = 0x4;
inline constexpr uint32_t MB_RETRYCANCEL = 0x5;
inline constexpr uint32_t MB_ICONERROR = 0x10;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONEXCLAMATION = 0x30;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr uint32_t MB_DEFBUTTON2 = 0x100;
inline constexpr uint32_t MB_DEFBUTTON3 = 0x200;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// A window of this process: 0 none, kNoWindow the "no window" marker some
// callers pass, otherwise a widget of the desktop backend.
using WindowHandle = intptr_t;
inline constexpr WindowHandle kNoWindow = -1;

namespace platform {

class CUi {
 public:
  virtual ~CUi() = default;
  // Shows a message box over the parent window (null: none) and gives the
  // button the user chose; redraws the parent afterwards.
  virtual int MessageBox(void* parent, const char* text, const char* title, uint32_t style) = 0;
};

// Nobody to ask: writes "<title>: <text>" as one line to its stream and
// answers the box's default button, as a user pressing Enter would.
class CHeadlessUi : public CUi {
 public:
  explicit CHeadlessUi(FILE* out = stderr) : out_(out) {}
  int MessageBox(void* parent, const char* text, const char* title, uint32_t style) override;

 private:
  FILE* out_;
};

// The default button of a style.
int UiDefaultButton(uint32_t style);

// The installed backend, else the headless one on stderr.
CUi& Ui();
// Installs a backend (null: back to the headless one). The caller keeps it
// alive while installed.
void UiInstall(CUi* ui);

}  // namespace platform
