// The main library in process over the suite's test module: a private file
// tree whose install folder holds the module as vrnp11.so, a script for the
// module, its call log and a trace file of the program's own. The program
// keeps the suite's prefix, so its wrapper loads vrnp11.so from there.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/trace.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/admin.h"
#include "tests/support/support.h"

namespace maintest {

// Two token slots and an empty one between them, as the module lists
// placeholders.
inline constexpr const char* kTwoTokens =
    "[slot 1]\ndescription = Test Reader 00\nlabel = First\nserial = 0001\nhardware = 2.3\n"
    "[slot 2]\ndescription = Empty Slot\ntoken = no\n"
    "[slot 100]\ndescription = Soft Slot 100\nlabel = Second\nserial = 0100\n";

// The file that the configuration names for the soft token of slot 100.
inline constexpr const char* kSecondTokenFile = "[Soft Tokens]\n1=/x/second.tkn\n";

// A text the object returned: null for none, else equal to the expected.
inline void ExpectText(const char* text, const char* expected, const std::string& what) {
  if (expected == nullptr) {
    EXPECT_EQ(text, nullptr) << what;
  } else {
    EXPECT_STREQ(text, expected) << what;
  }
}

class CMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BrandInitialize();
    AdminResetForTest();
    std::filesystem::create_directories(tree_.Path("lib"));
  }

  void TearDown() override {
    // The process's wrapper stays loaded from test to test; each test
    // leaves the module finalised.
    while (WrapperPkcs11().initializeCount() > 0) WrapperPkcs11().Finalize(nullptr);
    TraceSetFile(nullptr);
    unsetenv("FAKE_P11_SCRIPT");
    unsetenv("FAKE_P11_CONTROL");
    unsetenv("FAKE_P11_LOG");
  }

  // The test module with the script; extra lines go into the machine file.
  void UseModule(const std::string& script, const std::string& config = "") {
    testsupport::WriteFile(tree_.Path("script.ini"), script);
    testsupport::WriteFile(tree_.Path("control.txt"), "");
    setenv("FAKE_P11_SCRIPT", tree_.Path("script.ini").c_str(), 1);
    setenv("FAKE_P11_CONTROL", tree_.Path("control.txt").c_str(), 1);
    setenv("FAKE_P11_LOG", log_.c_str(), 1);
    std::filesystem::remove(tree_.Path("lib/vrnp11.so"));
    std::filesystem::create_symlink(VRN_TEST_MODULE, tree_.Path("lib/vrnp11.so"));
    testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + tree_.Path("lib/") +
                                           "\n[Smart Card Reader]\nDetect=0\n[Trace]\nadmin=" + trace_ +
                                           "\n" + config);
    if (void* module = dlopen(VRN_TEST_MODULE, RTLD_NOW)) {
      reinterpret_cast<void (*)()>(dlsym(module, "FakeReset"))();
      dlclose(module);
    }
    std::filesystem::remove(log_);
  }

  // A control line for the module, applied at its next call.
  void Control(const std::string& line) {
    std::string text = testsupport::ReadFile(tree_.Path("control.txt"));
    testsupport::WriteFile(tree_.Path("control.txt"), text + line + "\n");
  }

  size_t OpenSessions() {
    void* module = dlopen(VRN_TEST_MODULE, RTLD_NOW);
    size_t open = reinterpret_cast<size_t (*)()>(dlsym(module, "FakeOpenSessions"))();
    dlclose(module);
    return open;
  }

  static std::vector<std::string> Lines(const std::string& path) {
    std::istringstream text(testsupport::ReadFile(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  // The module's calls by name.
  size_t Calls(const std::string& name) {
    size_t n = 0;
    for (const std::string& line : Lines(log_)) n += line.rfind(name + " ", 0) == 0;
    return n;
  }

  // Trace lines holding the text, without their time stamps.
  std::vector<std::string> TraceLines(const std::string& part) {
    std::vector<std::string> found;
    for (const std::string& line : Lines(trace_)) {
      size_t at = line.find("] ");
      std::string text = at == std::string::npos ? line : line.substr(line.find(' ', at + 2) + 1);
      if (text.find(part) != std::string::npos) found.push_back(text);
    }
    return found;
  }

  testsupport::TempTree tree_;
  std::string log_ = tree_.Path("calls.txt");
  std::string trace_ = tree_.Path("trace.txt");
};

}  // namespace maintest
