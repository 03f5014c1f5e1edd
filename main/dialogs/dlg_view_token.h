// The view-token dialog: label, serial number, manufacturer and type of the
// token in a slot, with a button that opens the administration program on
// it. For a card reader slot the card library that served the last card may
// show the token itself (its CardView export).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/pkcs11_api.h"
#include "main/ui/dlg.h"

inline constexpr uint16_t kDlgViewToken = 130;
inline constexpr uint32_t kCtlTokenNames = 315, kCtlTokenValues = 312, kCtlContent = 370;

class CDlgViewToken : public CDlg {
 public:
  CDlgViewToken(WindowHandle parent, CK_SLOT_ID slot);

  intptr_t OnCommand(uintptr_t word, intptr_t control) override;
  intptr_t OnInitDialog() override;
  // Starts the administration program on the slot.
  virtual void OnContent();

 private:
  CK_SLOT_ID slot_;
};

// The card library of [Atr] LastAtr shows a hardware slot's token: true
// when its CardView answered 0. The library must be one of the machine's
// [Card Libraries] and carry a valid signature before it is loaded.
bool CallCardView(CK_SLOT_ID slot);
// Label (without a " (serial)" part), serial number, manufacturer and
// model, each followed by a blank line but the last. A buffer too small for
// them stays empty (and the result is true); false when the token cannot
// be read.
bool GetTokenText(CK_SLOT_ID slot, char* buffer, size_t size);
bool FormatTokenText(const HelperTokenInfo& info, char* buffer, size_t size);
// Traces "DlgViewToken ..." and "DlgViewToken ... done".
void DlgViewToken(WindowHandle parent, CK_SLOT_ID slot);
