/*
 * Passes the supervisor's slot calls on to the CryptoKi object, after wrapping the handler in a
 * smart-card token for a slot that is inserted.
 */
#include "p11/card/token/cryptoki_slots.h"

#include <memory>
#include <new>

#include "p11/card/token/handler_sc.h"
#include "p11/card/token/token_sc.h"
#include "p11/cryptoki.h"

// A slot whose information the handler cannot give is left out.
CK_RV CCryptoKiSlots::InsertSlot(CK_SLOT_ID slot, CHandlerSC* handler) {
  CK_SLOT_INFO info{};
  // The result is CKR_OK here too, so the caller cannot tell a left-out slot from an inserted one.
  if (handler == nullptr || handler->GetSlotInfo(slot, &info) != CKR_OK) return CKR_OK;
  std::unique_ptr<CToken> token(new (std::nothrow) CTokenSC(handler));
  return cryptoki_.InsertSlot(slot, std::move(token), info);
}

CK_RV CCryptoKiSlots::RemoveSlot(CK_SLOT_ID slot) { return cryptoki_.RemoveSlot(slot); }

CK_RV CCryptoKiSlots::SlotEvent(CK_SLOT_ID slot, bool inserted) {
  return cryptoki_.SlotEvent(slot, inserted);
}
