#include "main/ui/ui_thread.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/brand.h"
#include "common/base/trace.h"
#include "main/ui/display_probe.h"

namespace {

struct Request;

}  // namespace

struct CUiCancel::State {
  bool cancelled = false;
  std::vector<Request*> queued;
  std::vector<std::pair<QDialog*, int>> dialogs;  // open now; changed on the UI thread only
};

namespace {

enum class Mode { kUndecided, kOwnThread, kHost, kNone, kStopped };

struct Request {
  const std::function<int()>* fn = nullptr;
  std::shared_ptr<CUiCancel::State> group;
  enum { kQueued, kRunning, kDone } state = kQueued;
  int result = 0;
  int unavailable = 0;
};

struct UiThread {
  std::mutex decide;  // the first decision and the shutdown
  std::mutex mutex;   // requests and groups
  std::condition_variable changed;
  std::atomic<Mode> mode{Mode::kUndecided};
  const char* reason = "Dialog - No display";
  std::thread* thread = nullptr;  // kept: a thread that would not stop stays detached
  std::atomic<std::thread::id> id{};
  std::vector<std::shared_ptr<Request>> queued;
  std::promise<void> finished;
  // Qt frees the data of the thread that made the first application in its
  // own exit handlers, before objects it keeps for the process (the
  // platform plug-in) that still use it; one object of this thread that is
  // never destroyed keeps that data alive until the process ends.
  QObject* keeper = nullptr;
};

// Used by the exit handler, so it is never destroyed.
UiThread& G() {
  static UiThread* g = new UiThread;
  return *g;
}

thread_local std::shared_ptr<CUiCancel::State> t_scope;    // the calling thread's group
thread_local std::shared_ptr<CUiCancel::State> t_running;  // on the UI thread: the running request's

constexpr auto kStopBound = std::chrono::seconds(5);

void ExitHandler() { UiShutdown(); }

// Qt registers its own globals while windows are made; the handler must run
// before their destructors, so it is registered again after every request
// (it does its work once).
void RegisterExitHandler() {
  if (G().mode.load(std::memory_order_acquire) == Mode::kOwnThread) std::atexit(ExitHandler);
}

// The accessibility bridge wakes up on the UI thread whenever the desktop's
// answer comes, also after the last request, and Qt then makes globals of
// its own whose destructors run at exit before ours: the thread's end
// (QApplication's clean-up routines) would use them destroyed. Watching
// makes Qt's list of watchers now, before the handler; each change
// registers the handler again once the bridge has finished starting.
class CAccessibilityWatch : public QAccessible::ActivationObserver {
 public:
  void accessibilityActiveChanged(bool active) override {
    Trace("Dialog - Accessibility %s", active ? "on" : "off");
    QTimer::singleShot(0, [] { RegisterExitHandler(); });
  }
};

// A library must not write to its host's error output: Qt's messages go to
// the trace.
void QtMessageToTrace(QtMsgType type, const QMessageLogContext&, const QString& message) {
  static constexpr const char* kKinds[] = {"debug", "warning", "critical", "fatal", "info"};
  const char* kind = static_cast<size_t>(type) < std::size(kKinds) ? kKinds[type] : "message";
  Trace("Dialog - Qt %s: %s", kind, message.toUtf8().constData());
}

void UiThreadMain(std::string platform, std::shared_ptr<std::promise<bool>> ready) {
  // Qt keeps argc and argv for the application's life.
  static std::string name = Brand().prefix;
  static std::string platformName = std::move(platform);
  static char option[] = "-platform";
  static char* argv[] = {name.data(), option, platformName.data(), nullptr};
  static int argc = 3;
  qInstallMessageHandler(QtMessageToTrace);
  {
    QApplication app(argc, argv);
    G().keeper = new QObject;
    static CAccessibilityWatch* const watch = new CAccessibilityWatch;  // Qt keeps its address
    QAccessible::installActivationObserver(watch);
    app.setQuitOnLastWindowClosed(false);
    G().id.store(std::this_thread::get_id());
    Trace("Dialog - UI thread on '%s'", platformName.c_str());
    ready->set_value(true);
    app.exec();
  }
  G().finished.set_value();
}

Mode Decide() {
  UiThread& g = G();
  Mode mode = g.mode.load(std::memory_order_acquire);
  if (mode != Mode::kUndecided) return mode;
  std::lock_guard<std::mutex> lock(g.decide);
  mode = g.mode.load(std::memory_order_acquire);
  if (mode != Mode::kUndecided) return mode;
  if (QCoreApplication* app = QCoreApplication::instance(); app != nullptr) {
    mode = qobject_cast<QApplication*>(app) != nullptr ? Mode::kHost : Mode::kNone;
    g.reason = "Dialog - The host application shows no widgets";
  } else if (std::string platform = DisplayProbe(DisplayEnvironmentOfProcess(), DisplayCanConnect);
             platform.empty()) {
    mode = Mode::kNone;
  } else {
    auto ready = std::make_shared<std::promise<bool>>();
    std::future<bool> started = ready->get_future();
    g.thread = new std::thread(UiThreadMain, platform, ready);
    mode = started.get() ? Mode::kOwnThread : Mode::kNone;
  }
  g.mode.store(mode, std::memory_order_release);
  RegisterExitHandler();
  return mode;
}

void Unlist(Request* request) {
  UiThread& g = G();
  auto& all = g.queued;
  all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& r) { return r.get() == request; }),
            all.end());
  if (request->group) {
    auto& mine = request->group->queued;
    mine.erase(std::remove(mine.begin(), mine.end(), request), mine.end());
  }
}

