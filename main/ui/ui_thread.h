// The UI thread: every window of the suite lives on one thread. A host that
// has its own QApplication lends its thread; otherwise one thread is started
// at the first need and runs until the process ends (or UiShutdown). Show
// calls from other threads are queued to it while the caller waits, and a
// caller's requests can be cancelled as a group. Without a display every
// request answers its "unavailable" value, with a trace line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class QDialog;

// What a request answers when its group was cancelled: the cancel result of
// dialogs (2) and the cancel button of message boxes alike.
inline constexpr int kUiCancelled = 2;

// Decides on the first call: the host's QApplication, a UI thread of our own
// (after the display probe), or none. True when windows can be shown.
bool UiAvailable();
// True on the thread the windows live on.
bool UiOnUiThread();
// True when the decision was taken and no windows can be shown (no display,
// or a host without widgets); asking decides nothing.
bool UiFoundNoDisplay();

// Runs fn on the UI thread (at once when called there) and gives its result;
// 'unavailable' without a UI, kUiCancelled when the calling thread's group
// was cancelled before fn started. fn runs while the caller waits, so it may
// use the caller's objects.
int UiRun(const std::function<int()>& fn, int unavailable);

// Waits until ready() holds or the time is up, and tells which. On the UI
// thread it keeps handling events meanwhile (a local event loop woken every
// step), so requests of the threads it waits for still run.
bool UiWaitUntil(const std::function<bool()>& ready, uint32_t timeoutMs, uint32_t stepMs = 10);

// Ends the own UI thread: open windows are closed, the thread is joined, and
// later requests answer as without a display. Runs by itself when the
// process exits; a host's QApplication is left alone.
void UiShutdown();

// A group of requests, such as one worker's dialogs. Cancel (from any
// thread) answers the group's queued requests with kUiCancelled and closes
// its open dialogs and message boxes with their cancel result.
class CUiCancel {
 public:
  struct State;

  CUiCancel();
  ~CUiCancel();
  CUiCancel(const CUiCancel&) = delete;
  CUiCancel& operator=(const CUiCancel&) = delete;

  void Cancel();
  bool Cancelled() const;
  // Takes requests again after a Cancel.
  void Reset();

 private:
  friend class CUiCancelScope;
  std::shared_ptr<State> state_;
};

// While it lives, the requests of the thread that made it belong to the group.
class CUiCancelScope {
 public:
  explicit CUiCancelScope(CUiCancel& group);
  ~CUiCancelScope();
  CUiCancelScope(const CUiCancelScope&) = delete;
  CUiCancelScope& operator=(const CUiCancelScope&) = delete;

 private:
  std::shared_ptr<CUiCancel::State> previous_;
};

// Made on the UI thread around a modal loop: ends the dialog with the result
// when the group of the request that opened it is cancelled.
class CUiCancelWatch {
 public:
  CUiCancelWatch(QDialog* dialog, int result);
  ~CUiCancelWatch();
  CUiCancelWatch(const CUiCancelWatch&) = delete;
  CUiCancelWatch& operator=(const CUiCancelWatch&) = delete;

 private:
  std::shared_ptr<CUiCancel::State> group_;
  QDialog* dialog_;
};
