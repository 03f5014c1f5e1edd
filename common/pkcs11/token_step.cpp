#include "common/pkcs11/token_step.h"

#include "common/base/host_services.h"
#include "common/base/trace.h"
#include "common/pkcs11/wrapper_pkcs11.h"

namespace {

struct Waiter {
  CTokenSteps* steps;
  CK_SLOT_ID slot;
};

}  // namespace

bool CTokenSteps::TakeLocked(CK_SLOT_ID slot) {
  Entry& entry = entries_[slot];
  if (entry.depth > 0 && entry.owner != std::this_thread::get_id()) return false;
  entry.owner = std::this_thread::get_id();
  ++entry.depth;
  return true;
}

bool CTokenSteps::HoldsOtherLocked(CK_SLOT_ID slot) const {
  for (const auto& [held, entry] : entries_)
    if (held != slot && entry.depth > 0 && entry.owner == std::this_thread::get_id()) return true;
  return false;
}

bool CTokenSteps::TryTake(void* context) {
  Waiter* waiter = static_cast<Waiter*>(context);
  std::lock_guard<std::mutex> hold(waiter->steps->lock_);
  return waiter->steps->TakeLocked(waiter->slot);
}

bool CTokenSteps::Enter(CK_SLOT_ID slot) {
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (TakeLocked(slot)) return true;
    if (HoldsOtherLocked(slot)) {
      Trace("HelperPkcs11 - Token of slot %lu busy while another is held", slot);
      return false;
    }
    ++waiting_[slot];
  }
  // The windows' thread keeps its events going while it waits; the host
  // says no on every other thread.
  Waiter waiter{this, slot};
  const bool taken = HostWaitUntil(&CTokenSteps::TryTake, &waiter);
  std::unique_lock<std::mutex> hold(lock_);
  if (!taken) left_.wait(hold, [&] { return TakeLocked(slot); });
  if (--waiting_[slot] == 0) waiting_.erase(slot);
  return true;
}

void CTokenSteps::Leave(CK_SLOT_ID slot) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(slot);
    if (found == entries_.end() || found->second.owner != std::this_thread::get_id()) return;
    if (--found->second.depth > 0) return;
    entries_.erase(found);
  }
  left_.notify_all();
}

bool CTokenSteps::Held(CK_SLOT_ID* slot) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [held, entry] : entries_) {
    if (entry.depth > 0 && entry.owner == std::this_thread::get_id()) {
      *slot = held;
      return true;
    }
  }
  return false;
}

size_t CTokenSteps::Waiting(CK_SLOT_ID slot) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = waiting_.find(slot);
  return found != waiting_.end() ? found->second : 0;
}

CTokenStep::CTokenStep(CK_SLOT_ID slot) : slot_(slot), held_(WrapperPkcs11().TokenSteps().Enter(slot)) {}

CTokenStep::~CTokenStep() {
  if (held_) WrapperPkcs11().TokenSteps().Leave(slot_);
}
