/*
 * Keeps, under one mutex, a map of the slots whose step is held or awaited, so that threads can
 * enter, nest and leave steps. Enter tries to take the step at once, refuses a wait that could
 * deadlock, and otherwise waits through the host or on the condition variable. Leave wakes the
 * waiters once the slot is free, and CTokenStep ties an entry to a scope.
 */
#include "common/pkcs11/token_step.h"

#include "common/base/host_services.h"
#include "common/base/trace.h"
#include "common/pkcs11/wrapper_pkcs11.h"

bool CTokenSteps::TakeLocked(CK_SLOT_ID slot, TokenStepMode mode) {
  Entry& entry = entries_[slot];
  const std::thread::id me = std::this_thread::get_id();
  // The mode is not looked at here: exclusive and then shared gives depth 2, and it takes two
  // Leave calls to free the slot.
  if (entry.depth > 0 && entry.owner == me) {
    ++entry.depth;
    return true;
  }
  // Comes before the test for waiting exclusive steps. If such a waiter held back a nested shared
  // entry, both would hang, as the waiter needs this thread to leave.
  if (const auto mine = entry.shared.find(me); mine != entry.shared.end()) {
    if (mode != TokenStepMode::kShared) return false;
    ++mine->second;
    return true;
  }
  if (mode == TokenStepMode::kShared) {
    // A waiting logout or login goes first.
    if (entry.depth > 0 || entry.exclusiveWaiting > 0) return false;
    entry.shared.emplace(me, 1);
    return true;
  }
  if (!entry.Free()) return false;
  entry.owner = me;
  entry.depth = 1;
  return true;
}

bool CTokenSteps::HoldsOtherLocked(CK_SLOT_ID slot) const {
  const std::thread::id me = std::this_thread::get_id();
  for (const auto& [held, entry] : entries_) {
    if (held == slot) continue;
    if ((entry.depth > 0 && entry.owner == me) || entry.shared.count(me) != 0) return true;
  }
  return false;
}

void CTokenSteps::TidyLocked(CK_SLOT_ID slot) {
  const auto found = entries_.find(slot);
  // A waiter keeps the entry alive because Enter must still lower the counts in it after the wait.
  if (found != entries_.end() && found->second.Free() && found->second.waiting == 0) entries_.erase(found);
}

// Takes the lock itself, so it must be called without it. True means the step is already taken,
// not merely free.
bool CTokenSteps::TryTake(void* context) {
  Waiter* waiter = static_cast<Waiter*>(context);
  std::lock_guard<std::mutex> hold(waiter->steps->lock_);
  return waiter->steps->TakeLocked(waiter->slot, waiter->mode);
}

bool CTokenSteps::Enter(CK_SLOT_ID slot, TokenStepMode mode) {
  const bool exclusive = mode == TokenStepMode::kExclusive;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (TakeLocked(slot, mode)) return true;
    Entry& entry = entries_[slot];
    if (exclusive && entry.shared.count(std::this_thread::get_id()) != 0) {
      Trace("HelperPkcs11 - Token of slot %lu held shared by this thread", slot);
      TidyLocked(slot);
      return false;
    }
    if (HoldsOtherLocked(slot)) {
      Trace("HelperPkcs11 - Token of slot %lu busy while another is held", slot);
      TidyLocked(slot);
      return false;
    }
    // Counted under the same lock as the failed attempt, so a Leave that follows knows there is
    // someone to wake.
    ++entry.waiting;
    if (exclusive) ++entry.exclusiveWaiting;
  }
  // The windows' thread keeps its events going while it waits; the host
  // says no on every other thread.
  Waiter waiter{this, slot, mode};
  const bool taken = HostWaitUntil(&CTokenSteps::TryTake, &waiter);
  std::unique_lock<std::mutex> hold(lock_);
  // The condition is tested under the lock before sleeping, so a Leave that ran since the first
  // block is not missed.
  if (!taken) left_.wait(hold, [&] { return TakeLocked(slot, mode); });
  Entry& entry = entries_[slot];
  --entry.waiting;
  if (exclusive) --entry.exclusiveWaiting;
  return true;
}

void CTokenSteps::Leave(CK_SLOT_ID slot) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(slot);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    const std::thread::id me = std::this_thread::get_id();
    if (entry.depth > 0 && entry.owner == me) {
      if (--entry.depth > 0) return;
      entry.owner = std::thread::id();
    } else {
      const auto mine = entry.shared.find(me);
      if (mine == entry.shared.end()) return;
      if (--mine->second > 0) return;
      entry.shared.erase(mine);
      // While other shared holders remain, no waiter could get in, so none is woken.
      if (!entry.shared.empty()) return;
    }
    // Free now: the waiters look again.
    const bool waited = entry.waiting > 0;
    // May erase the entry, which is why waited is read before it.
    TidyLocked(slot);
    if (!waited) return;
  }
  // Waiters of all slots and modes share one condition; waking a single one could pick a thread
  // that still cannot enter.
  left_.notify_all();
}

bool CTokenSteps::Held(CK_SLOT_ID* slot, bool* exclusive) {
  std::lock_guard<std::mutex> hold(lock_);
  const std::thread::id me = std::this_thread::get_id();
  // The map is ordered, so a thread that holds several steps gets the lowest slot.
  for (const auto& [held, entry] : entries_) {
    const bool owns = entry.depth > 0 && entry.owner == me;
    if (!owns && entry.shared.count(me) == 0) continue;
    *slot = held;
    if (exclusive != nullptr) *exclusive = owns;
    return true;
  }
  return false;
}

size_t CTokenSteps::Waiting(CK_SLOT_ID slot) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = entries_.find(slot);
  return found != entries_.end() ? found->second.waiting : 0;
}

CTokenStep::CTokenStep(CK_SLOT_ID slot, TokenStepMode mode)
    : slot_(slot), held_(WrapperPkcs11().TokenSteps().Enter(slot, mode)) {}

CTokenStep::~CTokenStep() { Leave(); }

void CTokenStep::Leave() {
  if (held_) WrapperPkcs11().TokenSteps().Leave(slot_);
  // Keeps the destructor from leaving a second time, which would give up an outer step of the same
  // thread.
  held_ = false;
}
