/*
 * Keeps a certificate's card picture and the two texts printed on it ready for a dialog to draw.
 * Load comes first, since Place and Paint do nothing until it has succeeded, and Place must run
 * before Paint to supply the mask and the target rectangle.
 */
#include "main/dialogs/dlg_card_picture.h"

#include "common/capi/cert_item.h"
#include "main/ui/card_bitmap.h"
#include "main/ui/dlg_window.h"

bool CCardPicture::Load(const uint8_t* certificate, size_t length) {
  loaded_ = certificate != nullptr && length > 0 &&
            LoadCardBitmap(certificate, length, &second_, &first_, &bitmap_, &palette_, &rect_);
  return loaded_;
}

bool CCardPicture::ReadTexts(const uint8_t* certificate, size_t length) {
  return certificate != nullptr &&
         CertItemGetNameAndExpiry(certificate, length, holder_, sizeof holder_, expiry_, sizeof expiry_);
}

void CCardPicture::Place(CDlg& dialog, int top) {
  if (!loaded_) return;
  CreateBitmapMask(&bitmap_, &mask_, kTransparentMagenta);
  const int width = dialog.Widget() != nullptr ? dialog.Widget()->width() : 0;
  // A picture 200 wide in a window 500 wide is shifted by (500 - 200) / 2 = 150, on both edges, so
  // its size is kept.
  const int left = (width - (rect_.right - rect_.left)) / 2;
  placed_ = {rect_.left + left, rect_.top + top, rect_.right + left, rect_.bottom + top};
}

void CCardPicture::Paint(CDlg& dialog) const {
  if (!loaded_) return;
  DrawTransparentBitmap(dialog.Window(), bitmap_, mask_, palette_, placed_);
  DlgDrawText(dialog.Window(), placed_.left + first_.x, placed_.top + first_.y, expiry_);
  DlgDrawText(dialog.Window(), placed_.left + second_.x, placed_.top + second_.y, holder_);
}
