// The card picture of the advanced dialog forms: the picture [CardBitmap]
// names for the certificate's issuer, drawn through its magenta mask below
// the heading, with the certificate's expiry and holder printed on it.
#pragma once

#include <QImage>
#include <cstddef>
#include <cstdint>

#include "main/ui/dlg.h"
#include "main/ui/dlg_bitmap.h"

inline constexpr size_t kCardTextSize = 256;

class CCardPicture {
 public:
  // The picture of the certificate's issuer; false when none is configured
  // or it does not load.
  bool Load(const uint8_t* certificate, size_t length);
  bool Loaded() const { return loaded_; }
  // The holder (the display name up to its first comma) and the expiry
  // date; false when neither can be read.
  bool ReadTexts(const uint8_t* certificate, size_t length);
  // Builds the mask and places the picture the given number of pixels below
  // the window's top, centred on its width.
  void Place(CDlg& dialog, int top);
  // Inside OnPaint: the picture, the expiry at the first point and the
  // holder at the second, both from the picture's corner.
  void Paint(CDlg& dialog) const;

  const char* Holder() const { return holder_; }
  const char* Expiry() const { return expiry_; }
  const DlgRect& Placed() const { return placed_; }

 private:
  bool loaded_ = false;
  QImage bitmap_, mask_;
  DlgPalette palette_;
  DlgRect rect_{}, placed_{};
  DlgPoint first_{}, second_{};
  char holder_[kCardTextSize] = {};
  char expiry_[kCardTextSize] = {};
};
