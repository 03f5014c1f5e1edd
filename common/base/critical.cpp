/*
 * Builds a recursive lock on top of a mutex that is reached only through four function pointers.
 * One registry holds the operations for new locks and the count of created ones, and each lock
 * copies the operations when it is created. Lock and Unlock track the owning thread and the
 * nesting depth themselves, so the underlying mutex is touched only at the outermost level and
 * need not be recursive. The operations can be exchanged only while the count is zero, so
 * callbacks have to be installed before the first lock is created.
 */
#include "common/base/critical.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "common/base/trace.h"

namespace {

CK_RV DefaultCreate(CK_VOID_PTR_PTR mutex) {
  auto* m = new (std::nothrow) pthread_mutex_t;
  if (m == nullptr) return CKR_HOST_MEMORY;
  if (pthread_mutex_init(m, nullptr) != 0) {
    delete m;
    return CKR_HOST_MEMORY;
  }
  *mutex = m;
  return CKR_OK;
}

CK_RV DefaultDestroy(void* mutex) {
  auto* m = static_cast<pthread_mutex_t*>(mutex);
  pthread_mutex_destroy(m);
  delete m;
  return CKR_OK;
}

CK_RV DefaultLock(void* mutex) {
  return pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex)) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV DefaultUnlock(void* mutex) {
  return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

constexpr CriticalOperations kDefaults{DefaultCreate, DefaultDestroy, DefaultLock, DefaultUnlock};

// The module-wide state: the operations for new locks and the number of
// locks created. Changed only at creation and destruction of locks and while
// the callbacks are installed, all under one plain mutex.
struct Registry {
  std::mutex lock;
  CriticalOperations ops = kDefaults;
  int count = 0;
};

// Built on first use, so a CCritical constructed during static initialization finds it ready
// whatever the order of the source files.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Cached per thread, so gettid runs once in each. Thread ids are positive, which lets 0 in owner_
// mean that nobody holds the lock.
pid_t CurrentThreadId() {
  static thread_local pid_t id = gettid();
  return id;
}

}  // namespace

// A lazy lock only sets a mark and is not counted, so callbacks can still be installed after it.
// The result of Create is dropped here; a failure shows up as CKR_GENERAL_ERROR from Lock.
CCritical::CCritical(Creation creation) {
  if (creation == kLazy) {
    lazy_.store(true, std::memory_order_relaxed);
  } else {
    Create();
  }
}

CCritical::~CCritical() { Destroy(); }

CK_RV CCritical::Create() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  return CreateLocked();
}

// The caller holds registry.lock. Lock calls this directly because Create would take that
// non-recursive mutex a second time and hang.
CK_RV CCritical::CreateLocked() {
  if (created_) {
    lazy_.store(false, std::memory_order_release);
    return CKR_OK;
  }
  Registry& registry = TheRegistry();
  created_ = true;
  owner_.store(0, std::memory_order_relaxed);
  count_.store(0, std::memory_order_relaxed);
  // Counted before the operation runs; Destroy goes by created_ rather than by the mutex, so the
  // count is balanced even if create fails.
  ++registry.count;
  if (mutex_.load(std::memory_order_relaxed) != nullptr) return CKR_GENERAL_ERROR;
  ops_ = registry.ops;
  void* mutex = nullptr;
  CK_RV rv = ops_.create(&mutex);
  // The mutex is published after the operations, and the lazy mark is
  // cleared after the mutex: a thread that sees either sees what precedes it.
  if (rv == CKR_OK) mutex_.store(mutex, std::memory_order_release);
  lazy_.store(false, std::memory_order_release);
  return rv;
}

// A second call finds created_ false and changes no count, so an explicit Destroy followed by the
// destructor is fine.
CK_RV CCritical::Destroy() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  lazy_.store(false, std::memory_order_relaxed);
  if (!created_) return CKR_OK;
  void* mutex = mutex_.load(std::memory_order_relaxed);
  CK_RV rv = mutex != nullptr ? ops_.destroy(mutex) : CKR_GENERAL_ERROR;
  mutex_.store(nullptr, std::memory_order_relaxed);
  --registry.count;
  created_ = false;
  return rv;
}

