/*
 * Passes requests between processes of one user through POSIX shared memory: a control segment and
 * a data block for the channel, and a separate object with a mutex and an event for each area.
 * Join makes the process a client of a living server or, for a candidate, the server itself.
 * Whether a server lives is read from the fcntl write lock it holds on the control segment, which
 * the kernel drops when the process ends. A client calls LockChannel, Exchange and UnlockChannel
 * in that order, while the server alternates WaitForWork and Reply. Mutexes are robust and
 * condition waits are cut into slices, so a peer's death does not block the other side for good.
 */
#include "platform/sso_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace platform {

namespace {

constexpr uint32_t kControlMagic = 0x4F535356;  // "VSSO"
constexpr int kSliceMs = 100;
// With the 20 ms pause between attempts, Join sleeps for about 600 ms at most.
constexpr int kJoinAttempts = 30;
// An area's data lies below this offset and its Sync from there on; the static_assert in
// CSsoArea::Create keeps the two apart.
constexpr size_t kAreaSyncOffset = 512;

size_t PageRound(size_t size) {
  long page = sysconf(_SC_PAGESIZE);
  size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
  // Rounds up to whole pages: with 4096-byte pages, 1024 gives 4096, and 4096 stays 4096.
  return (size + p - 1) / p * p;
}

timespec Deadline(clockid_t clock, int ms) {
  timespec t{};
  clock_gettime(clock, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // The timed waits refuse a nanosecond field of a full second or more. At 0.95 s, adding 100 ms
  // gives 1050000000 ns, which becomes one second and 50000000 ns; the part added is below a
  // second, so one carry is enough.
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

bool Passed(const timespec& deadline) {
  timespec now{};
  // Only deadlines made with CLOCK_MONOTONIC may be compared here.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

bool InitRobustMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  // Process sharing is needed because the mutex lies in shared memory, and robustness makes a lock
  // return EOWNERDEAD instead of hanging when its holder has died.
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

bool InitSharedCondition(pthread_cond_t* condition) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
  bool ok = pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
            pthread_cond_init(condition, &attr) == 0;
  pthread_condattr_destroy(&attr);
  return ok;
}

// A mutex whose holder died is taken over as it stands: the state it guards
// is a few flags that every user re-checks.
int Recover(pthread_mutex_t* mutex, int rc) {
  if (rc == EOWNERDEAD) {
    // Without this call the next unlock would make the mutex permanently unusable for every
    // process.
    pthread_mutex_consistent(mutex);
    return 0;
  }
  return rc;
}

bool LockRobust(pthread_mutex_t* mutex) { return Recover(mutex, pthread_mutex_lock(mutex)) == 0; }

bool LockRobustWithin(pthread_mutex_t* mutex, int ms) {
  // pthread_mutex_timedlock measures against the real-time clock, unlike the condition waits.
  timespec deadline = Deadline(CLOCK_REALTIME, ms);
  return Recover(mutex, pthread_mutex_timedlock(mutex, &deadline)) == 0;
}

// One slice of a condition wait; false when the mutex could not be taken
// back.
bool WaitSlice(pthread_cond_t* condition, pthread_mutex_t* mutex) {
  timespec deadline = Deadline(CLOCK_MONOTONIC, kSliceMs);
  int rc = Recover(mutex, pthread_cond_timedwait(condition, mutex, &deadline));
  // A timeout counts as success: the callers loop, testing their condition again along with the
  // server's life, the deadline or the give-up callback, about every 100 ms.
  return rc == 0 || rc == ETIMEDOUT;
}

class CHeld {
 public:
  // Locking can fail, so code that depends on the guarded state asks held() first; the destructor
  // unlocks only what was obtained.
  explicit CHeld(pthread_mutex_t* mutex) : mutex_(mutex), held_(LockRobust(mutex)) {}
  ~CHeld() {
    if (held_) pthread_mutex_unlock(mutex_);
  }
  CHeld(const CHeld&) = delete;
  CHeld& operator=(const CHeld&) = delete;
  bool held() const { return held_; }

 private:
  pthread_mutex_t* mutex_;
  bool held_;
};

// Pairs with StoreRelease: a reader that sees the stored value also sees what the writer wrote
// before it.
uint32_t LoadAcquire(const uint32_t& value) { return __atomic_load_n(&value, __ATOMIC_ACQUIRE); }
void StoreRelease(uint32_t& value, uint32_t v) { __atomic_store_n(&value, v, __ATOMIC_RELEASE); }

}  // namespace

std::string SsoNameKey(std::string_view prefix) {
  return ReadOrMakeKeyFile(PrivateTempFolder(prefix), kSsoKeyFile, kSsoKeyLength);
}

std::string SsoObjectName(std::string_view prefix, std::string_view word) {
  return SsoObjectName(prefix, SsoNameKey(prefix), word);
}

std::string SsoObjectName(std::string_view prefix, std::string_view key, std::string_view word) {
  // Without a key there is no name. Create and Open refuse an empty one, and Join skips its
  // attempts and returns kNone.
  if (key.empty()) return {};
  return "/" + std::string(prefix) + "-" + std::to_string(geteuid()) + "-" + std::string(key) + "-" +
         std::string(word);
}

std::string SsoShownName(std::string_view prefix, std::string_view word) {
  // The key's place is taken by '*', so this text is for display and does not open the object.
  return "/" + std::string(prefix) + "-" + std::to_string(geteuid()) + "-*-" + std::string(word);
}

// ---- CSharedMemory ----

bool CSharedMemory::Create(const std::string& name, size_t size) {
  Close();
  if (name.empty()) return false;
  // O_EXCL makes creation fail on an existing object, so of several candidates only one can create
  // the control segment.
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode is set again past the umask, which may have narrowed it only.
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 || !Map(fd, size)) {
    // Map comes last in the chain and takes the descriptor only on success, so on failure it is
    // still ours to close here.
    close(fd);
    shm_unlink(name.c_str());
    return false;
  }
  return true;
}

bool CSharedMemory::Open(const std::string& name, size_t size) {
  Close();
  if (name.empty()) return false;
  int fd = shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    // Another user's object with a mode that keeps us out.
    if (errno == EACCES) errno = EPERM;
    return false;
  }
  struct stat st {};
  // The checks run on the opened descriptor, so the object examined is the one mapped. A wrong
  // owner, mode, type or size is reported as EPERM, the value by which Attach and Serve recognise
  // a foreign object.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
      static_cast<size_t>(st.st_size) != size || !Map(fd, size)) {
    close(fd);
    errno = EPERM;
    return false;
  }
  return true;
}

