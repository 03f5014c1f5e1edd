// Steps on a token that no other thread of the process enters halfway: a
// signature's logout, login, key search and sign. A token's login belongs
// to the whole process, so without them one thread's logout lands between
// another's login and its signature. Steps are per slot: a PIN prompt
// shown inside one holds back that token's steps only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>

#include "common/pkcs11/pkcs11_api.h"

class CTokenSteps {
 public:
  // Takes the slot's step for this thread (once more when it holds it
  // already) and waits while another thread holds it. On the thread the
  // windows live on, the host's wait keeps their events handled meanwhile,
  // so a PIN prompt the holder shows there still shows. A thread that
  // holds the step of another slot never waits (two threads would then
  // wait for each other): it takes this one only when it is free. True
  // when taken.
  bool Enter(CK_SLOT_ID slot);
  void Leave(CK_SLOT_ID slot);
  // The slot whose step this thread holds; false when it holds none.
  bool Held(CK_SLOT_ID* slot);
  // How many threads wait for the slot's step now.
  size_t Waiting(CK_SLOT_ID slot);

 private:
  struct Entry {
    std::thread::id owner;
    unsigned depth = 0;
  };

  // Under the lock: takes the slot's step when it is free or this
  // thread's.
  bool TakeLocked(CK_SLOT_ID slot);
  bool HoldsOtherLocked(CK_SLOT_ID slot) const;
  static bool TryTake(void* context);

  std::mutex lock_;
  std::condition_variable left_;
  // Only slots whose step is held.
  std::map<CK_SLOT_ID, Entry> entries_;
  // Only slots whose step a thread waits for.
  std::map<CK_SLOT_ID, size_t> waiting_;
};

// The wrapper's steps of one slot while it lives.
class CTokenStep {
 public:
  explicit CTokenStep(CK_SLOT_ID slot);
  ~CTokenStep();
  CTokenStep(const CTokenStep&) = delete;
  CTokenStep& operator=(const CTokenStep&) = delete;

  bool held() const { return held_; }

 private:
  CK_SLOT_ID slot_;
  bool held_;
};
