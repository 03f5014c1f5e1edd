// The module's top-level object: the slot table with the shared empty slot,
// the sessions and session objects, and the slot events behind
// C_WaitForSlotEvent and the applications' notify callbacks.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/base/critical.h"
#include "common/pkcs11/pkcs11_api.h"
#include "p11/session.h"
#include "p11/slot.h"

class CCardLayerScope;

class CCryptoKi {
 public:
  static constexpr size_t kMaxSlots = 100;
  static constexpr size_t kNotifyEntries = 256;
  static constexpr CK_SESSION_HANDLE kFirstSession = 1;
  static constexpr CK_SESSION_HANDLE kLastSession = 256;
  static constexpr unsigned kMaxEmptySlots = 16;
  // A removed slot object outlives its removal by this much.
  static constexpr int64_t kSlotDeleteDelayMs = 600 * 1000;
  // How long Finalize waits for the threads blocked in WaitForSlotEvent to
  // leave.
  static constexpr std::chrono::milliseconds kWaitersLeaveBound{1500};

  CCryptoKi();
  ~CCryptoKi();
  CCryptoKi(const CCryptoKi&) = delete;
  CCryptoKi& operator=(const CCryptoKi&) = delete;

  CK_RV Initialize();
  CK_RV Finalize();
  bool IsInitialized() const { return initialized_.load(); }
  CK_RV GetInfo(CK_INFO* info);
  CK_RV GetSlotList(bool tokenPresent, CK_SLOT_ID* ids, CK_ULONG* count);
  // The slot, the empty slot for a padded id, else null.
  CSlot* GetSlot(CK_SLOT_ID id);
  CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                    CK_SESSION_HANDLE* handle);
  CK_RV CloseSession(CK_SESSION_HANDLE handle);
  CK_RV CloseAllSessions(CK_SLOT_ID id);
  // The session with a reference, to be given back with ReleaseSession.
  CSession* GetSession(CK_SESSION_HANDLE handle);
  void ReleaseSession(CK_SESSION_HANDLE handle);

  // A slot the caller built the token for; the token is initialised here.
  CK_RV InsertSlot(CK_SLOT_ID id, std::unique_ptr<CToken> token, const CK_SLOT_INFO& info);

  // A kind of token whose slots the configuration lists: key n (from "1")
  // of the section is slot firstId+n-1, described as "<description> <id>".
  struct ConfiguredSlots {
    const char* section;
    CK_SLOT_ID firstId;
    size_t valueSize;
    const char* description;
    const char* name;  // of the kind, for the trace
    // Formats given the id and the value (when traceValue).
    const char* tokenFailure;
    const char* slotFailure;
    bool traceValue;
    // The token for a key's value, initialised by the scan; null when the
    // value cannot make one (traced as a failed token).
    std::unique_ptr<CToken> (*make)(CCryptoKi& cryptoki, const char* value);
    // Values that name code to load come from the machine file only.
    bool machineOnly = false;
  };
  // Inserts the listed slots until a key is missing or empty.
  void InsertConfiguredSlots(const ConfiguredSlots& row);
  CK_RV RemoveSlot(CK_SLOT_ID id);
  // A card came (or a token's contents changed) or went. Callers hold no
  // token lock.
  CK_RV SlotEvent(CK_SLOT_ID id, bool inserted);
  CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* id);

  // The slot information of the slots the module makes itself: the text,
  // blank-padded, the module's manufacturer, token present, versions 4.4.
  CK_SLOT_INFO MakeSlotInfo(const char* description) const;

 private:
  struct Notify {
    CK_SESSION_HANDLE session = 0;
    CK_SLOT_ID slot = 0;
    CK_NOTIFY callback = nullptr;
    CK_VOID_PTR application = nullptr;
  };
  struct Pending {
    CK_SLOT_ID slot;
    uint64_t sequence;
    unsigned audience;  // blocked waiters that were waiting when it came
  };
  struct Deferred {
    int64_t dueMs;
    std::unique_ptr<CSlot> slot;
  };

  void InsertEmptySlot();
  // The token initialised for the id and the slot around it; tokenFailed
  // tells which of the two failed.
  static CK_RV BuildSlot(CK_SLOT_ID id, std::unique_ptr<CToken> token, const CK_SLOT_INFO& info,
                         std::unique_ptr<CSlot>* slot, bool* tokenFailed);
  void ReadSettings();
  bool IsPaddedId(CK_SLOT_ID id) const;
  CK_RV CloseSlotSessions(CK_SLOT_ID id, bool clearNotify);
  void PurgeDeletedSlots(bool all);
  void PostEvent(CK_SLOT_ID id);
  // Copies the slot table's ids for the event order; called with the lock.
  void PublishSlotOrder();
  std::vector<Pending>::iterator FirstEvent(const std::function<bool(const Pending&)>& take);

  std::atomic<bool> initialized_{false};
  CK_INFO info_{};
  CCritical lock_{CCritical::kLazy};
  std::unique_ptr<CSessionObjects> sessionObjects_;
  std::unique_ptr<CSessionStore> sessions_;
  std::vector<std::unique_ptr<CSlot>> slots_;
  std::vector<Deferred> deferred_;
  std::unique_ptr<std::array<Notify, kNotifyEntries>> notify_;
  size_t notifyUsed_ = 0;  // entries of notify_ in use
  unsigned insertEmptySlots_ = 3;
  bool singlePin_ = false;
  std::unique_ptr<CSlot> emptySlot_;
  // The smart-card readers' slots, which come and go with their cards.
  std::unique_ptr<CCardLayerScope> cardReaders_;

  // The slot events: their own small lock, beneath every other, so that
  // waiting and posting never meet the CryptoKi lock.
  std::mutex eventLock_;
  std::condition_variable eventChanged_;
  std::vector<Pending> pending_;
  std::vector<CK_SLOT_ID> slotOrder_;  // the slot table's ids, in table order
  uint64_t nextSequence_ = 1;
  unsigned waiters_ = 0;
};

// The module's one CryptoKi object.
CCryptoKi& TheCryptoKi();

// Adds the slots of a build's extra token kinds; only test builds carry one.
extern void CryptoKiInsertExtraSlots(CCryptoKi& cryptoki) __attribute__((weak));
