/*
 * Runs one routine on a std::thread and ends it by cooperation. stop_ and finished_ both sit under
 * lock_ and share changed_, so the same condition variable wakes the routine in WaitForStop and
 * the owner in Stop. thread_ is used without the lock, so starting, stopping and destroying belong
 * to one owning thread.
 */
#include "common/base/thread.h"

#include <chrono>
#include <system_error>

#include "common/base/trace.h"

CThread::~CThread() {
  // The join has no bound, so destruction blocks until the routine returns.
  RequestStop();
  if (thread_.joinable()) thread_.join();
}

bool CThread::Start(Routine routine, void* context) {
  if (routine == nullptr || thread_.joinable()) return false;
  {
    // Cleared before the thread exists, so a restarted routine cannot see the previous run's stop.
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = false;
    finished_ = false;
  }
  try {
    thread_ = std::thread(&CThread::Run, this, routine, context);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void CThread::Run(Routine routine, void* context) {
  routine(*this, context);
  std::lock_guard<std::mutex> guard(lock_);
  finished_ = true;
  changed_.notify_all();
}

bool CThread::StopRequested() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stop_;
}

bool CThread::WaitForStop(uint32_t milliseconds) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return stop_; });
}

void CThread::RequestStop() {
  std::lock_guard<std::mutex> guard(lock_);
  stop_ = true;
  changed_.notify_all();
}

bool CThread::Stop(uint32_t boundMilliseconds) {
  RequestStop();
  if (!thread_.joinable()) return true;
  {
    std::unique_lock<std::mutex> guard(lock_);
    // join takes no timeout, so the bound is spent waiting for finished_. On a timeout the thread
    // stays joinable and stop_ stays set, so Stop can be called again.
    if (!changed_.wait_for(guard, std::chrono::milliseconds(boundMilliseconds),
                           [this] { return finished_; })) {
      return false;
    }
  }
  thread_.join();
  return true;
}

bool CThread::Finished() const {
  std::lock_guard<std::mutex> guard(lock_);
  return finished_;
}

std::unique_ptr<CThread> ThreadStart(CThread::Routine routine, void* context) {
  auto thread = std::make_unique<CThread>();
  if (!thread->Start(routine, context)) return nullptr;
  return thread;
}

bool ThreadTerminate(CThread* thread, uint32_t boundMilliseconds) {
  if (thread == nullptr) return false;
  Trace("Thread - Terminate %p", static_cast<void*>(thread));
  bool ended = thread->Stop(boundMilliseconds);
  Trace("Thread - Terminate %p %s", static_cast<void*>(thread), ended ? "done" : "FAILED, still running");
  return ended;
}
