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
#include "platform/resources.h"
#include "tests/main/dialogs/misc_fixture.h"
#include "tests/support/support.h"

namespace {

using misctest::OnShown;
using misctest::Text;

// The product's logo as the build drew it (tools/make_logo.py), which the
// test program carries as vrn.so does.
const std::string kLogo = VRN_LOGO;

// The pixels of the logo that the window does not show as the file has
// them: its white is the dialog's background, all else the file's colour.
int LogoMismatches(const QImage& window, const DlgRect& at, QRgb background) {
  QImage logo(QString::fromStdString(kLogo));
  if (logo.isNull() || at.right - at.left != logo.width() || at.bottom - at.top != logo.height()) return -1;
  int wrong = 0;
  for (int y = 0; y < logo.height(); ++y) {
    for (int x = 0; x < logo.width(); ++x) {
      const QRgb own = logo.pixel(x, y) | 0xFF000000;
      const QRgb expected = own == qRgb(255, 255, 255) ? background : own;
      if (window.pixel(at.left + x, at.top + y) != expected) ++wrong;
    }
  }
  return wrong;
}

class AboutTest : public misctest::MiscDialogTest {};

TEST_F(AboutTest, ShowsNameVersionCompanyAndTheLogoInTheTopRightCorner) {
  std::string title, ok, product, version, company;
  int nameSize = 0, dialogSize = 0;
  bool bold = false;
  DlgRect logo{};
  int width = 0;
  int mismatches = -2, coloured = 0;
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
    mismatches = LogoMismatches(image, logo, image.pixel(logo.left - 3, logo.top + 1));
    for (int y = logo.top; y < logo.bottom; ++y)
      for (int x = logo.left; x < logo.right; ++x)
        coloured += qBlue(image.pixel(x, y)) > 2 * qRed(image.pixel(x, y));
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
  EXPECT_LT(textRight, logo.left);
  // Drawn as the file has it, its white the dialog's; and there is a picture.
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(coloured, (logo.right - logo.left) * (logo.bottom - logo.top) / 4);
  std::string trace = TakeTrace();
  EXPECT_NE(trace.find(" DlgAbout ...\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" DlgAbout ... OK\n"), std::string::npos) << trace;
}

// The product carries its logo: the main library for itself, the host
// program as the brand's module that the library reads first.
TEST(AboutLogo, TheMainLibraryAndTheHostProgramCarryIt) {
  const std::string logo = testsupport::ReadFile(kLogo);
  ASSERT_GT(logo.size(), 54u);
  for (const char* file : {"/main/vrn.so", "/main/vrn"}) {
    platform::CResourceArchive archive;
    ASSERT_TRUE(platform::ResourceArchiveRead(std::string(VRN_BINARY_DIR) + file, archive)) << file;
    const std::vector<uint8_t>* bitmap =
        archive.Find(platform::kResourceBitmap, 133, platform::kLanguageNeutral);
    ASSERT_NE(bitmap, nullptr) << file;
    EXPECT_EQ(std::string(bitmap->begin(), bitmap->end()), logo) << file;
  }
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
