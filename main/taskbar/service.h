// The taskbar process in the background: started at each user's logon by
// the machine's autostart entry, or (service mode) as a systemd user unit
// that runs "<install folder>/<prefix> ServiceMain" in the user's
// graphical session. "-start" and "-stop" start and stop it, and the
// "ServiceMain" command is the unit's process: it tells the manager it is
// ready, runs the taskbar process and tells it when it stops.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The service mode, decided once per process: the unit is installed
// already or [Admin Utility] UseService is non-zero.
bool ServiceIsUsed();
// The unit file of the prefix is installed.
bool ServiceExists();
// Always true here: the branches of the service-capable systems are taken.
bool ServiceIsNT();

// The host program's command: the installed host program, in service mode
// followed by "ServiceMain".
std::vector<std::string> ServiceHostCommand(bool serviceMode);
// The machine's autostart entry (which stands for the Run value; the
// user's for a user's own install) and the user's autostart entry (the
// start-up shortcut).
std::string ServiceRunEntryPath();
std::string ServiceShortcutPath();

// 0 when the background start was written (or the unit could not be but
// its folder could), else non-zero. Only the other kind of start is taken
// away first, so an install repeated with the same settings changes no file.
int ServiceInstall();
// Stops the taskbar process and removes the unit, its link and both
// autostart entries. 0.
int ServiceUninstall();
// Starts the unit (waiting up to ten seconds for it to run) or the
// autostart entry's command. Not for root: the taskbar runs as the user.
void ServiceStart();
// Asks the taskbar process to close and waits up to ten seconds.
void ServiceStop();
// What setup stops before it changes files: ServiceStop, then the process
// that still holds the taskbar's claim (one that does not listen yet,
// waiting for the smart-card service in its first seconds, or did not
// close) ended through its pidfd.
void ServiceEndTaskbar();

// The "ServiceMain" command: the dispatcher with an empty command text.
void ServiceMainCommand();
// Runs ServiceMain on a thread of its own and answers the manager's
// controls (SIGTERM is the stop control) on this one until it has ended.
// Without $NOTIFY_SOCKET (not started by the manager) nothing runs.
void ServiceStartDispatcher(const char* text);
void ServiceMain(int argc, char** argv);

inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlPause = 2;
inline constexpr uint32_t kServiceControlContinue = 3;
inline constexpr uint32_t kServiceControlInterrogate = 4;
void ServiceHandler(uint32_t code);

enum class ServiceState { kStopped = 1, kRunning = 4, kStopPending = 3 };
// Tells the manager: running is "READY=1", stop pending and stopped
// "STOPPING=1". False (traced) when it cannot be told.
bool ServiceSetStatus(ServiceState state, uint32_t exitCode, uint32_t checkPoint, uint32_t waitHint);

// Forgets the cached service mode (tests).
void ServiceResetForTest();
