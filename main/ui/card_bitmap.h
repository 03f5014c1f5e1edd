// Card pictures: [CardBitmap] names a picture for the issuer of a
// certificate (by its commonName, serialNumber or organizationName, else
// "Default"), with the points at which dialogs print the certificate's
// expiry and its holder's name over it.
#pragma once

#include <QImage>
#include <cstddef>
#include <cstdint>
#include <string>

#include "main/ui/dlg.h"
#include "main/ui/dlg_bitmap.h"

inline constexpr size_t kCardBitmapFileSize = 260;

struct CardBitmapValue {
  std::string file;     // up to the first ','
  uint32_t first = 0;   // behind the ',': (x * 65536) + y, 0 when absent
  uint32_t second = 0;  // behind the next ':'
};

// Reads a [CardBitmap] value: "file[,first[:second]]".
CardBitmapValue CardBitmapParse(const char* value);
// A packed position as a point: x = number / 65536, y = number % 65536.
DlgPoint CardBitmapPoint(uint32_t packed);
// The text points over a picture of the height: the first position, or
// (15, height - 40) when it is (0, 0); the second, or 15 pixels below the
// first when it is (0, 0).
void CardBitmapTextPoints(uint32_t first, uint32_t second, int height, DlgPoint* firstPoint,
                          DlgPoint* secondPoint);

// The [CardBitmap] entry for the certificate's issuer; true when it names a
// file.
bool FindCardBitmap(const uint8_t* certificate, size_t length, char* file, size_t fileSize, uint32_t* first,
                    uint32_t* second);
// The card picture of the certificate with its palette, rectangle and text
// points (relative to the picture's top-left corner); false when none is
// configured or it does not load.
bool LoadCardBitmap(const uint8_t* certificate, size_t length, DlgPoint* secondPoint, DlgPoint* firstPoint,
                    QImage* bitmap, DlgPalette* palette, DlgRect* rect);
