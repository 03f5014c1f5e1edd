// The token name dialog: the name of a new soft token, with parentheses,
// quotation marks and apostrophes made blanks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "main/ui/dlg.h"

inline constexpr uint16_t kDlgTokenName = 238;
inline constexpr uint32_t kCtlTokenNameLabel = 315;
inline constexpr uint32_t kCtlTokenName = 391;

// Every '(', ')', '"' and '\'' becomes a blank, then the ends are trimmed.
std::string AdminCleanTokenName(const std::string& name);

class CDlgTokenName : public CDlg {
 public:
  explicit CDlgTokenName(WindowHandle parent);

  intptr_t OnInitDialog() override;
  intptr_t OnCommand(uintptr_t word, intptr_t control) override;
  void OnOK() override;

  // A proposed name, shown as it is.
  void SetName(const char* name);
  // The cleaned name after OK; none before.
  const char* GetName() const { return name_ ? name_->c_str() : nullptr; }

 private:
  void UpdateOk();
  std::optional<std::string> proposed_;
  std::optional<std::string> name_;
};
