/*
 * Gives card tests a fake PC/SC library they can script. The machine file written here names the
 * same library that this code opens for itself, so script lines sent through its control functions
 * act on the library the module is told to load. SetUp resets the settings and writes that file
 * before it turns the trace on and resets the script. The path-based helpers work in the fixture's
 * own tree_.
 */
#include "tests/card/card_fixture.h"

#include <dlfcn.h>

#include "common/base/brand.h"
#include "common/base/trace.h"
#include "p11/card/card_settings.h"

namespace {

struct FakeLibrary {
  using CommandFn = int (*)(const char*);
  using LogFn = const char* (*)();
  using ClearFn = void (*)();

  FakeLibrary() {
    // Held for the whole program, so that the script survives the module
    // freeing and loading the library again.
    handle = dlopen(VRN_FAKE_PCSC, RTLD_NOW);
    if (handle == nullptr) return;
    command = reinterpret_cast<CommandFn>(dlsym(handle, "FakePcscCommand"));
    log = reinterpret_cast<LogFn>(dlsym(handle, "FakePcscLog"));
    clear = reinterpret_cast<ClearFn>(dlsym(handle, "FakePcscClearLog"));
  }
  void* handle = nullptr;
  CommandFn command = nullptr;
  LogFn log = nullptr;
  ClearFn clear = nullptr;
};

FakeLibrary& TheFake() {
  static FakeLibrary fake;
  return fake;
}

}  // namespace

void CardTest::SetUp() {
  // A null command means that dlopen failed or the symbol is missing, so one check covers both.
  // The fatal failure keeps the test body from running.
  ASSERT_NE(TheFake().command, nullptr) << dlerror();
  BrandInitializeFrom("/usr/lib/vrn/vrn.so");
  CardSettingsGet().ResetDefaults();
  Machine("");
  tracePath_ = tree_.Path("trace.txt");
  TraceSetFile(tracePath_.c_str());
  Fake("reset");
}

void CardTest::TearDown() { TraceSetFile(nullptr); }

void CardTest::Machine(const std::string& lines) {
  testsupport::WriteFile(tree_.Path("machine/etc/vrn/vrn.ini"),
                         std::string("[PCSC]\nLibrary=") + VRN_FAKE_PCSC + "\n" + lines);
}

void CardTest::User(const std::string& lines) {
  testsupport::WriteFile(tree_.Path("home/.config/vrn/vrn.ini"), lines);
}

void CardTest::Fake(const std::string& line) { ASSERT_EQ(TheFake().command(line.c_str()), 0) << line; }

std::string CardTest::FakeLog() { return TheFake().log(); }

void CardTest::ClearFakeLog() { TheFake().clear(); }

std::string CardTest::TraceText() { return testsupport::ReadFile(tracePath_); }

// A line counts once however often it holds the fragment: "ab\nab ab\n" with "ab" gives 2.
int CountLines(const std::string& text, const std::string& fragment) {
  int count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, fragment) == 0 ||
        text.substr(start, end - start).find(fragment) != std::string::npos) {
      ++count;
    }
    // Without a final newline, end is text.size(), so start passes it and the loop ends.
    start = end + 1;
  }
  return count;
}
