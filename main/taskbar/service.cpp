/*
 * Installs, removes, starts and stops the background taskbar in one of two forms, a systemd user
 * unit or an autostart entry, and also hosts the taskbar when it runs as the unit's process.
 * ServiceIsUsed picks the form, and install and start branch on it. As the unit's process,
 * ServiceStartDispatcher creates a pipe, runs ServiceMain on a second thread and reads one-byte
 * control codes until that thread reports its end. The mode, the command line and the pipe are
 * shared through Record(). Stopping goes another way: an exit command is posted to the taskbar,
 * which is then polled until it is gone.
 */
#include "main/taskbar/service.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/host_services.h"
#include "common/base/language.h"
#include "common/base/os.h"
#include "common/base/taskbar_codes.h"
#include "common/base/trace.h"
#include "main/admin_commands.h"
#include "main/setup/res/text_ids.h"
#include "main/setup/setup.h"
#include "main/setup/setup_apply_config.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/process_walk.h"
#include "platform/service_manager.h"
#include "platform/shell.h"
#include "platform/taskbar_channel.h"

namespace {

// The taskbar command that closes the taskbar window (the process ends).
constexpr int kStopTries = 10;
// Each unsuccessful poll in StartUnit is followed by one second of sleep, so the sleeps add up to
// ten seconds at most; the time of the systemctl calls comes on top.
constexpr int kStartPolls = 10;
constexpr uint32_t kStopWaitHintMs = 10000;
// How long a taskbar ended by setup has after SIGTERM (and after SIGKILL).
constexpr int kEndGraceMs = 5000;
// Written into the control pipe by ServiceMain's thread when it has ended.
constexpr uint8_t kControlEnded = 0xFF;

// The lock covers used and commandLine. The pipe ends are read without it, because a signal
// handler must not take a mutex.
struct ServiceRecord {
  std::mutex lock;
  // Empty until ServiceIsUsed has decided, so "not decided yet" differs from a decision for false.
  std::optional<bool> used;
  std::string commandLine;
  // The dispatcher's control channel; the signal handler writes into it.
  int control[2] = {-1, -1};
};

// ServiceStartDispatcher calls this before ServiceMain installs the signal handler, so on that
// path the handler finds the object built and does not have to construct it.
ServiceRecord& Record() {
  static ServiceRecord record;
  return record;
}

std::string UnitName() { return platform::UserUnitName(Brand().prefix); }

const char* ErrorText() { return HelperGetLastErrorText(false); }

// Does no more than write one byte, since little else is allowed in a signal handler. The real
// work, with its traces and waits, happens in ServiceHandler on the dispatcher's thread.
void OnStopSignal(int) {
  const int saved = errno;
  const uint8_t code = kServiceControlStop;
  const int fd = Record().control[1];
  if (fd >= 0) {
    ssize_t ignored = write(fd, &code, 1);
    (void)ignored;
  }
  // The handler may have interrupted code that is about to look at errno, so a failed write here
  // must not show there.
  errno = saved;
}

// Runs on ServiceMain's thread. The pipe is still open then, because the dispatcher closes it only
// after joining that thread.
void SendControl(uint8_t code) {
  const int fd = Record().control[1];
  ssize_t ignored = write(fd, &code, 1);
  (void)ignored;
}

void Pause(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

bool RemoveUnit() {
  const std::string unit = platform::UserUnitFolder(Brand().prefix) + UnitName();
  // Either one is enough to go on, so a link left behind without its unit file is still handed to
  // the disable call.
  if (!platform::PathExists(unit) && !platform::IsSymbolicLink(platform::UserUnitWantsLink(UnitName()))) {
    errno = ENOENT;
    Trace("Service - Failed to open service (%s)", ErrorText());
    return false;
  }
  // The file is removed only after the disable has succeeded; a failed disable leaves it in place.
  if (!platform::UserUnitDisable(UnitName()) || !platform::RemoveFile(unit)) {
    Trace("Service - Failed to delete service (%s)", ErrorText());
    return false;
  }
  return true;
}

void RemoveAutostart() {
  // In a user's own install both paths are the same file. The existence test then makes the second
  // round skip what the first has deleted.
  for (const std::string& path : {ServiceRunEntryPath(), ServiceShortcutPath()})
    if (platform::PathExists(path)) HelperDeleteFile(path.c_str(), nullptr);
}

// The entry in its folder, made with the folder when missing.
bool WriteEntry(const std::string& path, const std::vector<std::string>& command) {
  if (!SetupPrepareFolder(platform::FolderOf(path))) return false;
  platform::DesktopEntry entry;
  entry.name = Brand().productName;
  entry.comment = LanguageText(SetupText::kTaskbarComment);
  entry.comments = SetupLocalizedTexts(SetupText::kTaskbarComment, kSetupCommentLength);
  // Only the program is written, so the command needs at least one word. The autostart form has
  // exactly one, as ServiceHostCommand adds a second only for service mode.
  entry.target = command[0];
  entry.icon = SetupIconName();
  entry.categories = SetupDesktopCategories();
  return platform::DesktopEntryWrite(path, entry);
}

int InstallUnit(const std::vector<std::string>& command) {
  const std::string folder = platform::UserUnitFolder(Brand().prefix);
  if (!SetupPrepareFolder(folder)) {
    Trace("Service - Failed to open service manager (%s)", ErrorText());
    return -1;
  }
  const std::string text = platform::UserUnitText(Brand().productName, command);
  if (text.empty()) errno = EINVAL;
  // The tests stop at the first failure: an empty text is not written, and a unit that could not
  // be written is not enabled.
  if (text.empty() || !platform::ReplaceFileIfChanged(folder + UnitName(), text, 0644) ||
      !platform::UserUnitEnable(UnitName()))
    Trace("Service - Failed to install service (%s)", ErrorText());
  return 0;
}

int InstallAutostart(const std::vector<std::string>& command) {
  if (WriteEntry(ServiceRunEntryPath(), command)) return 0;
  // Kept before the trace and the second attempt can change errno. The EIO substitute keeps a
  // failure without an error number from being returned as 0, which means success.
  const int error = errno != 0 ? errno : EIO;
  Trace("Service - Failed to open registry key (%s)", ErrorText());
  return WriteEntry(ServiceShortcutPath(), command) ? 0 : error;
}

void StartUnit() {
  if (!ServiceExists()) {
    errno = ENOENT;
    Trace("Service - Failed to open service (%s)", ErrorText());
    return;
  }
  int rc = 0;
  // Two results are told apart here: false means systemctl could not be asked, while rc is its
  // answer, and is-active exits with 0 for an active unit.
  if (!platform::SystemctlRun({"is-active", UnitName()}, &rc)) {
    Trace("Service - Failed to open service manager (%s)", ErrorText());
    return;
  }
  if (rc == 0) {
    Trace("Service - Our service is already running");
    return;
  }
  if (!platform::SystemctlRun({"start", UnitName()}, &rc) || rc != 0) {
    if (rc != 0) errno = EIO;
    Trace("Service - Failed to start service (%s)", ErrorText());
    return;
  }
  for (int poll = 0; poll < kStartPolls; ++poll) {
    if (!platform::SystemctlRun({"is-active", UnitName()}, &rc)) {
      Trace("Service - Failed to query service (%s)", ErrorText());
      return;
    }
    if (rc == 0) return;
    Pause(1);
  }
}

void StartRunEntry() {
  std::vector<std::string> words;
  if (!platform::DesktopEntryExec(ServiceRunEntryPath(), &words)) {
    // Gives the trace a reason when the entry could not be used although no system call had
    // failed.
    if (errno == 0) errno = ENOENT;
    Trace("Service - Failed to get registry value (%s)", ErrorText());
    return;
  }
  platform::CProcess process;
  const std::vector<std::string> arguments(words.begin() + 1, words.end());
  if (!process.StartInBackground(words[0], arguments))
    Trace("Service - Failed to create process (%s)", ErrorText());
}

}  // namespace

bool ServiceIsNT() { return true; }

// Looks for the unit file alone; whether the unit is enabled or running plays no part.
bool ServiceExists() { return platform::PathExists(platform::UserUnitFolder(Brand().prefix) + UnitName()); }

// An installed unit outweighs the setting: with the unit file present and UseService at 0 the
// answer is true. The lock is not held while deciding, so two first callers may both work it out
// and store their result.
bool ServiceIsUsed() {
  ServiceRecord& record = Record();
  {
    std::lock_guard<std::mutex> guard(record.lock);
    if (record.used.has_value()) return *record.used;
  }
  int32_t useService = 0;
  const bool used =
      ServiceIsNT() &&
      (ServiceExists() ||
       (ConfigGetInt("Admin Utility", "UseService", &useService) == kConfigOk && useService != 0));
  if (used) Trace("Service - Will be running as service");
  std::lock_guard<std::mutex> guard(record.lock);
  record.used = used;
  return used;
}

std::vector<std::string> ServiceHostCommand(bool serviceMode) {
  char folder[kOSPathSize];
  OSGetInstallDirectory(folder, sizeof folder);
  // Joined without a separator, so the folder has to end with one.
  std::vector<std::string> command = {std::string(folder) + Brand().hostProgram};
  if (serviceMode) command.emplace_back("ServiceMain");
  return command;
}

std::string ServiceRunEntryPath() {
  // A user's own install starts at the user's logon only, as a user's Run
  // value would: its entry is the user's.
  if (platform::MachineFolderIsUsers(Brand().prefix)) return ServiceShortcutPath();
  return platform::MachinePath("/etc/xdg/autostart/") + Brand().prefix + ".desktop";
}

std::string ServiceShortcutPath() {
  return platform::UserConfigFolder("autostart") + Brand().prefix + ".desktop";
}

int ServiceInstall() {
  const bool service = ServiceIsUsed();
  // What the other mode would have written goes; the same mode's files are
  // rewritten only when they would read otherwise.
  if (service) {
    RemoveAutostart();
  } else if (ServiceExists()) {
    RemoveUnit();
  }
  // The same flag chooses the command and its writer, so the ServiceMain word goes into the unit
  // and not into an autostart entry.
  const std::vector<std::string> command = ServiceHostCommand(service);
  return service ? InstallUnit(command) : InstallAutostart(command);
}

int ServiceUninstall() {
  ServiceStop();
  if (ServiceIsNT()) RemoveUnit();
  RemoveAutostart();
  return 0;
}

void ServiceStart() {
  // Started by root, the taskbar would show its dialogs and keep its
  // certificates as root: each user's logon starts it instead.
  if (geteuid() == 0) {
    Trace("Service - Not started for the system account");
    return;
  }
  if (ServiceIsUsed()) {
    StartUnit();
  } else {
    StartRunEntry();
  }
}

// Returns nothing about success. A taskbar that closes after 2.5 seconds is found running at 0, 1
// and 2 seconds, and the fourth look at 3 seconds returns. After ten looks it gives up;
// ServiceEndTaskbar deals with what remains.
void ServiceStop() {
  if (!FindTaskbarWindow(nullptr)) {
    Trace("Service - Failed to find main window, not running...");
    return;
  }
  HelperPostTaskbarCommand(kTaskbarExit);
  for (int attempt = 1; attempt <= kStopTries; ++attempt) {
    if (!FindTaskbarWindow(nullptr)) return;
    Trace("Service - Try to stop main window, (%d)", attempt);
    Pause(1);
  }
}

void ServiceEndTaskbar() {
  ServiceStop();
  std::string channel;
  // The result is ignored because only the channel is wanted: a process can hold the claim without
  // answering on it.
  FindTaskbarWindow(&channel);
  const pid_t holder = platform::TaskbarClaimHolder(channel);
  platform::ProcessEntry entry;
  // Leaves alone an unheld claim, this process itself, a process that has gone meanwhile and one
  // that belongs to another user.
  if (holder == 0 || holder == getpid() || !platform::ProcessFind(holder, &entry) || entry.uid != geteuid())
    return;
  Trace("Service - Ending the taskbar process %d", static_cast<int>(holder));
  if (!platform::ProcessEnd(entry, kEndGraceMs)) Trace("Service - Failed to end the taskbar process");
}

void ServiceMainCommand() { ServiceStartDispatcher(""); }

void ServiceStartDispatcher(const char* text) {
  ServiceRecord& record = Record();
  Trace("Service - Main: %s", text != nullptr ? text : "");
  if (!platform::ServiceNotifyAvailable()) {
    errno = ENOTCONN;
    Trace("Service - Failed to start service (%s)", ErrorText());
    return;
  }
  // The pipe has to exist before the thread starts, because ServiceMain's signal handler writes
  // into it. Close-on-exec keeps started programs from inheriting its ends.
  if (pipe2(record.control, O_CLOEXEC) != 0) {
    Trace("Service - Failed to start service (%s)", ErrorText());
    return;
  }
  {
    std::lock_guard<std::mutex> guard(record.lock);
    record.commandLine = text != nullptr ? text : "";
  }
  struct sigaction previous {};
  sigaction(SIGTERM, nullptr, &previous);
  std::thread main([] {
    ServiceMain(0, nullptr);
    // Sent on every return from ServiceMain, the early failures included; without it the loop
    // below would go on waiting in read.
    SendControl(kControlEnded);
  });
  for (;;) {
    uint8_t code = 0;
    ssize_t n = read(record.control[0], &code, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || code == kControlEnded) break;
    ServiceHandler(code);
  }
  main.join();
  // The old action comes back before the pipe is closed, so a late SIGTERM cannot write into a
  // closed or reused descriptor.
  sigaction(SIGTERM, &previous, nullptr);
  close(record.control[0]);
  close(record.control[1]);
  record.control[0] = record.control[1] = -1;
}

void ServiceMain(int, char**) {
  // The handler is installed before readiness is reported, since the manager may send a stop as
  // soon as it knows the unit runs.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGTERM, &action, nullptr) != 0) {
    Trace("Service - Failed to register service control handler (%s)", ErrorText());
    return;
  }
  if (!ServiceSetStatus(ServiceState::kRunning, 0, 0, 0)) {
    Trace("Service - Failed to report status service control manager (%s)", ErrorText());
    ServiceSetStatus(ServiceState::kStopped, 0, 0, 0);
    return;
  }
  Trace("Service - Going up...");
  std::string line;
  {
    // Copied so that the lock is free while EntryAdmin runs; ServiceIsUsed takes the same
    // non-recursive lock and would block.
    std::lock_guard<std::mutex> guard(Record().lock);
    line = Record().commandLine;
  }
  // The library's own EntryAdmin: the taskbar process for an empty line;
  // it returns when the taskbar process ends.
  EntryAdmin(nullptr, nullptr, line.c_str(), 0);
  Trace("Service - Going down...");
  ServiceSetStatus(ServiceState::kStopped, 0, 0, 0);
}

