// The question dialog: a yes-or-no question with a box that remembers the
// answer, asked before an application is ended.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "main/ui/dlg.h"

inline constexpr uint16_t kDlgQuestion = 188;
inline constexpr uint32_t kCtlQuestionRemember = 378;
inline constexpr uint32_t kCtlQuestionText = 379;

// The answers' bits: yes, no, and the box checked.
inline constexpr int kQuestionYes = 1;
inline constexpr int kQuestionNo = 2;
inline constexpr int kQuestionRemember = 4;

// Without Qt in the header: the main library includes it beside its own.
class CDlgQuestion : public CDlg {
 public:
  CDlgQuestion(WindowHandle parent, const char* question);
  ~CDlgQuestion() override;

  intptr_t OnInitDialog() override;
  // Yes: 1, or 5 with the box checked.
  void OnOK() override;
  // No, and closing the window: 2, or 6 with the box checked.
  void OnCancel() override;
  void OnPaint() override;

 private:
  struct Icon;
  void FitQuestion();
  std::string question_;
  std::unique_ptr<Icon> icon_;
};

// 1 yes, 2 no, 5 yes and 6 no with the answer to be remembered, -1 when the
// dialog could not be shown.
int DlgQuestion(WindowHandle parent, const char* question);
