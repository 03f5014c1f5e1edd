// Loopback peers for the network tests: a spawned server process and the
// small helpers around it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

// Runs a server as a child process with this process's environment, polls a file until the
// server's port shows up in it, and ends the child with its owner. For servers that must be told
// their port beforehand, a free loopback port can be picked first.
extern char** environ;

namespace nettest {

// A peer process, stopped and reaped when the test ends.
class CPeer {
 public:
  CPeer(std::vector<std::string> argv, const std::string& portFile, const std::string& output = "")
      : portFile_(portFile) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Sharing descriptor 1 gives both streams one file offset, so neither overwrites the other;
      // it must follow the open above.
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // No PATH search happens, so args[0] must be a path. After a failure, -1 keeps the destructor
    // from signalling anything.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~CPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Blocks until the peer has exited, so a peer must end on SIGTERM.
      waitpid(pid_, nullptr, 0);
    }
  }
  // The port the peer announced, 0 after ten seconds without one.
  int Port(bool fromOutput = false) {
    for (int i = 0; i < 200; ++i) {
      std::string text = testsupport::ReadFile(portFile_);
      if (fromOutput) {
        size_t at = text.find("ACCEPT ");
        size_t colon = at == std::string::npos ? at : text.find(':', at);
        if (colon != std::string::npos && text.find('\n', colon) != std::string::npos) {
          return std::atoi(text.c_str() + colon + 1);
        }
      } else if (!text.empty()) {
        return std::atoi(text.c_str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

 private:
  std::string portFile_;
  pid_t pid_ = -1;
};

inline bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A port nothing listens on.
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // The port is still 0 here, so the kernel picks a free one, which getsockname reads back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace nettest
