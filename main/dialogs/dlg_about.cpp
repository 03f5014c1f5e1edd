#include "main/dialogs/dlg_about.h"

#include <mutex>
#include <string>

#include "common/base/brand.h"
#include "common/base/language.h"
#include "common/base/resource.h"
#include "main/dialogs/dlg_show.h"
#include "main/ui/dlg_geometry.h"
#include "main/ui/dlg_template.h"
#include "main/ui/dlg_window.h"

namespace {

constexpr size_t kTextSize = 256;
constexpr uint16_t kSeparator = 0xFFFF;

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

std::string TextWith(uint32_t textId, const std::string& value) {
  char text[kTextSize];
  return std::string(Language().GetString(textId, text, sizeof text)) + " " + value;
}

}  // namespace

CDlgAbout::CDlgAbout() : CDlg(kDlgAbout, 0) {
  helpKey_ = "About";
  DlgUseTemplates(templatesInstalled, kAboutTemplates);
}

CDlgAbout::~CDlgAbout() = default;

intptr_t CDlgAbout::OnInitDialog() {
  DlgCenterWindow(window_);
  SetTitle(1000);
  SetItemTextId(1, 1100);
  const BrandInfo brand = Brand();
  SetItemText(kCtlAboutProduct, brand.productName.c_str());
  DlgEnlargeFont(GetItem(kCtlAboutProduct), kAboutNameEnlarged);
  char version[kTextSize] = {};
  HelperGetFileVersion(nullptr, 4, false, true, true, version, sizeof version);
  SetItemText(kCtlAboutVersion, TextWith(1500, version).c_str());
  SetItemText(kCtlAboutCompany, TextWith(1501, brand.companyName).c_str());

  rect_ = {};
  if (BrandImage image = BrandGetBitmap(false);
      image && logo_.loadFromData(image->data(), static_cast<int>(image->size()), "BMP")) {
    CreateBitmapPalette(logo_, &palette_, &rect_);
    CreateBitmapMask(&logo_, &mask_, kTransparentWhite);
    const int right = Widget() != nullptr ? Widget()->width() - kAboutLogoMargin : 0;
    rect_ = {right - logo_.width(), kAboutLogoMargin, right, kAboutLogoMargin + logo_.height()};
  }
  return 1;
}

void CDlgAbout::OnPaint() {
  if (!logo_.isNull()) DrawTransparentBitmap(window_, logo_, mask_, palette_, rect_);
}

int DlgAbout() {
  DlgTraceEnter("DlgAbout");
  CDlgAbout dialog;
  DlgTraceLeave("DlgAbout", dialog.DoModal());
  return 0;
}
