/*
 * A recursive lock on top of replaceable mutex operations. A CCritical gets its mutex from the
 * installed operations at construction or, when lazy, at its first Lock; it tracks nesting itself
 * with an owner thread id and a depth, so the mutex underneath need not be recursive. Creation,
 * destruction and changes of the operations go through one registry mutex, which locking an
 * already created object does not touch. Callbacks are taken only while no created lock exists, so
 * they must be installed before that.
 */
#include "common/critical.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "common/trace.h"

namespace {

constexpr unsigned long kOk = 0;
constexpr unsigned long kHostMemory = 2;
constexpr unsigned long kGeneralError = 5;
constexpr unsigned long kArgumentsBad = 7;

// The output is written only on success; a mutex that fails to initialise is freed here and never
// handed out.
unsigned long DefaultCreate(void** mutex) {
  auto* m = new (std::nothrow) pthread_mutex_t;
  if (m == nullptr) return kHostMemory;
  if (pthread_mutex_init(m, nullptr) != 0) {
    delete m;
    return kHostMemory;
  }
  *mutex = m;
  return kOk;
}

unsigned long DefaultDestroy(void* mutex) {
  auto* m = static_cast<pthread_mutex_t*>(mutex);
  pthread_mutex_destroy(m);
  delete m;
  return kOk;
}

unsigned long DefaultLock(void* mutex) {
  return pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex)) == 0 ? kOk : kGeneralError;
}

unsigned long DefaultUnlock(void* mutex) {
  return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)) == 0 ? kOk : kGeneralError;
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

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Kept per thread, so the system call is made only on a thread's first use.
pid_t CurrentThreadId() {
  static thread_local pid_t id = gettid();
  return id;
}

}  // namespace

// A lazy lock is not counted until its first use, so it does not stop callbacks from being
// installed before then. A failure of Create is not reported here: the mutex stays null and Lock
// returns kGeneralError.
CCritical::CCritical(Creation creation) {
  if (creation == kLazy) {
    lazy_.store(true, std::memory_order_relaxed);
  } else {
    Create();
  }
}

CCritical::~CCritical() { Destroy(); }

unsigned long CCritical::Create() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  return CreateLocked();
}

// The caller must hold the registry lock; it is not recursive, so taking it again here would
// deadlock.
unsigned long CCritical::CreateLocked() {
  if (created_) {
    lazy_.store(false, std::memory_order_release);
    return kOk;
  }
  Registry& registry = TheRegistry();
  // Marked and counted before the mutex is made, so even a failed creation counts until Destroy.
  // Lock does not try again after such a failure, since the lazy mark is cleared below.
  created_ = true;
  owner_.store(0, std::memory_order_relaxed);
  count_.store(0, std::memory_order_relaxed);
  ++registry.count;
  if (mutex_.load(std::memory_order_relaxed) != nullptr) return kGeneralError;
  // The object's own copy lets Lock and Unlock call the operations without the registry lock, and
  // has the mutex destroyed by the same set that made it.
  ops_ = registry.ops;
  void* mutex = nullptr;
  unsigned long rv = ops_.create(&mutex);
  // The mutex is published after the operations, and the lazy mark is
  // cleared after the mutex: a thread that sees either sees what precedes it.
  if (rv == kOk) mutex_.store(mutex, std::memory_order_release);
  lazy_.store(false, std::memory_order_release);
  return rv;
}

// No thread may hold or wait for the lock at this point, as nothing here checks for that. The
// object is uncounted even when destroying the mutex fails or there was none to destroy.
unsigned long CCritical::Destroy() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  lazy_.store(false, std::memory_order_relaxed);
  if (!created_) return kOk;
  void* mutex = mutex_.load(std::memory_order_relaxed);
  unsigned long rv = mutex != nullptr ? ops_.destroy(mutex) : kGeneralError;
  mutex_.store(nullptr, std::memory_order_relaxed);
  --registry.count;
  created_ = false;
  return rv;
}

unsigned long CCritical::Lock() {
  void* mutex = mutex_.load(std::memory_order_acquire);
  if (mutex == nullptr) {
    if (lazy_.load(std::memory_order_acquire)) {
      Registry& registry = TheRegistry();
      std::lock_guard<std::mutex> guard(registry.lock);
      // Looked at again under the registry lock, because another thread may have created the mutex
      // while this one waited.
      if (lazy_.load(std::memory_order_relaxed)) CreateLocked();
    }
    mutex = mutex_.load(std::memory_order_acquire);
  }
  if (mutex == nullptr) return kGeneralError;
  pid_t self = CurrentThreadId();
  // Only the owning thread can find its own id here, so no mutex is needed.
  if (owner_.load(std::memory_order_relaxed) == self && count_.load(std::memory_order_relaxed) > 0) {
    // Nested locking only raises the depth: after two Locks it is 2, the first Unlock takes it to
    // 1, and the second releases the mutex.
    count_.fetch_add(1, std::memory_order_relaxed);
    return kOk;
  }
  unsigned long rv = ops_.lock(mutex);
  if (rv != kOk) {
    Trace("Critical - Failed to lock");
    return rv;
  }
  owner_.store(self, std::memory_order_relaxed);
  count_.store(1, std::memory_order_relaxed);
  return kOk;
}

unsigned long CCritical::Unlock() {
  void* mutex = mutex_.load(std::memory_order_acquire);
  if (mutex == nullptr) return kGeneralError;
  if (owner_.load(std::memory_order_relaxed) != CurrentThreadId()) return kGeneralError;
  uint32_t count = count_.load(std::memory_order_relaxed);
  if (count == 0) return kGeneralError;
  if (count > 1) {
    count_.store(count - 1, std::memory_order_relaxed);
    return kOk;
  }
  // Cleared while the mutex is still held. Done after the unlock, it could wipe the owner and
  // depth the next thread had just stored.
  owner_.store(0, std::memory_order_relaxed);
  count_.store(0, std::memory_order_relaxed);
  unsigned long rv = ops_.unlock(mutex);
  if (rv != kOk) Trace("Critical - Failed to unlock");
  return rv;
}

bool CCritical::HeldByCurrentThread() const {
  return owner_.load(std::memory_order_relaxed) == CurrentThreadId() &&
         count_.load(std::memory_order_relaxed) > 0;
}

unsigned long CCritical::SetMutexFunctions(const CriticalOperations* callbacks) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  // The result is kOk here too, so success does not tell the caller that the callbacks were taken.
  if (registry.count > 0) {
    Trace("Critical - INTERNAL ERROR, external pointers disabled");
    return kOk;
  }
  if (callbacks == nullptr) {
    Trace("Critical - Internal mutexes enabled");
    return kOk;
  }
  int given = (callbacks->create != nullptr) + (callbacks->destroy != nullptr) +
              (callbacks->lock != nullptr) + (callbacks->unlock != nullptr);
  if (given == 0) return kOk;
  // All four or none: a set with only create and lock counts 2 and is refused, since a mutex made
  // by one set cannot be handled by another.
  if (given != 4) {
    Trace("Critical - Bad arguments");
    return kArgumentsBad;
  }
  registry.ops = *callbacks;
  Trace("Critical - External mutexes enabled");
  return kOk;
}

void CCritical::ResetMutexFunctions() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  // Does nothing while created locks remain, so a caller has to destroy them first.
  if (registry.count == 0) registry.ops = kDefaults;
}

int CCritical::LockCount() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  return registry.count;
}