void ServiceHandler(uint32_t code) {
  switch (code) {
    case kServiceControlStop:
      Trace("Service - SERVICE_CONTROL_STOP");
      // Announced before ServiceStop, which can take ten seconds.
      ServiceSetStatus(ServiceState::kStopPending, 0, 1, kStopWaitHintMs);
      ServiceStop();
      return;
    case kServiceControlPause:
      Trace("Service - SERVICE_CONTROL_PAUSE");
      break;
    case kServiceControlContinue:
      Trace("Service - SERVICE_CONTROL_CONTINUE");
      break;
    case kServiceControlInterrogate:
      Trace("Service - SERVICE_CONTROL_INTERROGATE");
      break;
    default:
      Trace("Service - Invalid service control code %d", static_cast<int>(code));
      break;
  }
  // Reached by every code except stop, unknown ones too. Stop returns earlier so that "running"
  // does not follow its "stopping".
  ServiceSetStatus(ServiceState::kRunning, 0, 0, 0);
}

// The numbers are unnamed because the message carries the state alone. One stop may send
// STOPPING=1 twice, from ServiceHandler and again when ServiceMain ends.
bool ServiceSetStatus(ServiceState state, uint32_t, uint32_t, uint32_t) {
  const bool told = platform::ServiceNotify(state == ServiceState::kRunning ? "READY=1" : "STOPPING=1");
  if (!told) Trace("Service - Failed to set service status");
  return told;
}

void ServiceResetForTest() {
  std::lock_guard<std::mutex> guard(Record().lock);
  Record().used.reset();
}