int Call(const std::function<int()>& fn, int unavailable) {
  try {
    return fn();
  } catch (...) {
    Trace("Dialog - Failed to run a request");
    return unavailable;
  }
}

void RunQueued(const std::shared_ptr<Request>& request) {
  UiThread& g = G();
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (request->state != Request::kQueued) return;
    request->state = Request::kRunning;
    Unlist(request.get());
  }
  std::shared_ptr<CUiCancel::State> saved = std::exchange(t_running, request->group);
  int result = Call(*request->fn, request->unavailable);
  t_running = std::move(saved);
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    request->result = result;
    request->state = Request::kDone;
  }
  g.changed.notify_all();
}

bool Cancelled(const std::shared_ptr<CUiCancel::State>& group) {
  if (!group) return false;
  std::lock_guard<std::mutex> lock(G().mutex);
  return group->cancelled;
}

}  // namespace

bool UiAvailable() {
  Mode mode = Decide();
  return mode == Mode::kOwnThread || mode == Mode::kHost;
}

bool UiFoundNoDisplay() { return G().mode.load(std::memory_order_acquire) == Mode::kNone; }

bool UiOnUiThread() {
  switch (G().mode.load(std::memory_order_acquire)) {
    case Mode::kOwnThread:
      return std::this_thread::get_id() == G().id.load();
    case Mode::kHost:
      return QCoreApplication::instance() != nullptr &&
             QCoreApplication::instance()->thread() == QThread::currentThread();
    default:
      return false;
  }
}

int UiRun(const std::function<int()>& fn, int unavailable) {
  UiThread& g = G();
  Mode mode = Decide();
  if (mode != Mode::kOwnThread && mode != Mode::kHost) {
    Trace("%s", g.reason);
    return unavailable;
  }
  if (UiOnUiThread()) {
    std::shared_ptr<CUiCancel::State> saved = t_running;
    if (t_scope) t_running = t_scope;
    int result = Cancelled(t_running) ? kUiCancelled : Call(fn, unavailable);
    t_running = std::move(saved);
    RegisterExitHandler();
    return result;
  }
  auto request = std::make_shared<Request>();
  request->fn = &fn;
  request->group = t_scope;
  request->unavailable = unavailable;
  {
    std::unique_lock<std::mutex> lock(g.mutex);
    if (g.mode.load() != mode) {
      Trace("%s", g.reason);
      return unavailable;
    }
    if (request->group && request->group->cancelled) return kUiCancelled;
    if (request->group) request->group->queued.push_back(request.get());
    g.queued.push_back(request);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [request] { RunQueued(request); }, Qt::QueuedConnection);
    g.changed.wait(lock, [&] { return request->state == Request::kDone; });
  }
  RegisterExitHandler();
  return request->result;
}

