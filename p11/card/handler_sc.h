// The card handler of one reader, shared by the reader's three slots: here
// its card-state part, which the supervisor drives (open, presence checks,
// identification of an inserted card by its answer to reset, slot
// information). Card drivers, profiles, PINs and objects join it later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/critical.h"
#include "common/pkcs11.h"
#include "p11/card/reader.h"

class CHandlerSC {
 public:
  CHandlerSC() = default;
  ~CHandlerSC();
  CHandlerSC(const CHandlerSC&) = delete;
  CHandlerSC& operator=(const CHandlerSC&) = delete;

  CK_RV Open(const char* readerName);
  CK_RV Close();
  CK_RV Lock(bool keepConnection);
  CK_RV Unlock();

  // Whether the slot shows a token; polling or a pending identification
  // asks the reader, otherwise the stored state answers.
  bool CheckCard(CK_SLOT_ID slot, bool polling, bool deferIdentification);
  CK_RV Detect();
  CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info);

  bool TestAndClearChanged(CK_SLOT_ID slot);
  static uint8_t GetPinBit(CK_SLOT_ID slot);
  uint8_t GetSlotState(CK_SLOT_ID slot) const;

  CReader* reader() const { return reader_.get(); }
  // The answer to reset of the identified card (empty while none).
  const uint8_t* atr() const { return atr_; }
  size_t atrLength() const { return atrLength_; }

 private:
  static size_t StateIndex(CK_SLOT_ID slot) { return slot % 3; }
  void ForgetCard();

  std::unique_ptr<CReader> reader_;
  CCritical lock_;
  uint8_t presence_[3] = {};
  uint8_t changed_ = 0;
  bool identificationPending_ = false;
  bool cardIdentified_ = false;
  uint8_t atr_[36] = {};
  size_t atrLength_ = 0;
};
