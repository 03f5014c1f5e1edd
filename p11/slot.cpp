#include "p11/slot.h"

#include <cstring>

#include "common/base/trace.h"

CK_SLOT_ID SlotBaseId(CK_SLOT_ID id) {
  if (id >= kFirstReaderSlot && id <= kLastReaderSlot) return (id - 1) / 3 * 3 + 1;
  return id;
}

void SlotPadText(CK_UTF8CHAR* field, size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text, strnlen(text, size));
}

CK_RV CSlot::Initialize(CK_SLOT_ID id, std::unique_ptr<CToken> token, const CK_SLOT_INFO& info) {
  if (initialized_) {
    Trace("Slot - Reinitialize not allowed");
    return CKR_GENERAL_ERROR;
  }
  initialized_ = true;
  id_ = id;
  info_ = info;
  token_ = std::move(token);
  return CKR_OK;
}

bool CSlot::IsTokenPresent() { return token_ != nullptr && token_->IsTokenPresent(); }

// The presence flag is worked out for each answer: several threads ask at
// once, and the stored information stays as it was built.
CK_RV CSlot::GetInfo(CK_SLOT_INFO* info) {
  *info = info_;
  if (IsTokenPresent()) {
    info->flags |= CKF_TOKEN_PRESENT;
  } else {
    info->flags &= ~CKF_TOKEN_PRESENT;
  }
  Trace("Slot - Get info slot %lu", id_);
  return CKR_OK;
}

CToken* CSlot::GetToken() { return IsTokenPresent() ? token_.get() : nullptr; }
