// The taskbar process: the user's resident part, run by EntryAdmin for the
// empty command line. It listens on the taskbar channel (the Linux form of
// its hidden window), shows the tray icon with its menu, holds one plug-in
// object, the extension libraries and the certificate mover, and ends when
// told to exit or at the end of the session (SIGTERM, SIGHUP).
#pragma once

#include <cstdint>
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

// The environment's trace: the system's line and the browsers' lines.
void InfoWindowsVersion();
void InfoBrowserVersions();
// "<PRETTY_NAME> (Linux <release>)" from the os-release text and the
// kernel's release; the parts that are missing are left out.
std::string InfoSystemName(const std::string& osRelease, const std::string& kernelRelease);
// The value of "Version=" in a Firefox application.ini text.
std::string InfoApplicationVersion(const std::string& applicationIni);