bool CSharedMemory::Map(int fd, size_t size) {
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return false;
  // Kept open after mapping, because the control segment's lock is taken and queried through it.
  fd_ = fd;
  data_ = static_cast<uint8_t*>(data);
  size_ = size;
  return true;
}

void CSharedMemory::Close() {
  if (data_ != nullptr) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
  data_ = nullptr;
  fd_ = -1;
  size_ = 0;
}

bool CSharedMemory::Unlink(const std::string& name) { return shm_unlink(name.c_str()) == 0; }

// ---- CSsoChannel ----

// Lives in the control segment, the same build on both sides.
struct CSsoChannel::Control {
  uint32_t magic;
  // Set last in Serve and cleared first in Leave, so a client that reads 1 finds the other fields
  // filled in.
  uint32_t ready;
  int32_t serverPid;
  uint32_t reserved;
  pthread_mutex_t channel;  // one exchange at a time, across processes
  pthread_mutex_t state;    // guards what follows
  pthread_cond_t work;
  pthread_cond_t done;
  uint32_t workPending;
  uint32_t busy;  // the server holds a request it has not answered
  // Compared only for equality, so wrapping past the largest value does no harm.
  uint32_t requestSequence;
  uint32_t replySequence;
};

namespace {
constexpr size_t kControlSize = 4096;
}

