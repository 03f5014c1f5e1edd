// Steps on a token that no other thread of the process enters halfway: a
// signature's logout, login, key search and sign. A token's login belongs
// to the whole process, so without them one thread's logout lands between
// another's login and its signature. Steps are per slot: a PIN prompt
// shown inside one holds back that token's steps only.
//
// A step is exclusive or shared. What changes the token's login (a logout,
// a login, a PIN prompt, a non-repudiation signature's whole sequence, a
// signature with a key that logs the token out after use) is exclusive;
// a signature of a logged-in token with a key that keeps the login is
// shared, so such signatures run side by side and none of them sees the
// login change under it. A thread waiting for an exclusive step holds back
// new shared ones, so a stream of signatures cannot starve a logout.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>

#include "common/pkcs11/pkcs11_api.h"

enum class TokenStepMode { kExclusive, kShared };

class CTokenSteps {
 public:
  // Takes the slot's step for this thread (once more when it holds it
  // already; a shared step asked inside an exclusive one counts as
  // exclusive) and waits while another thread holds it in a way that
  // excludes this one. On the thread the windows live on, the host's wait
  // keeps their events handled meanwhile, so a PIN prompt the holder shows
  // there still shows. A thread that holds the step of another slot never
  // waits (two threads would then wait for each other): it takes this one
  // only when it is free. Nor does a thread holding the slot's step shared
  // wait for it exclusive (two such threads would wait for each other):
  // it leaves the shared step first, and looks at the token again once it
  // holds the exclusive one. True when taken.
  bool Enter(CK_SLOT_ID slot, TokenStepMode mode = TokenStepMode::kExclusive);
  void Leave(CK_SLOT_ID slot);
  // The slot whose step this thread holds, and whether exclusive; false
  // when it holds none.
  bool Held(CK_SLOT_ID* slot, bool* exclusive = nullptr);
  // How many threads wait for the slot's step now, in either mode.
  size_t Waiting(CK_SLOT_ID slot);

 private:
  struct Entry {
    // The exclusive holder and how often it entered.
    std::thread::id owner;
    unsigned depth = 0;
    // The shared holders, each with how often it entered.
    std::map<std::thread::id, unsigned> shared;
    size_t waiting = 0;
    size_t exclusiveWaiting = 0;
    bool Free() const { return depth == 0 && shared.empty(); }
  };
  struct Waiter {
    CTokenSteps* steps;
    CK_SLOT_ID slot;
    TokenStepMode mode;
  };

  // Under the lock: takes the slot's step when this thread may have it now.
  bool TakeLocked(CK_SLOT_ID slot, TokenStepMode mode);
  bool HoldsOtherLocked(CK_SLOT_ID slot) const;
  // Under the lock: the slot's entry goes once nobody holds or waits for it.
  void TidyLocked(CK_SLOT_ID slot);
  static bool TryTake(void* context);

  std::mutex lock_;
  std::condition_variable left_;
  // Only slots whose step is held or waited for.
  std::map<CK_SLOT_ID, Entry> entries_;
};

// The wrapper's steps of one slot while it lives.
class CTokenStep {
 public:
  explicit CTokenStep(CK_SLOT_ID slot, TokenStepMode mode = TokenStepMode::kExclusive);
  ~CTokenStep();
  CTokenStep(const CTokenStep&) = delete;
  CTokenStep& operator=(const CTokenStep&) = delete;

  bool held() const { return held_; }
  // Leaves the step before the object goes.
  void Leave();

 private:
  CK_SLOT_ID slot_;
  bool held_;
};
