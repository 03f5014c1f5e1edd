// A slot: its id, its PKCS #11 information and the token behind it, which
// the slot owns.
#pragma once
#include <memory>

#include "common/pkcs11/pkcs11_api.h"
#include "common/pkcs11/slot_ranges.h"
#include "p11/token.h"

// The first slot of a reader's group of three; other ids are their own base.
CK_SLOT_ID SlotBaseId(CK_SLOT_ID id);

// A description or manufacturer field: the text, blank-padded.
void SlotPadText(CK_UTF8CHAR* field, size_t size, const char* text);

class CSlot {
 public:
  CSlot() = default;
  CSlot(const CSlot&) = delete;
  CSlot& operator=(const CSlot&) = delete;

  CK_RV Initialize(CK_SLOT_ID id, std::unique_ptr<CToken> token, const CK_SLOT_INFO& info);
  CK_SLOT_ID GetId() const { return id_; }
  bool IsTokenPresent();
  CK_RV GetInfo(CK_SLOT_INFO* info);
  // The token when it reports itself present, else null.
  CToken* GetToken();

 private:
  bool initialized_ = false;
  CK_SLOT_ID id_ = 0;
  CK_SLOT_INFO info_{};
  std::unique_ptr<CToken> token_;
};
