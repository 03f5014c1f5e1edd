// The administration program's tests: a private tree whose install folder
// holds a stand-in main library (a link to one of the stubs, or the real
// one) with its call log and script, reads of that log, and the shell and
// Base64 of the checks.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/encode.h"
#include "common/base/trace.h"
#include "tests/support/support.h"

namespace admintest {

class StubTree {
 public:
  // stub: the stub library to link in as vrn.so; null leaves the install
  // folder without a main library.
  explicit StubTree(const char* stub = VRN_STUB_FULL) {
    std::filesystem::create_directories(Install());
    if (stub != nullptr) std::filesystem::create_symlink(stub, Install() + "vrn.so");
    Machine("");
    setenv("VRN_STUB_LOG", LogPath().c_str(), 1);
    setenv("VRN_STUB_SCRIPT", ScriptPath().c_str(), 1);
    Script("");
    TraceSetFile(TracePath().c_str());
  }
  ~StubTree() {
    TraceSetFile(nullptr);
    unsetenv("VRN_STUB_LOG");
    unsetenv("VRN_STUB_SCRIPT");
  }
  StubTree(const StubTree&) = delete;
  StubTree& operator=(const StubTree&) = delete;

  // The machine file: the install folder, English texts, then more.
  void Machine(const std::string& more) const {
    testsupport::WriteConfigFile(
        true, "[Install]\nDirectory=" + Install() + "\n[Language]\nCurrent=English (United States)\n" + more);
  }

  const testsupport::TempTree& Tree() const { return tree_; }
  std::string Path(const std::string& relative) const { return tree_.Path(relative); }
  std::string Install() const { return tree_.Path("install/"); }
  std::string LogPath() const { return tree_.Path("stub.log"); }
  std::string ScriptPath() const { return tree_.Path("stub.script"); }
  std::string TracePath() const { return tree_.Path("trace.txt"); }

  void Script(const std::string& lines) const { testsupport::WriteFile(ScriptPath(), lines); }
  std::string Log() const { return testsupport::ReadFile(LogPath()); }
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The log so far, which is then emptied.
  std::vector<std::string> TakeLog() const {
    std::vector<std::string> lines = LogLines();
    std::filesystem::remove(LogPath());
    return lines;
  }
  std::string Trace() const { return testsupport::ReadFile(TracePath()); }
  bool Traced(const std::string& text) const { return Trace().find(text) != std::string::npos; }

 private:
  testsupport::TempTree tree_;
};

// What a shell command writes to its standard output.
inline std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

inline std::string Base64(const std::string& bytes) {
  char* text = nullptr;
  Base64EncodeAlloc(&text, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::string out = text != nullptr ? text : "";
  std::free(text);
  return out;
}

// Two self-signed certificates of openssl, each as DER and PEM (c1.der,
// c1.pem, c2.der, c2.pem and their keys k1.pem, k2.pem in the tree).
struct Certificates {
  std::string der1, der2, pem1, pem2;
  explicit Certificates(const StubTree& tree) {
    const std::string dir = tree.Path("");
    for (int i : {1, 2}) {
      const std::string n = std::to_string(i);
      Shell("cd '" + dir + "' && openssl req -x509 -newkey rsa:1024 -nodes -keyout k" + n +
            ".pem -subj '/CN=Holder " + n + "' -days 2 -outform DER -out c" + n +
            ".der 2>/dev/null && openssl x509 -inform DER -in c" + n + ".der -out c" + n + ".pem");
    }
    der1 = testsupport::ReadFile(dir + "c1.der");
    der2 = testsupport::ReadFile(dir + "c2.der");
    pem1 = testsupport::ReadFile(dir + "c1.pem");
    pem2 = testsupport::ReadFile(dir + "c2.pem");
  }
};

inline bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

inline bool HasLineStarting(const std::vector<std::string>& lines, const std::string& head) {
  for (const std::string& l : lines)
    if (l.rfind(head, 0) == 0) return true;
  return false;
}

}  // namespace admintest
