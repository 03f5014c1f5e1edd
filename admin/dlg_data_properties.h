// The data object properties dialog: one description and value pair of a
// data box, both required, stored without blanks at their ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "main/ui/dlg.h"

inline constexpr uint16_t kDlgDataProperties = 218;
inline constexpr uint32_t kCtlDataDescriptionLabel = 456;
inline constexpr uint32_t kCtlDataDescription = 376;
inline constexpr uint32_t kCtlDataValueLabel = 312;
inline constexpr uint32_t kCtlDataValue = 404;

// Removes leading and trailing blanks (' ' only) in place; the new length.
size_t AdminTrimSpaces(char* text);

class CDlgDataProperties : public CDlg {
 public:
  // Modal; a description already given makes it an "Edit" dialog. On OK the
  // buffers hold the trimmed texts.
  CDlgDataProperties(char* description, size_t descriptionSize, char* value, size_t valueSize,
                     WindowHandle parent);

  intptr_t OnInitDialog() override;
  intptr_t OnCommand(uintptr_t word, intptr_t control) override;
  void OnOK() override;

 private:
  void UpdateOk();
  char* description_;
  size_t descriptionSize_;
  char* value_;
  size_t valueSize_;
};
