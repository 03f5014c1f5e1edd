/*
 * Lists processes by reading the numbered folders of /proc and ends a chosen one. A walk or a find
 * fills an entry with id, owner and program path; ProcessEnd later takes that entry, pins the id
 * with a pidfd, reads the entry afresh and signals only when both agree. The pidfd has to be open
 * before the second reading, or the id could change hands between check and signal.
 */
#include "platform/process_walk.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/fd.h"

namespace platform {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

bool ParsePid(const char* name, pid_t* pid) {
  // The first character is tested because strtol would also take leading blanks and a sign; names
  // such as "self" drop out here as well.
  if (name[0] < '1' || name[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(name, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0 || value > 0x7FFFFFFF) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

bool ReadEntry(pid_t pid, ProcessEntry* entry) {
  const std::string base = "/proc/" + std::to_string(pid);
  struct stat info {};
  if (stat(base.c_str(), &info) != 0) return false;
  entry->pid = pid;
  entry->uid = info.st_uid;
  entry->program.clear();
  char path[4096];
  const ssize_t n = readlink((base + "/exe").c_str(), path, sizeof path - 1);
  // An unreadable link is no failure: the entry stands with its program left empty.
  if (n > 0) {
    std::string program(path, static_cast<size_t>(n));
    if (program.size() > kDeleted.size() &&
        program.compare(program.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      program.resize(program.size() - kDeleted.size());
    entry->program = program;
  }
  return true;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Whether the process behind the pidfd has ended within the time.
bool Ended(int pidfd, int timeoutMs) {
  struct pollfd wait {};
  wait.fd = pidfd;
  wait.events = POLLIN;
  for (;;) {
    const int n = poll(&wait, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

bool ProcessWalk(const std::function<bool(const ProcessEntry&)>& visit) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  while (const dirent* item = readdir(proc)) {
    pid_t pid = 0;
    ProcessEntry entry;
    // A process may end between the listing and the reading of its entry; it is then passed over.
    if (!ParsePid(item->d_name, &pid) || !ReadEntry(pid, &entry)) continue;
    if (!visit(entry)) break;
  }
  closedir(proc);
  return true;
}

bool ProcessFind(pid_t pid, ProcessEntry* entry) { return pid > 0 && ReadEntry(pid, entry); }

bool ProcessEnd(const ProcessEntry& entry, int graceMs) {
  // Refuses process 1 as well as zero and negative ids, which name no single process.
  if (entry.pid <= 1) return false;
  CFd pidfd(PidfdOpen(entry.pid));
  if (!pidfd.Valid()) return false;
  // The id now names one process for good: is it still the one walked?
  ProcessEntry now;
  if (!ReadEntry(entry.pid, &now) || now.uid != entry.uid || now.program != entry.program) return false;
  if (PidfdSignal(pidfd.get(), SIGTERM) != 0) return false;
  // SIGKILL follows only when the grace time ran out, so the call lasts about twice graceMs at
  // most. The second wait's outcome is not reported: true means that SIGTERM was sent.
  if (!Ended(pidfd.get(), graceMs) && PidfdSignal(pidfd.get(), SIGKILL) == 0) Ended(pidfd.get(), graceMs);
  return true;
}

}  // namespace platform
