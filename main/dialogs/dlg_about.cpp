/*
 * Builds and shows the modal About box. The constructor registers the layout, OnInitDialog fills
 * in the texts and prepares the logo with its mask and position, and OnPaint only draws what is
 * ready by then. The Logo record carries that prepared state from one to the other.
 */
#include "main/dialogs/dlg_about.h"

#include <QImage>
#include <mutex>
#include <string>

#include "common/base/brand.h"
#include "common/base/language.h"
#include "common/base/resource.h"
#include "main/dialogs/dlg_show.h"
#include "main/dialogs/res/text_ids.h"
#include "main/ui/dlg_bitmap.h"
#include "main/ui/dlg_geometry.h"
#include "main/ui/dlg_template.h"
#include "main/ui/dlg_window.h"

namespace {

constexpr size_t kTextSize = 256;
constexpr uint16_t kSeparator = 0xFFFF;

// The logo has no entry, since OnPaint draws it straight onto the window. The button is centred:
// 95 + 50 / 2 = 120, half of the template's width of 240.
constexpr DlgControl kAboutControls[] = {
    {kCtlAboutProduct, DlgControlKind::kStatic, 10, 12, 130, 16, kDlgNoPrefix},
    {kCtlAboutVersion, DlgControlKind::kStatic, 10, 36, 130, 10, kDlgNoPrefix},
    {kCtlAboutCompany, DlgControlKind::kStatic, 10, 50, 130, 20, kDlgNoPrefix},
    {kSeparator, DlgControlKind::kSeparator, 7, 100, 226, 2},
    {1, DlgControlKind::kDefaultButton, 95, 110, 50, 14},
};

constexpr DlgTemplate kAboutTemplates[] = {
    {kDlgAbout, 240, 132, kAboutControls},
};

std::once_flag templatesInstalled;

std::string TextWith(uint32_t textId, const std::string& value) { return LanguageText(textId) + " " + value; }

}  // namespace

struct CDlgAbout::Logo {
  QImage bitmap, mask;
  DlgPalette palette;
  DlgRect rect{};
};

CDlgAbout::CDlgAbout() : CDlg(kDlgAbout, 0), logo_(std::make_unique<Logo>()) {
  helpKey_ = "About";
  DlgUseTemplates(templatesInstalled, kAboutTemplates);
}

// Defaulted here and not in the header, because unique_ptr can delete a Logo only where the struct
// is complete.
CDlgAbout::~CDlgAbout() = default;

intptr_t CDlgAbout::OnInitDialog() {
  DlgCenterWindow(window_);
  SetTitle(DialogText::kAbout);
  SetItemTextId(1, DialogText::kButtonOk);
  const BrandInfo brand = Brand();
  SetItemText(kCtlAboutProduct, brand.productName.c_str());
  DlgEnlargeFont(GetItem(kCtlAboutProduct), kAboutNameEnlarged);
  char version[kTextSize] = {};
  HelperGetFileVersion(nullptr, 4, false, true, true, version, sizeof version);
  SetItemText(kCtlAboutVersion, TextWith(DialogText::kVersion, version).c_str());
  SetItemText(kCtlAboutCompany, TextWith(DialogText::kCopyright, brand.companyName).c_str());

  Logo& logo = *logo_;
  // Emptied first, so LogoRect stays empty when there is no image or it does not decode.
  logo.rect = {};
  if (BrandImage image = BrandGetBitmap(false);
      image && logo.bitmap.loadFromData(image->data(), static_cast<int>(image->size()), "BMP")) {
    CreateBitmapPalette(logo.bitmap, &logo.palette, &logo.rect);
    CreateBitmapMask(&logo.bitmap, &logo.mask, kTransparentWhite);
    // The logo is anchored to the top right corner: in a widget 400 wide, a 100 x 40 logo gets
    // right = 395 and the rectangle 295, 5, 395, 45. This replaces the rectangle that
    // CreateBitmapPalette was given.
    const int right = Widget() != nullptr ? Widget()->width() - kAboutLogoMargin : 0;
    logo.rect = {right - logo.bitmap.width(), kAboutLogoMargin, right,
                 kAboutLogoMargin + logo.bitmap.height()};
  }
  return 1;
}

void CDlgAbout::OnPaint() {
  if (!logo_->bitmap.isNull())
    DrawTransparentBitmap(window_, logo_->bitmap, logo_->mask, logo_->palette, logo_->rect);
}

const DlgRect& CDlgAbout::LogoRect() const { return logo_->rect; }

// The dialog's own result goes only to the trace; callers get 0 however it was closed.
int DlgAbout() {
  DlgTraceEnter("DlgAbout");
  CDlgAbout dialog;
  DlgTraceLeave("DlgAbout", dialog.DoModal());
  return 0;
}
