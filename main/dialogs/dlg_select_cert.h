// The select-certificate dialog: the valid end-entity certificates of all
// present tokens (and, when asked, of the user's MY store) that pass the
// caller's issuer, subject and key-usage filters, in the order of their
// names. The list refreshes itself while the dialog is open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "main/ui/dlg.h"

struct CertItem;

inline constexpr uint16_t kDlgSelectCert = 250;
inline constexpr uint32_t kCtlCertList = 358, kCtlViewCert = 488;
// Over an empty list: why it is empty.
inline constexpr uint32_t kCtlCertNote = 317;
inline constexpr uint32_t kSelectCertTimer = 666;
inline constexpr size_t kSelectCertCollection = 1024;

class CDlgSelectCert : public CDlg {
 public:
  // keyUsage is matched with the first byte of a certificate's keyUsage
  // bits; 255 takes every certificate. Filters: patterns separated by ';'.
  CDlgSelectCert(WindowHandle parent, const char* issuers, const char* subjects, uint8_t keyUsage = 0xFF,
                 bool includeStore = false);
  ~CDlgSelectCert() override;

  intptr_t OnCommand(uintptr_t word, intptr_t control) override;
  intptr_t OnInitDialog() override;
  void OnOK() override;
  void OnTimer(uint32_t timerId) override;

  // The chosen certificate, which the caller then owns (null when none).
  CertItem* TakeChosen();

  virtual void ViewSelected();
  // Gathers the certificates and lists those not listed yet; a refresh
  // lists the whole set again when the gathering found new ones.
  virtual void FillList(bool refresh);
  virtual bool FindItem(const CertItem* certificate);
  // The entry takes its own copy of the certificate, freed with the entry.
  virtual int AddItem(const char* text, const CertItem* certificate);
  virtual void DeleteItem(int index);
  virtual int GetCount();
  virtual int GetCurSel();
  virtual void SetCurSel(int index);
  virtual const CertItem* GetItemData(int index);
  // The selected entry's certificate, else the first one's; null when the
  // list is empty.
  virtual const CertItem* GetSelectedItem();
  // Why the list is empty ("" when it is not): no certificate was found,
  // or those found are self-signed, CA or outside their validity.
  std::string EmptyListNote();

 private:
  bool InCollection(const CertItem* certificate) const;
  void ShowNote();

  uint8_t keyUsage_;
  std::string issuers_, subjects_;
  bool includeStore_;
  CertItem* chosen_ = nullptr;
  std::string note_;  // shown over the empty list
  std::array<CertItem*, kSelectCertCollection> collection_{};
};

// A new certificate item the caller frees with CertItemFree, or null when
// the user cancelled or the dialog could not be shown.
CertItem* DlgSelectCert(WindowHandle parent, const char* issuers, const char* subjects, uint8_t keyUsage,
                        bool includeStore);
