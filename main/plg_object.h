// The plug-in object's data-object part: the attribute template from the
// "CKA_" properties and the object commands, on the active slot.
#pragma once

#include "common/pkcs11/pkcs11_api.h"
#include "main/plg_part.h"

class CPlgObject : public CPlgPart {
 public:
  explicit CPlgObject(CPlgPartHost& host) : CPlgPart(host) {}

  void SetActiveSlot(CK_SLOT_ID slot) { activeSlot_ = slot; }
  CK_SLOT_ID ActiveSlot() const { return activeSlot_; }

 private:
  CK_SLOT_ID activeSlot_ = 0;
};
