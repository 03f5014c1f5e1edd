/*
 * Loads BMP pictures and paints pictures and text into dialogs. LoadBitmapFile reads a file and
 * describes it through CreateBitmapPalette; CreateBitmapMask marks the pixels of one colour, and
 * DrawTransparentBitmap leaves the marked ones out. Both drawing functions borrow the painter of
 * the CDlgWindow behind the handle and draw nothing when it has none.
 */
#include "main/ui/dlg_bitmap.h"

#include <QImageReader>
#include <QPainter>
#include <string>

#include "common/base/os.h"
#include "main/ui/dlg_window.h"
#include "main/ui/ui_window.h"

namespace {

constexpr int kPaletteSize = 256;
// Card pictures and logos are small; a larger file is refused before it is
// decoded.
constexpr int kMaxSide = 4096;

// Drops the alpha byte, which would spoil comparisons with 0xRRGGBB values: 0xFFFF00FF becomes
// 0xFF00FF.
uint32_t RgbOf(QRgb pixel) { return static_cast<uint32_t>(pixel) & 0xFFFFFF; }

}  // namespace

void CreateBitmapPalette(const QImage& bitmap, DlgPalette* palette, DlgRect* rect) {
  if (palette != nullptr) *palette = DlgPalette{};
  if (rect != nullptr) *rect = {0, 0, bitmap.width(), bitmap.height()};
  if (palette == nullptr || bitmap.isNull()) return;
  if (bitmap.depth() > 8) {
    palette->halftone = true;
    return;
  }
  // The list has 256 entries whatever the picture uses; with 16 colours, entries 16 to 255 stay 0.
  palette->entries.assign(kPaletteSize, 0);
  const QList<QRgb> table = bitmap.colorTable();
  for (int i = 0; i < kPaletteSize && i < table.size(); ++i) palette->entries[i] = RgbOf(table[i]);
}

bool CreateBitmapMask(QImage* bitmap, QImage* mask, uint32_t transparent) {
  if (bitmap == nullptr || mask == nullptr || bitmap->isNull()) return false;
  // The loop below reads each pixel as 32 bits, so other formats are converted first, in the
  // caller's own picture.
  if (bitmap->format() != QImage::Format_RGB32) *bitmap = bitmap->convertToFormat(QImage::Format_RGB32);
  *mask = QImage(bitmap->size(), QImage::Format_Mono);
  mask->setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
  for (int y = 0; y < bitmap->height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(bitmap->scanLine(y));
    for (int x = 0; x < bitmap->width(); ++x) {
      bool clear = RgbOf(line[x]) == transparent;
      mask->setPixel(x, y, clear ? 1 : 0);
      // The colour is gone from the picture afterwards, so a second mask for it would come out all
      // black, unless the colour is black itself.
      if (clear) line[x] = qRgb(0, 0, 0);
    }
  }
  return true;
}

int DrawTransparentBitmap(WindowHandle window, const QImage& bitmap, const QImage& mask, const DlgPalette&,
                          const DlgRect& rect) {
  if (bitmap.isNull()) return 0;
  auto* dialog = dynamic_cast<CDlgWindow*>(UiWidget(window));
  QPainter* painter = dialog != nullptr ? dialog->Painter() : nullptr;
  if (painter == nullptr) return 0;
  // Mask AND screen, then picture OR screen: the picture where the mask is
  // black, the background where it is white.
  QImage shown = bitmap.convertToFormat(QImage::Format_ARGB32);
  // A null mask draws the whole picture, and pixels outside a smaller mask stay opaque.
  if (!mask.isNull()) {
    for (int y = 0; y < shown.height() && y < mask.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(shown.scanLine(y));
      for (int x = 0; x < shown.width() && x < mask.width(); ++x) {
        if (mask.pixelIndex(x, y) == 1) line[x] = qRgba(0, 0, 0, 0);
      }
    }
  }
  // The source area has the size of the target, so nothing is scaled; a smaller rectangle crops
  // the picture on the right and at the bottom.
  painter->drawImage(QPoint(rect.left, rect.top), shown,
                     QRect(0, 0, rect.right - rect.left, rect.bottom - rect.top));
  return 1;
}

bool LoadBitmapFile(const char* path, QImage* bitmap, DlgPalette* palette, DlgRect* rect) {
  if (bitmap == nullptr || path == nullptr || *path == '\0') return false;
  std::string file = path;
  if (file.front() != '/') {
    char folder[4096];
    OSGetInstallDirectory(folder, sizeof folder);
    // The two parts are joined without a separator, so the folder has to bring its closing '/'.
    file = folder + file;
  }
  QImageReader reader(QString::fromStdString(file), "BMP");
  // The reader takes the size from the file's header, so an oversized picture is refused before
  // memory for its pixels is needed.
  QSize size = reader.size();
  if (!size.isValid() || size.width() > kMaxSide || size.height() > kMaxSide) return false;
  // Decoding goes into a local picture, which leaves the caller's untouched on failure.
  QImage image;
  if (!reader.read(&image)) return false;
  *bitmap = image;
  CreateBitmapPalette(*bitmap, palette, rect);
  return true;
}

bool DlgDrawText(WindowHandle window, int x, int y, const char* text) {
  auto* dialog = dynamic_cast<CDlgWindow*>(UiWidget(window));
  QPainter* painter = dialog != nullptr ? dialog->Painter() : nullptr;
  if (painter == nullptr || text == nullptr) return false;
  painter->setFont(dialog->font());
  painter->setPen(dialog->palette().color(QPalette::WindowText));
  // The area is as large as the window but starts at the point, so it limits the text no earlier
  // than the window's edge does.
  QRect area(x, y, dialog->width(), dialog->height());
  painter->drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, QString::fromUtf8(text));
  return true;
}
