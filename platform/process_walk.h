// The system's processes, from /proc, and ending one of them through a
// pidfd, so that a process id recycled after the walk is never signalled.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace platform {

struct ProcessEntry {
  pid_t pid = 0;
  uid_t uid = 0;
  // The program's path (" (deleted)" of a replaced file removed); empty
  // when it cannot be read.
  std::string program;
};

// Calls visit for every process until it answers false; false when /proc
// cannot be read.
bool ProcessWalk(const std::function<bool(const ProcessEntry&)>& visit);

// The entry of one process; false when it is not there.
bool ProcessFind(pid_t pid, ProcessEntry* entry);

// Ends the process that the entry describes: only when it still runs that
// program for that user (checked after its pidfd is open), with SIGTERM,
// then SIGKILL after graceMs; returns once it has ended (waiting graceMs at
// most after the SIGKILL). False when it was not signalled.
bool ProcessEnd(const ProcessEntry& entry, int graceMs);

}  // namespace platform
