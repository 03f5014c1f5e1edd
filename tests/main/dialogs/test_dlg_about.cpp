// The About dialog on a real window: the product name in a bold font three
// pixels larger, the version with its special build, the company line, the
// logo five pixels from the top right corner with its white left to the
// dialog's background, every text from the string table or the brand.
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QImage>
#include <string>

#include "common/base/brand.h"
#include "main/dialogs/dlg_about.h"
#include "main/dialogs/res/text_ids.h"
#include "tests/main/dialogs/misc_fixture.h"

namespace {

using misctest::OnShown;
using misctest::Text;

// The test program's logo (res/bitmap/133.bmp): 96 x 64, white around a
// blue card with a gold chip at (16..35, 22..37).
constexpr int kLogoWidth = 96, kLogoHeight = 64;
constexpr QRgb kChip = qRgb(230, 180, 60);
constexpr QRgb kCard = qRgb(25, 55, 130);

class AboutTest : public misctest::MiscDialogTest {};

TEST_F(AboutTest, ShowsNameVersionCompanyAndTheLogoInTheTopRightCorner) {
  std::string title, ok, product, version, company;
  int nameSize = 0, dialogSize = 0;
  bool bold = false;
  DlgRect logo{};
  int width = 0;
  QRgb chip = 0, card = 0, corner = 0, background = 0;
  int textRight = 0;
  OnShown([&](CDialogProbe& probe) {
    title = probe.Title();
    ok = probe.Text(1);
    product = probe.Text(kCtlAboutProduct);
    version = probe.Text(kCtlAboutVersion);
    company = probe.Text(kCtlAboutCompany);
    QFont name = probe.Item(kCtlAboutProduct)->font();
    nameSize = QFontInfo(name).pixelSize();
    bold = name.bold();
    dialogSize = QFontInfo(probe.Window()->font()).pixelSize();
    logo = static_cast<CDlgAbout*>(probe.Dialog())->LogoRect();
    width = probe.Window()->width();
    for (uint32_t id : {kCtlAboutProduct, kCtlAboutVersion, kCtlAboutCompany}) {
      textRight = std::max(textRight, probe.Item(id)->geometry().right());
    }
    QImage image = probe.Window()->grab().toImage();
    chip = image.pixel(logo.left + 25, logo.top + 30);
    card = image.pixel(logo.left + 60, logo.top + 30);
    corner = image.pixel(logo.left + 1, logo.top + 1);
    background = image.pixel(logo.left - 3, logo.top + 1);
    probe.Grab("about");
    probe.Click(1);
  });
  TakeTrace();
  EXPECT_EQ(DlgAbout(), 0);
  const BrandInfo brand = Brand();
  EXPECT_EQ(title, Text(DialogText::kAbout) + " - " + brand.productName);
  EXPECT_EQ(Text(DialogText::kAbout), "About");
  EXPECT_EQ(ok, "&OK");
  EXPECT_EQ(product, brand.productName);
  EXPECT_TRUE(bold);
  EXPECT_EQ(nameSize, dialogSize + kAboutNameEnlarged);
  EXPECT_EQ(version, "Version 2.3.1.4 (test build)");
  EXPECT_EQ(company, "Copyright © " + brand.companyName);
  // The logo: 5 pixels below the top, ending 5 pixels left of the right edge.
  EXPECT_EQ(logo.right, width - kAboutLogoMargin);
  EXPECT_EQ(logo.top, kAboutLogoMargin);
  EXPECT_EQ(logo.right - logo.left, kLogoWidth);
  EXPECT_EQ(logo.bottom - logo.top, kLogoHeight);
  EXPECT_LT(textRight, logo.left);
  EXPECT_EQ(chip, kChip);
  EXPECT_EQ(card, kCard);
  EXPECT_EQ(corner, background);
  std::string trace = TakeTrace();
  EXPECT_NE(trace.find(" DlgAbout ...\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" DlgAbout ... OK\n"), std::string::npos) << trace;
}

TEST_F(AboutTest, EscapeAndClosingEndItAsCancelledAndStillAnswerZero) {
  for (auto act : {+[](CDialogProbe& p) { p.Key(Qt::Key_Escape); }, +[](CDialogProbe& p) { p.Close(); }}) {
    int shown = 0;
    OnShown([&](CDialogProbe& probe) {
      ++shown;
      act(probe);
    });
    TakeTrace();
    EXPECT_EQ(DlgAbout(), 0);
    EXPECT_EQ(shown, 1);
    EXPECT_NE(TakeTrace().find(" DlgAbout ... CANCEL\n"), std::string::npos);
  }
}

TEST_F(AboutTest, EachLanguagesTextsFitTheirControls) {
  misctest::ExpectTextsFitInEachLanguage(
      "about", [] { EXPECT_EQ(DlgAbout(), 0); }, [](CDialogProbe& probe) { probe.Click(1); });
}

}  // namespace