CSsoChannel::Control* CSsoChannel::control() const { return reinterpret_cast<Control*>(control_.data()); }

pid_t CSsoChannel::LockHolder() const {
  if (!control_.Valid()) return 0;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // F_GETLK reports only a lock that would conflict, never the caller's own. That is why
  // ServerAlive answers for the server role without asking.
  if (fcntl(control_.fd(), F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return 0;
  return lock.l_pid;
}

bool CSsoChannel::ServerAlive() const {
  if (role_ == Role::kServer) return true;
  if (role_ != Role::kClient) return false;
  pid_t holder = LockHolder();
  // The lock alone is not enough: a candidate clearing away a dead server's segment holds it
  // briefly too, but its pid is not the one recorded there.
  return holder > 0 && holder == control()->serverPid;
}

CSsoChannel::Role CSsoChannel::Join(std::string_view prefix, bool candidate, std::string* blockName) {
  static_assert(sizeof(Control) <= kControlSize);
  Leave();
  foreign_ = false;
  // One reading of the key for every name.
  key_ = SsoNameKey(prefix);
  blockName_ = SsoObjectName(prefix, key_, "FileMap");
  controlName_ = SsoObjectName(prefix, key_, "Ctl");
  if (blockName != nullptr) *blockName = SsoShownName(prefix, "FileMap");
  for (int attempt = 0; attempt < kJoinAttempts && !blockName_.empty(); ++attempt) {
    if (Attach(prefix)) return role_ = Role::kClient;
    // Attach leaves the segment open in one case only, a lock holder that is not ready, so Valid()
    // here means someone is starting up.
    bool someoneLives = control_.Valid();
    control_.Close();
    if (foreign_) break;
    if (candidate && !someoneLives && Serve(prefix)) return role_ = Role::kServer;
    // With no server in sight, a process that may not serve has nothing to wait for; a candidate
    // that lost the race tries again and may attach as a client.
    if (foreign_ || (!someoneLives && !candidate)) break;
    // A server starting or a candidate taking over: look again shortly.
    usleep(20000);
  }
  block_.Close();
  control_.Close();
  return Role::kNone;
}

// Leaves the control segment open (and false) when a server lives that is
// not ready yet.
bool CSsoChannel::Attach(std::string_view) {
  if (!control_.Open(controlName_, kControlSize)) {
    foreign_ = errno == EPERM;
    return false;
  }
  pid_t holder = LockHolder();
  Control* c = control();
  // An unlocked segment belongs to no living server. Closing it tells Join that the place is free.
  if (holder <= 0) {
    control_.Close();
    return false;
  }
  // ready is loaded first, since magic and serverPid mean something only once it is 1.
  if (LoadAcquire(c->ready) != 1 || c->magic != kControlMagic || c->serverPid != holder) return false;
  if (!block_.Open(blockName_, kSsoBlockSize)) {
    foreign_ = errno == EPERM;
    control_.Close();
    return false;
  }
  return true;
}

bool CSsoChannel::Serve(std::string_view) {
  // A control segment left by a dead server: whoever takes its lock first
  // removes it.
  CSharedMemory stale;
  if (!stale.Open(controlName_, kControlSize) && errno == EPERM) {
    foreign_ = true;
    return false;
  }
  if (stale.Valid()) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_SETLK does not wait: a candidate that fails to get the lock returns false, and Join looks
    // again after its pause.
    if (fcntl(stale.fd(), F_SETLK, &lock) != 0) return false;
    CSharedMemory::Unlink(controlName_);
    CSharedMemory::Unlink(blockName_);
    stale.Close();
  }
  if (!control_.Create(controlName_, kControlSize)) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  Control* c = control();
  // The lock is taken before ready is set, because clients treat an unlocked segment as a dead
  // one.
  if (fcntl(control_.fd(), F_SETLK, &lock) != 0 || !InitRobustMutex(&c->channel) ||
      !InitRobustMutex(&c->state) || !InitSharedCondition(&c->work) || !InitSharedCondition(&c->done)) {
    CSharedMemory::Unlink(controlName_);
    control_.Close();
    return false;
  }
  // A block without its control segment is a dead server's too, unless it
  // is another user's.
  if (!block_.Create(blockName_, kSsoBlockSize)) {
    CSharedMemory existing;
    foreign_ = !existing.Open(blockName_, kSsoBlockSize) && errno == EPERM;
    existing.Close();
    if (foreign_ || !(CSharedMemory::Unlink(blockName_) && block_.Create(blockName_, kSsoBlockSize))) {
      CSharedMemory::Unlink(controlName_);
      control_.Close();
      return false;
    }
  }
  c->magic = kControlMagic;
  c->serverPid = getpid();
  // Publishes the segment; everything a client uses has to be in place before this store.
  StoreRelease(c->ready, 1);
  return true;
}

void CSsoChannel::Leave() {
  if (role_ == Role::kServer) {
    // New clients are turned away before the names go. The lock itself ends when control_ is
    // closed below, and clients see the server as gone from then on.
    StoreRelease(control()->ready, 0);
    CSharedMemory::Unlink(blockName_);
    CSharedMemory::Unlink(controlName_);
  }
  role_ = Role::kNone;
  block_.Close();
  control_.Close();
}

bool CSsoChannel::LockChannel(int timeoutMs) {
  if (role_ == Role::kNone || !ServerAlive()) return false;
  Control* c = control();
  // The timeout applies to this lock and again to the wait for an idle server, so a call can take
  // about twice timeoutMs. On true the channel stays locked until UnlockChannel.
  if (!LockRobustWithin(&c->channel, timeoutMs)) return false;
  // A late reply to an earlier exchange must land before this request is
  // written.
  timespec deadline = Deadline(CLOCK_MONOTONIC, timeoutMs);
  bool idle = false;
  {
    CHeld state(&c->state);
    // An exchange that timed out may have left its request pending or in the server's hands;
    // either flag keeps the next client waiting.
    while (state.held() && !(idle = c->busy == 0 && c->workPending == 0)) {
      if (!ServerAlive() || Passed(deadline) || !WaitSlice(&c->done, &c->state)) break;
    }
  }
  if (!idle) pthread_mutex_unlock(&c->channel);
  return idle;
}

void CSsoChannel::UnlockChannel() {
  if (control_.Valid()) pthread_mutex_unlock(&control()->channel);
}

SsoWait CSsoChannel::Exchange(int replyBoundMs) {
  Control* c = control();
  timespec deadline = Deadline(CLOCK_MONOTONIC, replyBoundMs);
  CHeld state(&c->state);
  if (!state.held()) return SsoWait::kFailed;
  // Needs the channel lock from LockChannel. The number ties the reply to this request: if 7 timed
  // out and its answer comes late, a wait for 8 goes on.
  uint32_t sequence = ++c->requestSequence;
  c->workPending = 1;
  pthread_cond_broadcast(&c->work);
  // The reply is tested before life and deadline, so an answer that has landed counts even when
  // the time is up.
  while (c->replySequence != sequence) {
    if (!ServerAlive()) return SsoWait::kFailed;
    // The request is not withdrawn; the server may still take and answer it, which the next
    // LockChannel waits out.
    if (Passed(deadline)) return SsoWait::kTimeout;
    if (!WaitSlice(&c->done, &c->state)) return SsoWait::kFailed;
  }
  return SsoWait::kSignalled;
}

SsoWait CSsoChannel::WaitForWork(const GiveUp& giveUp) {
  Control* c = control();
  CHeld state(&c->state);
  if (!state.held()) return SsoWait::kFailed;
  while (c->workPending == 0) {
    // Called with the state mutex held, before each slice, so the callback must be short and must
    // not use this channel.
    if (giveUp && giveUp()) return SsoWait::kGiveUp;
    if (!WaitSlice(&c->work, &c->state)) return SsoWait::kFailed;
  }
  // Both flags change under one hold of the mutex, so LockChannel cannot find the channel idle
  // between taking the request and answering it.
  c->workPending = 0;
  c->busy = 1;
  taken_ = c->requestSequence;
  return SsoWait::kSignalled;
}

void CSsoChannel::Reply() {
  Control* c = control();
  CHeld state(&c->state);
  // Echoes the number noted by WaitForWork, so Reply belongs after a WaitForWork that returned
  // kSignalled.
  c->replySequence = taken_;
  c->busy = 0;
  pthread_cond_broadcast(&c->done);
}

// ---- CSsoArea ----

struct CSsoArea::Sync {
  pthread_mutex_t mutex;  // the area's own mutex
  pthread_mutex_t eventLock;
  pthread_cond_t event;
  // Stays 1 until a WaitEvent consumes it or ResetEvent clears it, so a signal sent before anyone
  // waits is not lost.
  uint32_t signalled;
};

namespace {
// The offset plus 512 bytes for Sync is 1024, one page of 4096 once rounded. Open demands exactly
// this size.
const size_t kAreaObjectSize = PageRound(kAreaSyncOffset + 512);
}

CSsoArea::Sync* CSsoArea::sync() const { return reinterpret_cast<Sync*>(memory_.data() + kAreaSyncOffset); }

bool CSsoArea::Create(std::string_view prefix, std::string_view key, pid_t pid) {
  static_assert(kSsoAreaSize <= kAreaSyncOffset && sizeof(Sync) <= 512);
  Close();
  std::string name = SsoObjectName(prefix, key, "Area-" + std::to_string(pid));
  // A leftover object with the same pid in its name is removed and creation tried once more.
  if (!memory_.Create(name, kAreaObjectSize) &&
      !(CSharedMemory::Unlink(name) && memory_.Create(name, kAreaObjectSize)))
    return false;
  Sync* s = sync();
  if (!InitRobustMutex(&s->mutex) || !InitRobustMutex(&s->eventLock) || !InitSharedCondition(&s->event)) {
    CSharedMemory::Unlink(name);
    memory_.Close();
    return false;
  }
  // Only Create records the name. Close keeps it, so Remove can still unlink the object after a
  // Close.
  name_ = name;
  pid_ = pid;
  return true;
}

bool CSsoArea::Open(std::string_view prefix, std::string_view key, pid_t pid) {
  Close();
  if (!memory_.Open(SsoObjectName(prefix, key, "Area-" + std::to_string(pid)), kAreaObjectSize)) return false;
  pid_ = pid;
  return true;
}

void CSsoArea::Remove() {
  if (!name_.empty()) CSharedMemory::Unlink(name_);
  name_.clear();
  Close();
}

void CSsoArea::Close() {
  memory_.Close();
  pid_ = 0;
}

bool CSsoArea::Lock() { return Valid() && LockRobust(&sync()->mutex); }
// Does not test Valid() as Lock does; call it only after a Lock that returned true.
void CSsoArea::Unlock() { pthread_mutex_unlock(&sync()->mutex); }

void CSsoArea::SetEvent() {
  CHeld held(&sync()->eventLock);
  sync()->signalled = 1;
  pthread_cond_broadcast(&sync()->event);
}

void CSsoArea::ResetEvent() {
  CHeld held(&sync()->eventLock);
  sync()->signalled = 0;
}

SsoWait CSsoArea::WaitEvent(const CSsoChannel::GiveUp& giveUp) {
  if (!Valid()) return SsoWait::kFailed;
  Sync* s = sync();
  CHeld held(&s->eventLock);
  if (!held.held()) return SsoWait::kFailed;
  while (s->signalled == 0) {
    if (giveUp && giveUp()) return SsoWait::kGiveUp;
    if (!WaitSlice(&s->event, &s->eventLock)) return SsoWait::kFailed;
  }
  // Consumes the signal: the broadcast wakes every waiter, but the first to get the mutex clears
  // the flag and the others go on waiting.
  s->signalled = 0;
  return SsoWait::kSignalled;
}

}  // namespace platform
