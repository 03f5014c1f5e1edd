/*
 * Keeps the card state of one reader and answers slot queries from it. CheckCard compares the
 * reader's answer with the stored presence, clears the state when the card goes and runs Detect,
 * at once or on a later call, when one arrives. Detect stores the answer to reset and marks the
 * first slot, which GetSlotInfo then reports as a token. Open has to succeed before Detect can
 * find a card.
 */
#include "p11/card/handler_sc.h"

#include <cstring>

#include "common/trace.h"

CHandlerSC::~CHandlerSC() { Close(); }

CK_RV CHandlerSC::Open(const char* readerName) {
  std::unique_ptr<CReader> reader = CReader::Create(readerName);
  if (reader == nullptr) {
    Trace("HandlerSC - Failed to open reader");
    return CKR_DEVICE_ERROR;
  }
  reader_ = std::move(reader);
  if (!reader_->Initialize()) {
    Trace("HandlerSC - Failed to initialize reader");
    return CKR_DEVICE_ERROR;
  }
  ForgetCard();
  return CKR_OK;
}

CK_RV CHandlerSC::Close() {
  CCriticalGuard guard(lock_);
  ForgetCard();
  reader_.reset();
  return CKR_OK;
}

// Each successful call needs one Unlock; after a failure the lock is not held and Unlock must not
// be called.
CK_RV CHandlerSC::Lock(bool keepConnection) {
  CK_RV rv = lock_.Lock();
  if (rv != CKR_OK) return rv;
  if (reader_ != nullptr) reader_->BeginUse(keepConnection);
  return CKR_OK;
}

// The reader's use ends before the lock is released, so no other thread can start a use in
// between.
CK_RV CHandlerSC::Unlock() {
  if (reader_ != nullptr) reader_->EndUse();
  return lock_.Unlock();
}

// Leaves the bytes in atr_, the pending flag and changed_ alone; a zero atrLength_ is what marks
// the answer to reset as void.
void CHandlerSC::ForgetCard() {
  cardIdentified_ = false;
  atrLength_ = 0;
  std::memset(presence_, 0, sizeof presence_);
}

bool CHandlerSC::CheckCard(CK_SLOT_ID slot, bool polling, bool deferIdentification) {
  // This path takes no lock and does not touch the reader.
  if (!polling && !identificationPending_) return presence_[StateIndex(slot)] != 0;
  if (Lock(true) != CKR_OK) return false;
  bool present = false;
  if (reader_ != nullptr) {
    present = reader_->CheckCardPresent();
    bool previous = presence_[StateIndex(slot)] != 0;
    // Only the first slot's entry is ever set, so a removal is noticed when that slot is checked.
    if (!present && previous) {
      Trace("HandlerSC - Card removed");
      ForgetCard();
    } else if (present && !previous && slot % 3 == 1) {
      Trace("HandlerSC - Card inserted");
      if (deferIdentification) {
        identificationPending_ = true;
      } else {
        Detect();
        identificationPending_ = false;
      }
    }
  }
  if (!cardIdentified_) std::memset(presence_, 0, sizeof presence_);
  // Until the card is identified, the reader's own answer is returned; afterwards slots 2 and 3
  // report no token.
  if (present && cardIdentified_) present = presence_[StateIndex(slot)] != 0;
  Unlock();
  return present;
}

// Identification reads the card's answer to reset in one connection. Until
// card drivers and profiles exist, a card shows a token in the reader's
// first slot, the slot of its first PIN.
CK_RV CHandlerSC::Detect() {
  if (reader_ == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = CKR_OK;
  if (!reader_->CheckCardPresent()) {
    Trace("HandlerSC - Token not present");
    ForgetCard();
    rv = CKR_TOKEN_NOT_PRESENT;
  } else {
    ForgetCard();
    // Passes the buffer size in and gets the real length back.
    size_t length = sizeof atr_;
    if (reader_->ConnectAndOpenCard(atr_, &length) != CKR_OK) {
      Trace("HandlerSC - Failed to identify card");
      rv = CKR_TOKEN_NOT_PRESENT;
    } else {
      atrLength_ = length;
      cardIdentified_ = true;
    }
  }
  if (cardIdentified_) {
    Trace("HandlerSC - New card detected");
    presence_[StateIndex(1)] = 1;
  }
  return rv;
}

CK_RV CHandlerSC::GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  CCriticalGuard guard(lock_);
  std::memset(info, 0, sizeof *info);
  if (reader_ != nullptr) {
    reader_->GetName(info->slotDescription, sizeof info->slotDescription);
    reader_->GetType(info->manufacturerID, sizeof info->manufacturerID);
    info->hardwareVersion.major = reader_->versionMajor();
    info->hardwareVersion.minor = reader_->versionMinor();
  } else {
    // PKCS #11 text fields are padded with blanks and have no terminating zero.
    std::memset(info->slotDescription, ' ', sizeof info->slotDescription);
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
  }
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  if (presence_[StateIndex(slot)] == 1) info->flags |= CKF_TOKEN_PRESENT;
  return CKR_OK;
}

bool CHandlerSC::TestAndClearChanged(CK_SLOT_ID slot) {
  CCriticalGuard guard(lock_);
  uint8_t bit = GetPinBit(slot);
  bool changed = (changed_ & bit) != 0;
  changed_ &= static_cast<uint8_t>(~bit);
  return changed;
}

// Slots 1, 2, 3 give 0x01, 0x02, 0x04 and slot 4 gives 0x01 again. The bit position is not the
// StateIndex: slot 3 has bit 2 but index 0.
uint8_t CHandlerSC::GetPinBit(CK_SLOT_ID slot) { return static_cast<uint8_t>(1u << ((slot - 1) % 3)); }

uint8_t CHandlerSC::GetSlotState(CK_SLOT_ID slot) const { return presence_[StateIndex(slot)]; }
