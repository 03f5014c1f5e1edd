// Helpers of the card tool's tests: programs run with their output,
// certificates made by openssl, a message-box backend that records and
// answers, and the machine registry's policy fixtures.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui.h"
#include "tests/support/support.h"

namespace cwtest {

using Bytes = std::vector<uint8_t>;

struct RunResult {
  int status = -1;     // the exit status, or -1 when the program did not exit
  std::string output;  // standard output and error together
};

// Runs a program (no shell) in the folder with the environment changes
// given (an empty value unsets the variable).
inline RunResult Run(const std::vector<std::string>& argv, const std::string& folder = {},
                     const std::map<std::string, std::string>& environment = {}) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    for (const auto& [name, value] : environment) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  RunResult result;
  char block[4096];
  ssize_t got;
  while ((got = read(out[0], block, sizeof block)) > 0) result.output.append(block, static_cast<size_t>(got));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A shell command line of the test's own making (openssl, iconv).
inline RunResult Shell(const std::string& command) { return Run({"/bin/sh", "-c", command}); }

inline void WriteProgram(const std::string& path, const std::string& script) {
  testsupport::WriteFile(path, "#!/bin/sh\n" + script);
  chmod(path.c_str(), 0755);
}

// The file once a program has written it whole (it renames it into place),
// or empty after five seconds.
inline std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (access(path.c_str(), F_OK) == 0) return testsupport::ReadFile(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

inline Bytes ReadBytes(const std::string& path) {
  std::string text = testsupport::ReadFile(path);
  return Bytes(text.begin(), text.end());
}

// A self-signed certificate made by openssl in the folder, as DER; extension
// is an -addext argument or empty.
inline Bytes MakeCertificate(const std::string& folder, const std::string& name, const std::string& extension,
                             const std::string& serial = "0x1234") {
  const std::string stem = folder + "/" + name;
  std::string command = "openssl req -x509 -newkey rsa:1024 -nodes -keyout " + stem +
                        ".key -subj '/CN=" + name + "' -days 30 -set_serial " + serial +
                        " -outform DER -out " + stem + ".der";
  if (!extension.empty()) command += " -addext '" + extension + "'";
  RunResult made = Shell(command + " 2>&1");
  EXPECT_EQ(made.status, 0) << made.output;
  return ReadBytes(stem + ".der");
}

// Records every box and answers from a script (the box's default when the
// script has run out).
class CRecordingUi : public platform::CUi {
 public:
  struct Box {
    void* parent;
    std::string text, title;
    uint32_t style;
  };
  CRecordingUi() { platform::UiInstall(this); }
  ~CRecordingUi() override { platform::UiInstall(nullptr); }
  int MessageBox(void* parent, const char* text, const char* title, uint32_t style) override {
    boxes.push_back({parent, text, title, style});
    if (answers.empty()) return platform::UiDefaultButton(style);
    int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::vector<Box> boxes;
  std::deque<int> answers;
};

}  // namespace cwtest
