// The supervisor's way into the CryptoKi object: each slot of a reader gets
// a smart-card token bound to the reader's card handler.
#pragma once

#include "p11/card/token/supervisor.h"

class CCryptoKi;

class CCryptoKiSlots : public CSlotOwner {
 public:
  explicit CCryptoKiSlots(CCryptoKi& cryptoki) : cryptoki_(cryptoki) {}

  CK_RV InsertSlot(CK_SLOT_ID slot, CHandlerSC* handler) override;
  CK_RV RemoveSlot(CK_SLOT_ID slot) override;
  CK_RV SlotEvent(CK_SLOT_ID slot, bool inserted) override;

 private:
  CCryptoKi& cryptoki_;
};