bool UiWaitUntil(const std::function<bool()>& ready, uint32_t timeoutMs, uint32_t stepMs) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  stepMs = std::max<uint32_t>(stepMs, 1);
  while (!ready()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return ready();
    auto wait = static_cast<int>(std::min<long long>(left, stepMs));
    if (UiOnUiThread()) {
      QEventLoop loop;
      QTimer::singleShot(wait, &loop, &QEventLoop::quit);
      loop.exec();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
  }
  return true;
}

void UiShutdown() {
  UiThread& g = G();
  std::lock_guard<std::mutex> decide(g.decide);
  Mode mode = g.mode.load();
  if (mode == Mode::kUndecided) g.mode.store(Mode::kStopped);
  if (mode != Mode::kOwnThread) return;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    g.mode.store(Mode::kStopped);
    g.reason = "Dialog - The UI thread has ended";
    for (const auto& request : g.queued) {
      request->state = Request::kDone;
      request->result = request->unavailable;
      if (request->group) request->group->queued.clear();
    }
    g.queued.clear();
  }
  g.changed.notify_all();
  Trace("Dialog - Stop UI thread ...");
  if (std::this_thread::get_id() == g.id.load()) {
    // Asked from a window's own code: the loop ends when that code returns.
    QCoreApplication::exit(0);
    g.thread->detach();
    return;
  }
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          if (auto* dialog = qobject_cast<QDialog*>(widget); dialog != nullptr && dialog->isVisible()) {
            dialog->done(kUiCancelled);
          }
        }
        QCoreApplication::exit(0);
      },
      Qt::QueuedConnection);
  if (g.finished.get_future().wait_for(kStopBound) == std::future_status::ready) {
    g.thread->join();
    Trace("Dialog - Stop UI thread ... done");
  } else {
    g.thread->detach();
    Trace("Dialog - Failed to stop the UI thread");
  }
}

CUiCancel::CUiCancel() : state_(std::make_shared<State>()) {}
CUiCancel::~CUiCancel() = default;

void CUiCancel::Cancel() {
  UiThread& g = G();
  bool close = false;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    state_->cancelled = true;
    for (Request* request : state_->queued) {
      request->state = Request::kDone;
      request->result = kUiCancelled;
      auto& all = g.queued;
      all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& r) { return r.get() == request; }),
                all.end());
    }
    state_->queued.clear();
    Mode mode = g.mode.load();
    close = !state_->dialogs.empty() && (mode == Mode::kOwnThread || mode == Mode::kHost);
    if (close) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [state = state_] {
            std::vector<std::pair<QDialog*, int>> open;
            {
              std::lock_guard<std::mutex> inner(G().mutex);
              open = state->dialogs;
            }
            for (auto& [dialog, result] : open) dialog->done(result);
          },
          Qt::QueuedConnection);
    }
  }
  g.changed.notify_all();
}

bool CUiCancel::Cancelled() const {
  std::lock_guard<std::mutex> lock(G().mutex);
  return state_->cancelled;
}

void CUiCancel::Reset() {
  std::lock_guard<std::mutex> lock(G().mutex);
  state_->cancelled = false;
}

CUiCancelScope::CUiCancelScope(CUiCancel& group) : previous_(std::exchange(t_scope, group.state_)) {}
CUiCancelScope::~CUiCancelScope() { t_scope = std::move(previous_); }

CUiCancelWatch::CUiCancelWatch(QDialog* dialog, int result) : group_(t_running), dialog_(dialog) {
  if (!group_) return;
  bool cancelled = false;
  {
    std::lock_guard<std::mutex> lock(G().mutex);
    group_->dialogs.emplace_back(dialog, result);
    cancelled = group_->cancelled;
  }
  if (cancelled) QTimer::singleShot(0, dialog, [dialog, result] { dialog->done(result); });
}

CUiCancelWatch::~CUiCancelWatch() {
  if (!group_) return;
  std::lock_guard<std::mutex> lock(G().mutex);
  auto& open = group_->dialogs;
  open.erase(std::remove_if(open.begin(), open.end(), [&](const auto& d) { return d.first == dialog_; }),
             open.end());
}
