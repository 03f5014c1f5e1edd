// The taskbar process: the user's resident part, run by EntryAdmin for the
// empty command line. It listens on the taskbar channel (the Linux form of
// its hidden window), shows the tray icon with its menu, holds one plug-in
// object, the extension libraries and the certificate mover, and ends when
// told to exit or at the end of the session (SIGTERM, SIGHUP).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "common/base/taskbar_codes.h"
#include "main/taskbar/taskbar_menu.h"
#include "main/taskbar/taskbar_tray.h"

// Returns when the taskbar ends; at once when one runs already.
void TaskbarMain();
// Whether a taskbar process of this user listens.
bool TaskbarIsRunning();
// Takes the claim of the user's one taskbar for this process (take; kept
// until given back or the taskbar ends); false when another process holds
// it, one that may not listen yet. take false gives it back.
bool TaskbarClaim(bool take);
// Posts the refresh (lParam 0: the temporary files are deleted too); false
// without a taskbar process.
bool TaskbarRefreshCommand(bool deleteTempFiles);
// The extension libraries: 0 loads them (verified) and calls their
// UpdateProc with 0; 1 and 3 call it; 2 calls it and frees them. The last
// result, 0 when none answered.
uint32_t TaskbarUpdateProc(uint32_t code);
// One command as the window takes it (the taskbar's own thread).
void TaskbarCommand(uint32_t word, uint32_t lParam);
// The menu the tray shows now.
std::vector<TaskbarMenuItem> TaskbarCurrentMenu();
TaskbarTrayState TaskbarTray();
bool TaskbarPaused();
// The main library's seams (taskbar, refresh command, environment trace).
void TaskbarInstallHooks();

// A refresh asked for while one runs makes exactly one more round run.
class CTaskbarRefresh {
 public:
  using Round = std::function<void(bool deleteTempFiles)>;
  explicit CTaskbarRefresh(Round round) : round_(std::move(round)) {}
  void Run(bool deleteTempFiles);

 private:
  Round round_;
  std::mutex lock_;  // the taskbar lock: the two flags only
  bool running_ = false;
  bool pending_ = false;
  bool pendingDelete_ = false;
};

// The commands the channel brought, in their order, for the taskbar's own
// thread. A refresh queued right behind another refresh joins it (deleting
// the temporary files when either asked to): any number of refreshes in a
// row make one round, so a command behind them waits for that one at most.
class CTaskbarQueue {
 public:
  struct Command {
    uint32_t word = 0;
    uint32_t lParam = 0;
  };
  static constexpr size_t kLimit = 256;

  // False when kLimit commands wait already: the command is dropped.
  bool Push(uint32_t word, uint32_t lParam);
  // The next command; false when none came within waitMs (-1: no limit).
  bool Pop(int waitMs, Command* command);
  // Until fewer than kLimit commands wait; false once the queue is closed.
  bool WaitForRoom();
  // Ends every wait for room.
  void Close();
  size_t size();

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::condition_variable room_;
  std::deque<Command> commands_;
  bool closed_ = false;
};

namespace platform {
class CTaskbarReceiver;
}

// The reader of the taskbar's channel, on a thread of its own: it takes
// each command off the channel into the queue as it comes, also while a
// command or a refresh round runs, and takes none while the queue is full,
// so the channel's socket fills and its senders wait (the suite's own for
// a bounded time) instead of losing their commands. It ends when reading
// turns false, with a datagram or waitMs to wake it (-1: only a datagram),
// or when the queue is closed.
void TaskbarReadChannel(platform::CTaskbarReceiver& receiver, CTaskbarQueue& queue,
                        const std::atomic<bool>& reading, int waitMs);

// The environment's trace: the system's line and the browsers' lines.
void InfoWindowsVersion();
void InfoBrowserVersions();
// "<PRETTY_NAME> (Linux <release>)" from the os-release text and the
// kernel's release; the parts that are missing are left out.
std::string InfoSystemName(const std::string& osRelease, const std::string& kernelRelease);
// The value of "Version=" in a Firefox application.ini text.
std::string InfoApplicationVersion(const std::string& applicationIni);
