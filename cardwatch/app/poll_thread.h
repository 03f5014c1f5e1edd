// The card-event thread: every 200 ms it asks PC/SC (pcsc-lite) whether a
// card came or went in one of the first ten readers, and hands what it
// found to the dialog's thread through the callbacks given. It touches
// nothing but its own PC/SC context and the presence it keeps, which the
// dialog may read (Readers).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cardwatch {

inline constexpr int kPolledReaders = 10;

class CPollThread {
 public:
  // The answers of one pass; a failed context gives its PC/SC error.
  static constexpr long kChange = 0;
  static constexpr long kNoChange = 8;
  static constexpr long kNoReader = 0x11;

  // onChange after a pass that saw a change; onNoReader once, when there is
  // no reader, after which the thread ends. Both run on this thread and are
  // expected to hand the work over.
  CPollThread(std::function<void()> onChange, std::function<void()> onNoReader);
  ~CPollThread();
  CPollThread(const CPollThread&) = delete;
  CPollThread& operator=(const CPollThread&) = delete;

  void Start();
  // Ends the thread and waits for it.
  void Stop();
  // After a rebuild: the next pass only learns the presence again.
  void Reset();

  // One pass.
  long PollCardReaders();

  // What the last pass that could read the readers found: each polled
  // reader's name and whether a card is in it.
  struct Reader {
    std::string name;
    bool present = false;
  };
  std::vector<Reader> Readers();

 private:
  void Run();

  std::function<void()> onChange_, onNoReader_;
  std::atomic<int> firstPass_{0};
  std::array<std::atomic<int>, kPolledReaders> lastPresence_{};
  std::mutex readersLock_;
  std::vector<Reader> readers_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace cardwatch
