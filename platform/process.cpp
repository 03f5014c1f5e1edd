/*
 * Starts programs with posix_spawn and follows one child per object by its process id and, where
 * the kernel gives one, a pidfd. The start methods differ in session and standard descriptors and
 * meet in Spawn, which first lets go of the child held before. Wait collects the status of an
 * ended child, and Running rests on it. Release moves a child that still runs to a process-wide
 * list under a lock, from which the next Spawn reaps those that have ended.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace platform {
namespace {

// Children let go of before they ended; reaped at the next start.
struct Released {
  std::mutex lock;
  std::vector<pid_t> pids;
};

Released& ReleasedChildren() {
  static Released released;
  return released;
}

void ReapReleased() {
  Released& r = ReleasedChildren();
  std::lock_guard<std::mutex> guard(r.lock);
  // waitpid gives 0 for a child that still runs. An ended child (its id) and one that can no
  // longer be waited for (-1) both leave the list.
  std::erase_if(r.pids, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

bool CProcess::Start(const std::string& program, const std::vector<std::string>& arguments) {
  return Spawn(program, arguments, false);
}

bool CProcess::StartDetached(const std::string& program, const std::vector<std::string>& arguments) {
  if (!Spawn(program, arguments, true)) return false;
  // From here the object holds no child, so Wait, Running and Terminate answer false.
  Release();
  return true;
}

bool CProcess::StartInBackground(const std::string& program, const std::vector<std::string>& arguments) {
  if (!Spawn(program, arguments, true, true)) return false;
  Release();
  return true;
}

bool CProcess::Spawn(const std::string& program, const std::vector<std::string>& arguments, bool newSession,
                     bool quiet) {
  Release();
  ReapReleased();
  if (program.empty() || program[0] != '/') return false;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // Nothing of ours but the standard descriptors reaches the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The signal mask and ignored signals would carry over to the new program, so it starts with
  // nothing blocked and with SIGPIPE and SIGCHLD at their defaults.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                           (newSession ? POSIX_SPAWN_SETSID : 0)));
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  // A failure leaves -1 here, and Wait and Terminate then fall back on the process id.
  pidfd_ = PidfdOpen(pid);
  return true;
}

bool CProcess::Wait(int timeoutMs, int* status) {
  if (pid_ < 0) return false;
  if (pidfd_ >= 0) {
    // A pidfd turns readable when its process ends, which gives the time limit that waitpid lacks;
    // the waitpid below then only collects the status.
    pollfd p{pidfd_, POLLIN, 0};
    int rc;
    while ((rc = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (rc <= 0) return false;
  } else if (timeoutMs >= 0) {
    // Without a pidfd only the final wait can block.
    int s = 0;
    if (waitpid(pid_, &s, WNOHANG) != pid_) return false;
    if (status != nullptr) *status = s;
    pid_ = -1;
    return true;
  }
  int s = 0;
  pid_t done;
  while ((done = waitpid(pid_, &s, 0)) < 0 && errno == EINTR) {
  }
  if (done != pid_) return false;
  if (status != nullptr) *status = s;
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
  return true;
}

// Wait(0) reaps a child that has ended and drops its status, so a caller that needs the status
// asks Wait itself.
bool CProcess::Running() { return pid_ >= 0 && !Wait(0); }

bool CProcess::Terminate() {
  if (pid_ < 0) return false;
  if (pidfd_ >= 0) return syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0) == 0;
  return kill(pid_, SIGTERM) == 0;
}

void CProcess::Release() {
  // A child that has already ended is reaped right here; 0 means it still runs and has to be
  // reaped later.
  if (pid_ >= 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
    Released& r = ReleasedChildren();
    std::lock_guard<std::mutex> guard(r.lock);
    r.pids.push_back(pid_);
  }
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

// The text a "b c"d gives the parts a and b cd: a quote only switches whether blanks separate. It
// also opens a part, so "" gives an empty one. An unclosed quote runs to the end of the text.
std::vector<std::string> SplitCommandText(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  bool inPart = false, quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      inPart = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inPart) parts.push_back(std::move(part));
      part.clear();
      inPart = false;
    } else {
      part += c;
      inPart = true;
    }
  }
  if (inPart) parts.push_back(std::move(part));
  return parts;
}

std::string JoinCommandText(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts) {
    if (!text.empty()) text += ' ';
    bool quote = p.empty() || p.find_first_of(" \t") != std::string::npos;
    text += quote ? "\"" + p + "\"" : p;
  }
  return text;
}

}  // namespace platform
