/*
 * Keeps, under one mutex, a map from slot and holder to how that holder came by the token's login.
 * Calls that add or ask first drop all records if the wrapper's restart count has moved since the
 * last look. The Locked helpers expect lock_ to be held already; std::mutex is not recursive, so
 * they must not take it again.
 */
#include "main/plg/plg_logins.h"

#include <iterator>

#include "common/pkcs11/wrapper_pkcs11.h"

void CPlgLogins::ForgetRestartsLocked() {
  const unsigned now = WrapperPkcs11().reinitializations();
  if (now == epoch_) return;
  epoch_ = now;
  holds_.clear();
}

void CPlgLogins::EndedLocked(CK_SLOT_ID slot) {
  for (auto it = holds_.begin(); it != holds_.end();)
    it = it->first.slot == slot ? holds_.erase(it) : std::next(it);
}

void CPlgLogins::Made(CK_SLOT_ID slot, const void* holder) {
  std::lock_guard<std::mutex> hold(lock_);
  ForgetRestartsLocked();
  // Has to come before the insert, or the new record would go with the old ones.
  EndedLocked(slot);
  holds_[Key{slot, holder}] = PlgLoginHold::kMade;
}

void CPlgLogins::Uses(CK_SLOT_ID slot, const void* holder) {
  std::lock_guard<std::mutex> hold(lock_);
  ForgetRestartsLocked();
  // try_emplace leaves an existing entry alone, so kMade is not lowered to kUses.
  holds_.try_emplace(Key{slot, holder}, PlgLoginHold::kUses);
}

PlgLoginHold CPlgLogins::HeldBy(CK_SLOT_ID slot, const void* holder) {
  std::lock_guard<std::mutex> hold(lock_);
  ForgetRestartsLocked();
  const auto found = holds_.find(Key{slot, holder});
  return found != holds_.end() ? found->second : PlgLoginHold::kNone;
}

bool CPlgLogins::HeldByOthers(CK_SLOT_ID slot, const void* holder) {
  std::lock_guard<std::mutex> hold(lock_);
  ForgetRestartsLocked();
  for (const auto& [key, kind] : holds_)
    if (key.slot == slot && key.holder != holder) return true;
  return false;
}

void CPlgLogins::Drop(CK_SLOT_ID slot, const void* holder) {
  std::lock_guard<std::mutex> hold(lock_);
  holds_.erase(Key{slot, holder});
}

void CPlgLogins::Ended(CK_SLOT_ID slot) {
  std::lock_guard<std::mutex> hold(lock_);
  EndedLocked(slot);
}

void CPlgLogins::Forget(const void* holder) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = holds_.begin(); it != holds_.end();)
    it = it->first.holder == holder ? holds_.erase(it) : std::next(it);
}

CPlgLogins& PlgLogins() {
  static CPlgLogins logins;
  return logins;
}