CK_RV CCritical::Lock() {
  void* mutex = mutex_.load(std::memory_order_acquire);
  if (mutex == nullptr) {
    if (lazy_.load(std::memory_order_acquire)) {
      Registry& registry = TheRegistry();
      std::lock_guard<std::mutex> guard(registry.lock);
      // Tested again under the registry mutex: of two threads racing to the first Lock, the later
      // one finds the mark cleared and uses the mutex already made.
      if (lazy_.load(std::memory_order_relaxed)) CreateLocked();
    }
    mutex = mutex_.load(std::memory_order_acquire);
  }
  if (mutex == nullptr) return CKR_GENERAL_ERROR;
  pid_t self = CurrentThreadId();
  // Only the owning thread can find its own id here, so no mutex is needed.
  if (owner_.load(std::memory_order_relaxed) == self && count_.load(std::memory_order_relaxed) > 0) {
    count_.fetch_add(1, std::memory_order_relaxed);
    return CKR_OK;
  }
  CK_RV rv = ops_.lock(mutex);
  if (rv != CKR_OK) {
    Trace("Critical - Failed to lock");
    return rv;
  }
  owner_.store(self, std::memory_order_relaxed);
  count_.store(1, std::memory_order_relaxed);
  return CKR_OK;
}

// Three nested Locks raise the count to 3; two Unlocks only lower it to 1, and the third releases
// the mutex.
CK_RV CCritical::Unlock() {
  void* mutex = mutex_.load(std::memory_order_acquire);
  if (mutex == nullptr) return CKR_GENERAL_ERROR;
  if (owner_.load(std::memory_order_relaxed) != CurrentThreadId()) return CKR_GENERAL_ERROR;
  uint32_t count = count_.load(std::memory_order_relaxed);
  if (count == 0) return CKR_GENERAL_ERROR;
  if (count > 1) {
    count_.store(count - 1, std::memory_order_relaxed);
    return CKR_OK;
  }
  // Cleared before the release, because afterwards another thread may already have stored its own
  // id, which a late clear would wipe out.
  owner_.store(0, std::memory_order_relaxed);
  count_.store(0, std::memory_order_relaxed);
  CK_RV rv = ops_.unlock(mutex);
  if (rv != CKR_OK) Trace("Critical - Failed to unlock");
  return rv;
}

bool CCritical::HeldByCurrentThread() const {
  return owner_.load(std::memory_order_relaxed) == CurrentThreadId() &&
         count_.load(std::memory_order_relaxed) > 0;
}

CK_RV CCritical::SetMutexFunctions(const CK_C_INITIALIZE_ARGS* args) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  if (registry.count > 0) {
    Trace("Critical - INTERNAL ERROR, external pointers disabled");
    return CKR_OK;
  }
  if (args == nullptr) {
    Trace("Critical - Internal mutexes enabled");
    return CKR_OK;
  }
  const CriticalOperations callbacks{args->CreateMutex, args->DestroyMutex, args->LockMutex,
                                     args->UnlockMutex};
  // Each comparison adds 0 or 1: a sum of 0 keeps the current operations, 1 to 3 is a partial set,
  // 4 installs them.
  int given = (callbacks.create != nullptr) + (callbacks.destroy != nullptr) + (callbacks.lock != nullptr) +
              (callbacks.unlock != nullptr);
  if (given == 0) return CKR_OK;
  if (given != 4) {
    Trace("Critical - Bad arguments");
    return CKR_ARGUMENTS_BAD;
  }
  registry.ops = callbacks;
  Trace("Critical - External mutexes enabled");
  return CKR_OK;
}

void CCritical::ResetMutexFunctions() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  if (registry.count == 0) registry.ops = kDefaults;
}

int CCritical::LockCount() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  return registry.count;
}
