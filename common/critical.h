// The suite's one lock class: a recursive lock owned by a thread, whose
// underlying mutex is made, taken, released and destroyed through four
// replaceable operations. Inside the PKCS #11 module an application may hand
// its own mutex callbacks over; they take effect for every lock created
// afterwards. Results are PKCS #11 return values.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

// The four operations, shaped like the PKCS #11 mutex callbacks.
struct CriticalOperations {
  unsigned long (*create)(void** mutex) = nullptr;
  unsigned long (*destroy)(void* mutex) = nullptr;
  unsigned long (*lock)(void* mutex) = nullptr;
  unsigned long (*unlock)(void* mutex) = nullptr;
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

  unsigned long Create();
  unsigned long Destroy();
  unsigned long Lock();
  unsigned long Unlock();

  // Installs the application's callbacks (null: the built-in ones) while no
  // lock exists. All four or none; a partial set is refused.
  static unsigned long SetMutexFunctions(const CriticalOperations* callbacks);
  // Back to the built-in operations, when no lock exists (tests, unload).
  static void ResetMutexFunctions();
  // Number of locks created now.
  static int LockCount();

  bool HeldByCurrentThread() const;

 private:
  unsigned long CreateLocked();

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
  unsigned long result() const { return result_; }

 private:
  CCritical& lock_;
  unsigned long result_;
};
