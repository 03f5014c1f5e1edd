// Pictures in dialogs: BMP files with their palettes, masks of a
// transparent colour, and a card-picture dialog whose PNG shows the dialog
// background at the picture's magenta pixels and the two texts at the
// points [CardBitmap] gives.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdio>
#include <string>
#include <vector>

#include "main/ui/card_bitmap.h"
#include "main/ui/dlg.h"
#include "main/ui/dlg_bitmap.h"
#include "main/ui/dlg_probe.h"
#include "main/ui/dlg_window.h"
#include "main/ui/ui_thread.h"
#include "tests/main/ui/sample_dialogs.h"
#include "tests/main/ui/ui_test_support.h"
#include "tests/support/support.h"

namespace {

// Colours are written 0xRRGGBB. CardBmp draws the card from these values and the tests look for
// the same ones in the grabbed dialog, so a change of size or colour moves both; the fixed hole in
// Transparent must still fit inside.
constexpr uint32_t kCard = 0xFFF0B0;  // a light card, so that black text shows on it
constexpr uint32_t kMagenta = 0xFF00FF;
constexpr int kWidth = 160, kHeight = 100;

// A BMP file written byte by byte (bottom-up rows padded to four bytes):
// 24 bits a pixel, or 8 with the given colour table.
std::string Bmp(int width, int height, int bits, const std::vector<uint32_t>& table,
                const std::function<uint32_t(int, int)>& pixel) {
  // Writes the lowest byte first, as BMP files store numbers: 0x0102 in two bytes becomes 02 01.
  auto le = [](std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  };
  // Rounds a row up to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes, 15 + 3 is 18,
  // and clearing the two low bits gives 16.
  int rowBytes = ((width * bits / 8) + 3) & ~3;
  uint32_t tableBytes = bits == 8 ? static_cast<uint32_t>(table.size()) * 4 : 0;
  // Where the pixels start: after the two headers of 14 and 40 bytes and the table at four bytes a
  // colour. With four colours that is 14 + 40 + 16 = 70.
  uint32_t offset = 14 + 40 + tableBytes;
  std::string out = "BM";
  le(out, offset + rowBytes * height, 4);
  le(out, 0, 4);
  le(out, offset, 4);
  // The height is written as a positive number, which tells a reader that the bottom row comes
  // first.
  for (uint32_t v : {40u, static_cast<uint32_t>(width), static_cast<uint32_t>(height)}) le(out, v, 4);
  le(out, 1, 2);
  le(out, bits, 2);
  // The colour count is needed for a table shorter than 256: at 8 bits a count of 0 means a full
  // table, and pixel bytes would be read as colours.
  for (uint32_t v : {0u, static_cast<uint32_t>(rowBytes * height), 2835u, 2835u,
                     bits == 8 ? static_cast<uint32_t>(table.size()) : 0u, 0u}) {
    le(out, v, 4);
  }
  for (uint32_t rgb : table) le(out, rgb, 4);  // blue, green, red, 0 in the file's order
  for (int y = height - 1; y >= 0; --y) {
    std::string row;
    // At 24 bits this writes blue, green, red; at 8 bits the value is an index into the table.
    for (int x = 0; x < width; ++x) le(row, pixel(x, y), bits / 8);
    row.resize(rowBytes, '\0');
    out += row;
  }
  return out;
}

// The card: magenta corners of 12 pixels and a magenta hole, the rest card colour.
bool Transparent(int x, int y) {
  // With a width of 160 and a height of 100 the corners are x 0 to 11 and 148 to 159, combined
  // with y 0 to 11 and 88 to 99.
  bool corner = (x < 12 || x >= kWidth - 12) && (y < 12 || y >= kHeight - 12);
  // The texts must stay clear of the hole and the corners, since the test wants bare background at
  // every pixel this function reports.
  bool hole = x >= 120 && x < 140 && y >= 20 && y < 40;
  return corner || hole;
}

std::string CardBmp() {
  return Bmp(kWidth, kHeight, 24, {}, [](int x, int y) { return Transparent(x, y) ? kMagenta : kCard; });
}

// qRgb sets full alpha, which makes the result comparable with QImage::pixel; 0xFFF0B0 becomes
// 255, 240, 176.
QRgb Rgb(uint32_t rgb) { return qRgb((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

constexpr uint32_t kPictureDialog = 902;
constexpr uint32_t kPictureArea = 1200;
// Each row gives id, kind, position and size. Button 1 is the one the test clicks, and its id is
// what DoModal then returns.
constexpr DlgControl kPictureControls[] = {
    {kPictureArea, DlgControlKind::kPicture, 7, 7, 110, 70},
    {1, DlgControlKind::kDefaultButton, 126, 7, 50, 14},
    {2, DlgControlKind::kButton, 126, 24, 50, 14},
};
constexpr DlgTemplate kPictureTemplates[] = {{kPictureDialog, 184, 90, kPictureControls}};

// A dialog with a card picture: the picture at the picture area's corner,
// the expiry at the first text point and the holder at the second.
class CCardPictureDlg : public CDlg {
 public:
  // Loads everything before the dialog opens. A failure is only kept in loaded, which the test
  // checks before DoModal. LoadCardBitmap takes the second text point ahead of the first.
  explicit CCardPictureDlg(const std::vector<uint8_t>& certificate) : CDlg(kPictureDialog, 0) {
    loaded =
        LoadCardBitmap(certificate.data(), certificate.size(), &second, &first, &bitmap, &palette, &rect);
    // This also changes the bitmap, turning its magenta pixels black, so it must come after the
    // load and before any paint.
    if (loaded) CreateBitmapMask(&bitmap, &mask, kTransparentMagenta);
  }
  intptr_t OnInitDialog() override {
    SetItemText(1, "OK");
    SetItemText(2, "Cancel");
    return 1;
  }
  void OnPaint() override {
    if (!loaded) return;
    // The position is asked from the laid-out control, because the numbers in the template need
    // not be pixels. The test reads origin later to find the picture in the grabbed image.
    QPoint at = Widget()->Item(kPictureArea)->pos();
    origin = {at.x(), at.y()};
    // Moves the picture's own rectangle to the area's corner: 0, 0, 160, 100 with the area at 10,
    // 12 becomes 10, 12, 170, 112.
    DlgRect placed{rect.left + at.x(), rect.top + at.y(), rect.right + at.x(), rect.bottom + at.y()};
    drawn = DrawTransparentBitmap(Window(), bitmap, mask, palette, placed);
    // The texts are drawn after the picture, which would otherwise cover them.
    DlgDrawText(Window(), origin.x + first.x, origin.y + first.y, "2031-12-31");
    DlgDrawText(Window(), origin.x + second.x, origin.y + second.y, "Holder");
  }
  bool loaded = false;
  int drawn = 0;
  DlgPoint first{}, second{}, origin{};
  QImage bitmap, mask;
  DlgPalette palette;
  DlgRect rect{};
};

// Whether the block right and below the point holds text (dark pixels), and
// the two rows just above it none (a text cell starts above its glyphs).
bool TextStartsAt(const QImage& shot, DlgPoint at) {
  // The card colour has a gray value of 235, far above 80, so only the black text counts as dark.
  auto dark = [&](int x, int y) { return qGray(shot.pixel(x, y)) < 80; };
  bool inside = false, above = false;
  for (int y = at.y; y < at.y + 12; ++y) {
    for (int x = at.x; x < at.x + 40; ++x) inside |= dark(x, y);
  }
  // Stops at row 0, so that a point near the top edge does not read outside the image.
  for (int y = std::max(0, at.y - 2); y < at.y; ++y) {
    for (int x = at.x; x < at.x + 40; ++x) above |= dark(x, y);
  }
  return inside && !above;
}

class PictureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(uitest::StartDesktop(tree_));
    // The fixture is built anew for each test, but the static flag lives as long as the process,
    // so the templates are installed once.
    static bool installed = false;
    if (!installed) DlgInstallTemplates(kPictureTemplates);
    installed = true;
    ASSERT_TRUE(UiAvailable());
    testsupport::WriteFile(card_, CardBmp());
  }
  void TearDown() override { uitest::StopDesktop(); }
  std::vector<uint8_t> Certificate(const std::string& name) {
    std::string der = testsupport::ReadFile(VRN_SOURCE_DIR "/tests/fixtures/der/" + name);
    return std::vector<uint8_t>(der.begin(), der.end());
  }
  testsupport::TempTree tree_;
  // Must stay below tree_: members are initialised in the order of declaration, and this path is
  // made from the tree.
  std::string card_ = tree_.Path("pictures/card.bmp");
};

TEST_F(PictureTest, TheCardPictureShowsTheBackgroundAtItsMagentaPixelsAndTheTextsAtTheirPoints) {
  // A point is packed as x * 65536 + y, so 15, 25 is written 983065. Without a second point the
  // text goes 15 pixels below the first, here to 15, 40; without either they are 40 and 25 pixels
  // above the bottom edge.
  const struct {
    const char* name;
    std::string value;
    DlgPoint first, second;
  } cases[] = {
      {"first-position-only", card_ + "," + std::to_string(15 * 65536 + 25), {15, 25}, {15, 40}},
      {"file-only", card_, {15, kHeight - 40}, {15, kHeight - 25}},
      {"both-positions",
       card_ + "," + std::to_string(20 * 65536 + 30) + ":" + std::to_string(80 * 65536 + 60),
       {20, 30},
       {80, 60}},
  };
  for (const auto& c : cases) {
    // Has to be written before the dialog is constructed, since the constructor loads the picture
    // that this setting names.
    testsupport::WriteConfigFile(false, "[CardBitmap]\nLeaf=" + c.value + "\n");
    std::string png = std::string("card-picture-") + c.name;
    UiSetDialogHook([&](CDialogProbe& probe) {
      // The hook is called for other dialog events too. Grabbing comes before the click because
      // the click ends the dialog.
      if (probe.Event() != DialogEvent::kShown) return;
      probe.Grab(png);
      probe.Click(1);
    });
    CCardPictureDlg dialog(Certificate("cert_generalized.der"));
    ASSERT_TRUE(dialog.loaded) << c.name;
    EXPECT_EQ(dialog.DoModal(), 1);
    EXPECT_EQ(dialog.drawn, 1);
    EXPECT_EQ(dialog.first.x, c.first.x) << c.name;
    EXPECT_EQ(dialog.first.y, c.first.y) << c.name;
    EXPECT_EQ(dialog.second.x, c.second.x) << c.name;
    EXPECT_EQ(dialog.second.y, c.second.y) << c.name;

    QImage shot(QString::fromStdString(uitest::ArtifactPath(png)));
    ASSERT_FALSE(shot.isNull()) << c.name;
    // This point lies above and left of the picture area, so it shows the plain dialog background.
    const QRgb background = shot.pixel(2, 2);
    // If the background had the card's colour, the comparison below could not tell a transparent
    // pixel from a painted one.
    EXPECT_NE(background, Rgb(kCard));
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        QRgb seen = shot.pixel(dialog.origin.x + x, dialog.origin.y + y);
        // Counting gives one message for a failed case instead of one for each of the 976 magenta
        // pixels.
        if (Transparent(x, y) && seen != background) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << c.name << ": magenta pixels that do not show the background";
    // The card colour where neither text nor magenta is.
    EXPECT_EQ(shot.pixel(dialog.origin.x + kWidth - 20, dialog.origin.y + kHeight - 8), Rgb(kCard)) << c.name;
    // The image shows the whole dialog, so the points, which are relative to the picture, are
    // moved by its origin.
    EXPECT_TRUE(TextStartsAt(shot, {dialog.origin.x + c.first.x, dialog.origin.y + c.first.y})) << c.name;
    EXPECT_TRUE(TextStartsAt(shot, {dialog.origin.x + c.second.x, dialog.origin.y + c.second.y})) << c.name;
  }
}

TEST_F(PictureTest, PalettesComeFromTheFilesOwnColoursUpToEightBitsAndAreHalftoneAbove) {
  std::vector<uint32_t> table = {0x000000, 0xFF00FF, 0x102030, 0xFFFFFF};
  testsupport::WriteFile(tree_.Path("pictures/eight.bmp"),
                         Bmp(16, 8, 8, table, [](int x, int) { return static_cast<uint32_t>(x % 4); }));
  QImage bitmap;
  DlgPalette palette;
  // Odd start values, so that a rectangle the loader left untouched would be noticed.
  DlgRect rect{9, 9, 9, 9};
  ASSERT_TRUE(LoadBitmapFile(tree_.Path("pictures/eight.bmp").c_str(), &bitmap, &palette, &rect));
  EXPECT_FALSE(palette.halftone);
  EXPECT_EQ(palette.version, 0x300);
  // The palette is filled up to 256 entries although the file has four; entry 4, the first one
  // past the table, is 0.
  ASSERT_EQ(palette.entries.size(), 256u);
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(palette.entries[i], table[i]) << i;
  EXPECT_EQ(palette.entries[4], 0u);
  EXPECT_EQ(rect.right, 16);
  EXPECT_EQ(rect.bottom, 8);

  // The same palette object is used again, so the loader must also empty the 256 entries left from
  // the first file.
  ASSERT_TRUE(LoadBitmapFile(card_.c_str(), &bitmap, &palette, &rect));
  EXPECT_TRUE(palette.halftone);
  EXPECT_TRUE(palette.entries.empty());
  EXPECT_EQ(rect.left, 0);
  EXPECT_EQ(rect.right, kWidth);
  EXPECT_EQ(rect.bottom, kHeight);

  // A relative name is a file of the install folder.
  testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + tree_.Path("pictures") + "\n");
  EXPECT_TRUE(LoadBitmapFile("card.bmp", &bitmap, &palette, &rect));
  for (const char* bad : {"", "missing.bmp", "/nonexistent/card.bmp"}) {
    EXPECT_FALSE(LoadBitmapFile(bad, &bitmap, &palette, &rect)) << bad;
  }
  // Starts with the letters of a real BMP file, so the loader has to refuse it for what follows
  // them.
  testsupport::WriteFile(tree_.Path("pictures/not.bmp"), "BM this is not a picture");
  EXPECT_FALSE(LoadBitmapFile(tree_.Path("pictures/not.bmp").c_str(), &bitmap, &palette, &rect));
  EXPECT_FALSE(LoadBitmapFile(nullptr, &bitmap, &palette, &rect));
}

TEST_F(PictureTest, AMaskIsWhiteAtTheTransparentColourWhichTurnsBlackInThePicture) {
  for (uint32_t transparent : {kTransparentMagenta, kTransparentWhite}) {
    // The left four columns have the transparent colour and the right four another, so each row
    // tests both outcomes.
    testsupport::WriteFile(tree_.Path("pictures/two.bmp"),
                           Bmp(8, 4, 24, {}, [&](int x, int) { return x < 4 ? transparent : 0x336699u; }));
    QImage bitmap, mask;
    // Palette and rectangle are optional; null means the caller does not want them.
    ASSERT_TRUE(LoadBitmapFile(tree_.Path("pictures/two.bmp").c_str(), &bitmap, nullptr, nullptr));
    ASSERT_TRUE(CreateBitmapMask(&bitmap, &mask, transparent));
    ASSERT_EQ(mask.size(), bitmap.size());
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 8; ++x) {
        // The mask is an indexed image: 1 marks a transparent pixel and 0 one to be drawn.
        EXPECT_EQ(mask.pixelIndex(x, y), x < 4 ? 1 : 0) << x << "," << y;
        EXPECT_EQ(bitmap.pixel(x, y), x < 4 ? qRgb(0, 0, 0) : Rgb(0x336699)) << x << "," << y;
      }
    }
  }
  // A default QImage is null, so there is nothing to make a mask from and the call reports
  // failure.
  QImage none, mask;
  EXPECT_FALSE(CreateBitmapMask(&none, &mask, kMagenta));
  // Outside a paint, and without a picture, nothing is drawn.
  EXPECT_EQ(DrawTransparentBitmap(0, none, mask, DlgPalette{}, DlgRect{0, 0, 1, 1}), 0);
  EXPECT_FALSE(DlgDrawText(0, 1, 1, "text"));
}

}  // namespace
