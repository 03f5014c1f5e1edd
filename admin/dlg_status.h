// The start-up status window: a line of text shown while the main library
// loads, which closes itself once a window of a given title exists.
#pragma once

#include <cstdint>
#include <string>

#include "main/ui/dlg.h"

inline constexpr uint16_t kDlgStatus = 240;
inline constexpr uint32_t kCtlStatusText = 317;
inline constexpr uint32_t kTimerStatusWait = 666;

class CDlgStatus : public CDlg {
 public:
  CDlgStatus(uint32_t messageId, WindowHandle parent);

  intptr_t OnInitDialog() override;
  void OnTimer(uint32_t timerId) override;

  // Made hidden, then shown; no parent.
  virtual bool CreateModeless();
  // Remembers the title (the text of the id, " - " and the product name)
  // and looks for a window of that title every 666 ms.
  virtual void WaitFor(uint32_t titleId);
  // Ends the dialog as with OK.
  virtual void Close();
  // True when a top-level window with exactly the remembered title exists.
  virtual bool CheckWindow();

  const std::string& AwaitedTitle() const { return title_; }

 private:
  uint32_t messageId_;
  std::string title_;
};
