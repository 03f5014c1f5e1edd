// Threads of the suite. A thread is never killed: its routine watches a stop
// flag and waits only in waits that a stop interrupts, and whoever stops it
// joins it after a bounded wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class CThread {
 public:
  using Routine = void (*)(CThread& thread, void* context);

  CThread() = default;
  // Asks the routine to stop and joins it.
  ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts the routine; false when the thread could not be made or one is
  // running already.
  bool Start(Routine routine, void* context);

  // For the routine: whether a stop was asked for, and a wait of at most the
  // given time that a stop ends at once (true when a stop was asked for).
  bool StopRequested() const;
  bool WaitForStop(uint32_t milliseconds);

  void RequestStop();
  // Asks for a stop and waits up to the bound for the routine to end; true
  // when it ended and was joined.
  bool Stop(uint32_t boundMilliseconds);
  bool Finished() const;

 private:
  void Run(Routine routine, void* context);

  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool finished_ = false;
  std::thread thread_;
};

// Starts a thread with the routine; null when it could not be started.
std::unique_ptr<CThread> ThreadStart(CThread::Routine routine, void* context);
// Ends a thread whose owner's own bounded wait has run out: asks it to stop
// and joins it within the bound; false when it did not end in time (it keeps
// running until it sees the stop, and is joined when the object goes).
bool ThreadTerminate(CThread* thread, uint32_t boundMilliseconds);
