// The directory dialog: one LDAP directory entry of the certificate search
// as description, address, search base and default filter, kept as the
// four fields joined by "|".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "main/ui/dlg.h"

inline constexpr uint16_t kDlgDirectory = 248;
inline constexpr uint32_t kCtlDirectoryDescription = 376;
inline constexpr uint32_t kCtlDirectoryAddress = 378;
inline constexpr uint32_t kCtlDirectoryBase = 379;
inline constexpr uint32_t kCtlDirectoryFilter = 466;
inline constexpr uint32_t kCtlDirectoryDescriptionLabel = 456;
inline constexpr uint32_t kCtlDirectoryAddressLabel = 458;
inline constexpr uint32_t kCtlDirectoryBaseLabel = 459;
inline constexpr uint32_t kCtlDirectoryFilterLabel = 316;

class CDlgDirectory : public CDlg {
 public:
  // titleId: 1002 "Add" or 1037 "Edit".
  CDlgDirectory(WindowHandle parent, uint32_t titleId);

  intptr_t OnInitDialog() override;
  intptr_t OnCommand(uintptr_t word, intptr_t control) override;
  void OnOK() override;

  // The entry whose fields the dialog shows.
  virtual void SetRecord(const char* entry);
  // The entry, when it fits the buffer; whether the buffer is non-empty.
  virtual bool GetRecord(char* buffer, size_t size) const;

 private:
  void UpdateOk();
  void FitLabels();
  uint32_t titleId_;
  std::string record_;
};
