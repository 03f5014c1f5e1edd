// The provider's tests: a private tree whose machine file names the install
// folder (lib/, where the module and the main library lie), the provider's
// trace in the tree, the provider's load and the wrapper undone after each
// test, and reads of the trace.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/trace.h"
#include "common/capi/capi_error.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "csp/csp_exports.h"
#include "csp/csp_frame.h"
#include "csp/csp_handles.h"
#include "csp/csp_pin.h"
#include "tests/support/support.h"

namespace csptest {

using Bytes = std::vector<uint8_t>;

// A window the host's callback hands over.
inline constexpr capi::HWND kHostWindow = 0x5150;

inline BOOL ReturnHostWindow(capi::HWND* window) {
  *window = kHostWindow;
  return 1;
}

// A provider table of ours: the host window and the test's last error.
inline VTableProvStruc HostTable() {
  VTableProvStruc table{};
  table.Version = capi::kVTableVersionWithLastError;
  table.FuncReturnhWnd = ReturnHostWindow;
  table.dwProvType = capi::PROV_RSA_FULL;
  table.FuncSetLastError = capi::SetLastError;
  return table;
}

// The trace lines (without their heads) in order.
inline std::vector<std::string> TraceLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = testsupport::ReadFile(path), line;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    line = text.substr(at, end - at);
    at = end + 1;
    const size_t head = line.find(']');
    // "[pid:tid] seconds.milliseconds message"
    const size_t space = head == std::string::npos ? std::string::npos : line.find(' ', head + 2);
    lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return lines;
}

// Whether the lines come in this order (others may stand between).
inline ::testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& wanted) {
  size_t next = 0;
  for (const std::string& line : lines) {
    if (next < wanted.size() && line == wanted[next]) ++next;
  }
  if (next == wanted.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const std::string& line : lines) all += "  " + line + "\n";
  return ::testing::AssertionFailure() << "missing '" << wanted[next] << "' in:\n" << all;
}

class CspFixture : public ::testing::Test {
 protected:
  // extra: more machine-file lines; module: the file linked as the
  // module (none: no module).
  void Prepare(const std::string& extra, const std::string& module) {
    std::filesystem::create_directories(tree_.Path("lib"));
    std::filesystem::remove(tree_.Path("lib/vrnp11.so"));
    if (!module.empty()) std::filesystem::create_symlink(module, tree_.Path("lib/vrnp11.so"));
    testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + tree_.Path("lib") +
                                           "/\n[Smart Card Reader]\nDetect=0\n[PCSC]\nEnable=0\n"
                                           "[Pkcs11]\nInsertEmptySlots=0\n[Csp]\nLoadMyself=0\n" +
                                           extra);
    TraceSetFile(trace_.c_str());
    CspInstallPinPrompt();
  }

  void TearDown() override {
    CspResetLoadForTest();
    CspResetDialogsForTest();
    CspSetPauseForTest(nullptr);
    CWrapperPkcs11& w = WrapperPkcs11();
    while (w.initializeCount() > 0) w.Finalize(nullptr);
    w.Unload();
    TraceSetFile("");
  }

  std::vector<std::string> Trace() { return TraceLines(trace_); }
  void ForgetTrace() { std::filesystem::remove(trace_); }

  // A context of the kind asked for: a verification context (no name), or
  // the named container with the flags.
  HCRYPTPROV Acquire(const char* name, DWORD flags) {
    VTableProvStruc table = HostTable();
    HCRYPTPROV handle = 0;
    if (!CPAcquireContext(&handle, name, flags, &table)) return 0;
    return handle;
  }

  testsupport::TempTree tree_;
  std::string trace_ = tree_.Path("csp-trace.txt");
};

// The suite's PKCS #11 test module loaded in this process (the one the
// wrapper loads from the tree): its reset and control lines.
class CTestModule {
 public:
  explicit CTestModule(const char* path) : handle_(dlopen(path, RTLD_NOW)) {}
  ~CTestModule() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }
  void Reset() { Call<void (*)()>("FakeReset")(); }
  void Control(const std::string& line) { Call<void (*)(const char*)>("FakeControl")(line.c_str()); }

 private:
  template <typename F>
  F Call(const char* name) {
    return reinterpret_cast<F>(dlsym(handle_, name));
  }
  void* handle_;
};

}  // namespace csptest
