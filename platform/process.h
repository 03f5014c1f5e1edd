// Started programs: always an argument vector, never a shell, and only the
// three standard descriptors inherited.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// A started program. Its end is watched through a pidfd, so the process id
// can never name a recycled process. A process let go of before its end is
// reaped by a later ProcessStart.
class CProcess {
 public:
  CProcess() = default;
  ~CProcess() { Release(); }
  CProcess(const CProcess&) = delete;
  CProcess& operator=(const CProcess&) = delete;

  // program: an absolute path (no search); arguments: argv[1] and on.
  bool Start(const std::string& program, const std::vector<std::string>& arguments);
  // Starts the program in a session of its own, so that it outlives the
  // caller's terminal, and lets go of it at once.
  bool StartDetached(const std::string& program, const std::vector<std::string>& arguments);
  // As StartDetached, with /dev/null for its standard input, output and
  // error, as a program the desktop starts at logon: it never holds the
  // caller's terminal or pipes open.
  bool StartInBackground(const std::string& program, const std::vector<std::string>& arguments);
  // Waits up to timeoutMs (negative: no limit); true when the program ended,
  // with its exit status (as waitpid gives it) when asked.
  bool Wait(int timeoutMs, int* status = nullptr);
  bool Running();
  bool Terminate();
  // Lets go of the process; it keeps running and is reaped later.
  void Release();
  pid_t pid() const { return pid_; }

 private:
  bool Spawn(const std::string& program, const std::vector<std::string>& arguments, bool newSession,
             bool quiet = false);

  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// Splits command text at blanks; a double quote starts and ends a part in
// which blanks are kept, the quotes themselves are dropped.
std::vector<std::string> SplitCommandText(const std::string& text);

// Joins an argument vector into text that SplitCommandText splits back
// (parts with blanks or nothing in them are quoted). For trace lines.
std::string JoinCommandText(const std::vector<std::string>& parts);

}  // namespace platform
