#include "p11/card/token_sc.h"

#include "p11/card/handler_sc.h"

// Without polling the handler answers what it last saw, and identifies a
// card whose identification was deferred.
bool CTokenSC::IsTokenPresent() {
  return handler_ != nullptr && handler_->CheckCard(GetSlotId(), false, false);
}
