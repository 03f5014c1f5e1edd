// The insert-card dialog: names a certificate of the user's MY store whose
// card is wanted, and ends by itself as soon as a present token holds the
// certificate's key. View opens the certificate. With [Dialog] Advanced = 1
// it shows the picture of the expected card.
#pragma once

#include <cstdint>
#include <string>

#include "common/pkcs11/pkcs11_api.h"
#include "main/dialogs/dlg_card_picture.h"
#include "main/ui/dlg.h"

struct CertItem;

inline constexpr uint16_t kDlgInsertCard = 237;
inline constexpr uint16_t kDlgInsertCardPicture = 254;
inline constexpr uint32_t kCtlInsertText = 462, kCtlInsertName = 343, kCtlInsertView = 344;
inline constexpr uint32_t kInsertFirstTimer = 50, kInsertTimer = 500;

// The file a view of the dialog writes: the private temporary folder, "~",
// the file-name prefix, "ic", the counter's last two decimal digits, ".cer".
std::string InsertCardViewFile(uint8_t counter);

class CDlgInsertCard : public CDlg {
 public:
  // reference: the certificate's SHA-1 thumbprint in 40 hexadecimal digits
  // (either case), alone or followed by a blank and more (a key-container
  // name); anything else names no certificate.
  CDlgInsertCard(WindowHandle parent, const char* reference);
  ~CDlgInsertCard() override;

  intptr_t OnCommand(uintptr_t word, intptr_t control) override;
  intptr_t OnInitDialog() override;
  void OnTimer(uint32_t timerId) override;
  // Enter does nothing: only a token with the key ends the dialog with 1.
  void OnOK() override;

  const CertItem* Certificate() const { return certificate_; }
  CK_SLOT_ID FoundSlot() const { return foundSlot_; }
  // The file of the last view (empty before one).
  const std::string& LastView() const { return lastView_; }

 protected:
  bool Der(const uint8_t** der, size_t* length) const;
  void View();

  CertItem* certificate_ = nullptr;
  CK_SLOT_ID foundSlot_ = 0;
  uint8_t views_ = 0;
  std::string lastView_;
};

class CDlgInsertCardEx : public CDlgInsertCard {
 public:
  // Dialog 254 when the picture of the certificate's issuer loads.
  CDlgInsertCardEx(WindowHandle parent, const char* reference);

  intptr_t OnInitDialog() override;
  void OnPaint() override;

  const CCardPicture& Picture() const { return picture_; }

 private:
  CCardPicture picture_;
};

// 1 when a present token holds the certificate's key, 2 when cancelled or
// the certificate is not in MY, -1 when the dialog could not be shown.
int DlgInsertCard(WindowHandle parent, const char* reference);
