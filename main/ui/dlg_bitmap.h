// Pictures drawn in dialogs: a picture with its palette, a mask for one
// transparent colour, and drawing through the mask so that the dialog's
// background shows where the picture has that colour.
#pragma once

#include <QImage>
#include <cstdint>
#include <vector>

#include "main/ui/dlg.h"

// The palette of a picture, as data: the picture's own 256 colours
// (0xRRGGBB, flags 0) for pictures of up to 8 bits a pixel, else the
// screen's halftone palette, which true-colour displays need no entries for.
struct DlgPalette {
  uint16_t version = 0x300;
  bool halftone = false;
  std::vector<uint32_t> entries;
};

inline constexpr uint32_t kTransparentWhite = 0xFFFFFF;
inline constexpr uint32_t kTransparentMagenta = 0xFF00FF;

// The palette and the picture's rectangle {0, 0, width, height}; both
// cleared first.
void CreateBitmapPalette(const QImage& bitmap, DlgPalette* palette, DlgRect* rect);
// A one-bit mask of the picture's size, white where the picture has the
// transparent colour (0xRRGGBB) and black elsewhere; those pixels of the
// picture become black. False without a picture.
bool CreateBitmapMask(QImage* bitmap, QImage* mask, uint32_t transparent);
// Inside OnPaint: puts the picture at the rectangle's top-left corner, its
// width and height the rectangle's, the source from its origin, with the
// mask's white pixels left to the background. 0 when nothing was drawn.
int DrawTransparentBitmap(WindowHandle window, const QImage& bitmap, const QImage& mask,
                          const DlgPalette& palette, const DlgRect& rect);
// A BMP file at its own size, with palette and rectangle; false for an
// empty path or a file that does not load. A relative path names a file
// in the install folder.
bool LoadBitmapFile(const char* path, QImage* bitmap, DlgPalette* palette, DlgRect* rect);

// Inside OnPaint: writes the text with its top-left corner at the point, in
// the window's font, over what is painted already. False outside a paint.
bool DlgDrawText(WindowHandle window, int x, int y, const char* text);
