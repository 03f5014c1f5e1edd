// The plug-in object's enrollment part: soft tokens, key pairs, requests,
// certificates and keys written to the active slot's token.
#pragma once

#include "common/pkcs11/pkcs11_api.h"
#include "main/plg_part.h"

class CPlgRegUtil : public CPlgPart {
 public:
  explicit CPlgRegUtil(CPlgPartHost& host) : CPlgPart(host) {}

  void SetProperty(const char* name, const char* value) override;
  void Clear() override { parent_ = 0; }

  void SetActiveSlot(CK_SLOT_ID slot) { activeSlot_ = slot; }
  CK_SLOT_ID ActiveSlot() const { return activeSlot_; }
  // "RenewMode": what "CreateToken" does with a token of the same label
  // (1 keep it, 2 keep a copy and replace it, 3 replace it). Clear keeps it.
  int32_t RenewMode() const { return renewMode_; }

 private:
  CK_SLOT_ID activeSlot_ = 0;
  int32_t renewMode_ = 1;
};
