/*
 * Paints small node images in code instead of loading them from a resource. ImageStrip fills one
 * pixmap with magenta and lets one drawing function per image paint its own 16-pixel tile;
 * ImageList cuts that strip up again and turns the magenta into transparency. The drawing
 * functions share no state but the painter, whose changes are undone after each tile. Both public
 * functions need a running QGuiApplication, as QPixmap does.
 */
#include "cardwatch/app/image_strip.h"

#include <QBitmap>
#include <QPainter>
#include <QPainterPath>

namespace cardwatch {
namespace {

constexpr int kSize = 16;
// Masking is by exact colour, so nothing meant to be visible may use this value, and antialiasing
// must stay off: blended edge pixels would no longer match and would show as a pink fringe.
const QColor kMask(0xFF, 0x00, 0xFF);
const QColor kOutline(0x30, 0x30, 0x30);

void Reader(QPainter& p, bool withCard) {
  // A reader's body with its slot; a card, when in, stands out of it.
  if (withCard) {
    // The card goes first, so that the body, which starts at row 7, covers its lower end and it
    // seems to sit in the slot.
    p.setPen(kOutline);
    p.setBrush(QColor(0xF0, 0xC0, 0x30));
    p.drawRect(4, 1, 8, 8);
    p.setBrush(QColor(0xC0, 0x90, 0x10));
    p.drawRect(6, 3, 3, 2);
  }
  p.setPen(kOutline);
  p.setBrush(withCard ? QColor(0x30, 0x70, 0xC0) : QColor(0x90, 0x90, 0x90));
  p.drawRoundedRect(1, 7, 14, 8, 2, 2);
  p.setPen(QColor(0x10, 0x10, 0x10));
  p.drawLine(4, 9, 11, 9);
  p.setPen(withCard ? QColor(0x40, 0xE0, 0x40) : QColor(0x60, 0x60, 0x60));
  p.drawPoint(12, 12);
  p.drawPoint(13, 12);
}

void Key(QPainter& p, const QColor& colour) {
  p.setPen(kOutline);
  p.setBrush(colour);
  p.drawEllipse(1, 4, 7, 7);
  // Painting the hole in the mask colour makes it transparent once ImageList has masked the image.
  p.setBrush(kMask);
  p.drawEllipse(3, 6, 3, 3);
  p.setBrush(colour);
  p.drawRect(8, 6, 7, 3);
  p.drawRect(11, 9, 2, 3);
  p.drawRect(14, 9, 1, 2);
}

void PrivateKey(QPainter& p) {
  Key(p, QColor(0xD0, 0x40, 0x30));
  // A small lock over the key.
  p.setPen(kOutline);
  p.setBrush(QColor(0xF0, 0xD0, 0x40));
  p.drawRect(9, 0, 6, 5);
}

void Certificate(QPainter& p) {
  p.setPen(kOutline);
  p.setBrush(QColor(0xFF, 0xFF, 0xF0));
  p.drawRect(0, 2, 15, 11);
  p.setPen(QColor(0x70, 0x70, 0x90));
  for (int y = 5; y <= 9; y += 2) p.drawLine(3, y, 9, y);
  p.setPen(kOutline);
  p.setBrush(QColor(0xD0, 0x20, 0x20));
  p.drawEllipse(10, 8, 5, 5);
  p.drawLine(11, 13, 11, 15);
  p.drawLine(14, 13, 14, 15);
}

void Data(QPainter& p) {
  QPainterPath page;
  page.moveTo(2, 0);
  page.lineTo(10, 0);
  page.lineTo(14, 4);
  page.lineTo(14, 15);
  page.lineTo(2, 15);
  page.closeSubpath();
  p.setPen(kOutline);
  p.setBrush(Qt::white);
  p.drawPath(page);
  p.drawLine(10, 0, 10, 4);
  p.drawLine(10, 4, 14, 4);
  p.setPen(QColor(0x50, 0x80, 0xB0));
  for (int y = 7; y <= 13; y += 2) p.drawLine(4, y, 12, y);
}

void SecretKey(QPainter& p) {
  Key(p, QColor(0x40, 0xA0, 0x50));
  p.setPen(kOutline);
  p.setBrush(QColor(0x90, 0x90, 0x90));
  p.drawRect(9, 0, 6, 5);
}

}  // namespace

QPixmap ImageStrip() {
  QPixmap strip(kSize * kImageCount, kSize);
  strip.fill(kMask);
  QPainter p(&strip);
  using Draw = void (*)(QPainter&);
  // Indexed by NodeImage, so the order here must follow that enum.
  const Draw draws[kImageCount] = {
      [](QPainter& q) { Reader(q, false); },
      [](QPainter& q) { Reader(q, true); },
      [](QPainter& q) { Key(q, QColor(0xE0, 0xB0, 0x20)); },
      PrivateKey,
      Certificate,
      Data,
      SecretKey,
  };
  for (int i = 0; i < kImageCount; ++i) {
    p.save();
    // Tile 3 starts at x = 48. Without the save and restore around it the offsets would add up
    // from tile to tile.
    p.translate(i * kSize, 0);
    p.setClipRect(0, 0, kSize, kSize);
    draws[i](p);
    p.restore();
  }
  // Painting has to be finished before the pixmap is handed out.
  p.end();
  return strip;
}

std::vector<QIcon> ImageList() {
  const QPixmap strip = ImageStrip();
  std::vector<QIcon> icons;
  for (int i = 0; i < kImageCount; ++i) {
    QPixmap image = strip.copy(i * kSize, 0, kSize, kSize);
    image.setMask(image.createMaskFromColor(kMask, Qt::MaskInColor));
    icons.emplace_back(image);
  }
  return icons;
}

}  // namespace cardwatch
