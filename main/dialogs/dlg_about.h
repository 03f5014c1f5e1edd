// The About dialog: the product's name, version and company with its logo.
#pragma once

#include <cstdint>
#include <memory>

#include "main/ui/dlg.h"

inline constexpr uint16_t kDlgAbout = 200;
inline constexpr uint32_t kCtlAboutVersion = 306;
inline constexpr uint32_t kCtlAboutCompany = 309;
inline constexpr uint32_t kCtlAboutProduct = 454;
// The logo's distance from the client area's top and right edges, and how
// much larger the product name's bold font is.
inline constexpr int kAboutLogoMargin = 5;
inline constexpr int kAboutNameEnlarged = 3;

// Without Qt in the header: the main library includes it beside its own.
class CDlgAbout : public CDlg {
 public:
  CDlgAbout();
  ~CDlgAbout() override;

  intptr_t OnInitDialog() override;
  void OnPaint() override;

  // Where the logo is drawn (client coordinates); empty without a logo.
  const DlgRect& LogoRect() const;

 private:
  struct Logo;
  std::unique_ptr<Logo> logo_;
};

// Shows the About dialog without a parent window; 0.
int DlgAbout();
