// The suite's one lock class: a recursive lock owned by a thread, whose
// underlying mutex is made, taken, released and destroyed through four
// replaceable operations. Inside the PKCS #11 module an application may hand
// its own mutex callbacks over; they take effect for every lock created
// afterwards. Results are PKCS #11 return values.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "common/pkcs11/pkcs11_api.h"

// The four operations: the built-in ones or the application's callbacks.
struct CriticalOperations {
  CK_CREATEMUTEX create = nullptr;
  CK_DESTROYMUTEX destroy = nullptr;
  CK_LOCKMUTEX lock = nullptr;
  CK_UNLOCKMUTEX unlock = nullptr;
};

class CCritical {
 public:
  // Lazy locks are created at their first Lock (or an explicit Create), not
  // at construction: module-wide singletons use them, so that they exist
  // before the application's callbacks are known without blocking them.
  enum Creation { kNow, kLazy };

  explicit CCritical(Creation creation = kNow);
  ~CCritical();
  CCritical(const CCritical&) = delete;
  CCritical& operator=(const CCritical&) = delete;

  CK_RV Create();
  CK_RV Destroy();
  CK_RV Lock();
  CK_RV Unlock();

  // Installs the application's callbacks (null: the built-in ones) while no
  // lock exists. All four or none; a partial set is refused.
  static CK_RV SetMutexFunctions(const CK_C_INITIALIZE_ARGS* args);
  // Back to the built-in operations, when no lock exists (tests, unload).
  static void ResetMutexFunctions();
  // Number of locks created now.
  static int LockCount();

  bool HeldByCurrentThread() const;

 private:
  CK_RV CreateLocked();

  std::atomic<void*> mutex_{nullptr};
  CriticalOperations ops_;  // the operations this lock was created with
  bool created_ = false;
  std::atomic<bool> lazy_{false};
  std::atomic<pid_t> owner_{0};
  std::atomic<uint32_t> count_{0};
};

// Holds a CCritical for one scope.
class CCriticalGuard {
 public:
  explicit CCriticalGuard(CCritical& lock) : lock_(lock), result_(lock.Lock()) {}
  ~CCriticalGuard() {
    if (result_ == 0) lock_.Unlock();
  }
  CCriticalGuard(const CCriticalGuard&) = delete;
  CCriticalGuard& operator=(const CCriticalGuard&) = delete;
  CK_RV result() const { return result_; }

 private:
  CCritical& lock_;
  CK_RV result_;
};
