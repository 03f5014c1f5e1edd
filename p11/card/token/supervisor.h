// The supervisor: finds the readers, gives each a card handler and three
// slots, and turns card insertion and removal into slot events, at start-up
// and then from its polling thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/base/critical.h"
#include "common/base/thread.h"
#include "common/pkcs11/pkcs11_api.h"

class CHandlerSC;

// What the supervisor needs of its owner, the CryptoKi object: slots for a
// reader that arrives or leaves, and the events of its cards.
class CSlotOwner {
 public:
  virtual ~CSlotOwner() = default;
  virtual CK_RV InsertSlot(CK_SLOT_ID slot, CHandlerSC* handler) = 0;
  virtual CK_RV RemoveSlot(CK_SLOT_ID slot) = 0;
  virtual CK_RV SlotEvent(CK_SLOT_ID slot, bool inserted) = 0;
};

class CSupervisor {
 public:
  static constexpr int kEntries = 4;
  static constexpr int kSlotsPerReader = 3;
  static constexpr uint32_t kUnlimited = 0xFFFFFFFF;
  // A handler of a reader that went away stays this long (seconds).
  static constexpr int64_t kDeleteDelay = 600;

  explicit CSupervisor(CSlotOwner* owner);
  ~CSupervisor();
  CSupervisor(const CSupervisor&) = delete;
  CSupervisor& operator=(const CSupervisor&) = delete;

  bool Initialize();
  void Finalize();

  // For the owner and the tests.
  bool initialised() const { return initialised_; }
  uint32_t poll() const { return poll_; }
  // Whether the polling thread runs: only where a reader's card can change
  // or a reader can still appear.
  bool polling() const { return thread_ != nullptr; }
  uint32_t detectBudget() const;
  CHandlerSC* handler(int entry) const;
  size_t pendingDeletes() const;

 private:
  struct Entry {
    std::unique_ptr<CHandlerSC> handler;
    std::unique_ptr<std::string> name;  // none: the entry is free
    uint8_t reported[kSlotsPerReader] = {};
    // Where the card objects of the entry's next handler start: the slots
    // stay the same, so their handles go on from the previous handler's.
    CK_OBJECT_HANDLE nextObject = 0;
  };
  struct Deferred {
    int64_t due;
    std::unique_ptr<CHandlerSC> handler;
    std::unique_ptr<std::string> name;
  };

  static void PollingThread(CThread& thread, void* context);
  void ReadConfiguration();
  bool PollingNeeded() const;
  void DetectReaders();
  void DetectReadersUnlocked();
  bool ListReaderNames(std::string* names);
  void BindReader(int entry, const char* name);
  void RemoveReader(int entry);
  void CheckCards();
  void CheckCardsUnlocked();
  void CheckReaderCards(int entry);
  void ReportSlot(CK_SLOT_ID slot, bool inserted);
  void QueueDelete(std::unique_ptr<CHandlerSC> handler, std::unique_ptr<std::string> name);
  void PurgeDeleted(bool all);
  void StopThread();

  static CK_SLOT_ID SlotOf(int entry, int k) {
    return static_cast<CK_SLOT_ID>(kSlotsPerReader * entry + 1 + k);
  }

  bool initialised_ = false;
  mutable CCritical lock_;
  CSlotOwner* owner_;
  Entry entries_[kEntries];
  uint32_t detectBudget_ = 60;
  uint32_t poll_ = 333;
  std::unique_ptr<CThread> thread_;
  bool fastPresent_ = false;
  std::string accepted_;
  std::list<Deferred> deferred_;  // newest first
  uint32_t detectionCounter_ = 0;
};
