// The launcher run as a program from a folder of its own, beside a
// recording native program and the Java edition's jar, with a recording
// java on PATH and the Java runtime's registry key as each row leaves it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/folders.h"
#include "platform/registry.h"
#include "tests/cardwatch/cardwatch_test_support.h"

namespace {

constexpr const char* kJavaKey = "SOFTWARE\\JavaSoft\\Java Runtime Environment";

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"app", "bin", "work"}) std::filesystem::create_directories(tree_.Path(folder));
    launcher_ = tree_.Path("app/cardwatch-launcher");
    std::filesystem::copy_file(CARDWATCH_LAUNCHER, launcher_);
    // Each records its name and arguments, one a line.
    Recorder(tree_.Path("app/cardwatch"), "native");
    Recorder(tree_.Path("bin/java"), "java");
    testsupport::WriteFile(tree_.Path("app/Zemtu.jar"), "PK");
  }
  void Recorder(const std::string& path, const std::string& name) {
    cwtest::WriteProgram(path, "{ echo " + name + "; for a in \"$@\"; do echo \"$a\"; done; } > " + Record() +
                                   ".part; mv " + Record() + ".part " + Record() + "\n");
  }
  std::string Record() const { return tree_.Path("record"); }
  static void SetVersion(const char* name, const std::optional<std::string>& value,
                         uint32_t type = platform::kRegSz) {
    if (!value) return;
    cwtest::Bytes data(value->begin(), value->end());
    if (type == platform::kRegSz) data.push_back(0);
    ASSERT_EQ(platform::CRegistry(platform::kSharedPrefix)
                  .SetValue(platform::RegistryRoot::LocalMachine, kJavaKey, name, type, data),
              platform::kRegistryOk);
  }
  cwtest::RunResult Launch(const std::string& path = {}) {
    return cwtest::Run({launcher_}, tree_.Path("work"),
                       {{"PATH", path.empty() ? tree_.Path("bin") + ":/usr/bin:/bin" : path}});
  }
  // What was started, once it has run; empty when nothing ran within a
  // moment (a program that should not run is given that long).
  std::string Started(bool expected = true) {
    if (expected) return cwtest::WaitForFile(Record());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return testsupport::ReadFile(Record());
  }

  testsupport::TempTree tree_;
  std::string launcher_;
};

TEST_F(LauncherTest, TheRuntimesVersionChoosesTheEdition) {
  struct Case {
    std::optional<std::string> current;
    std::optional<std::string> family;
    bool java;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"1.6", std::nullopt, false},
      {"1.6", "1.6.0_10", true},
      {"1.6", "1.6.0_11", true},
      {"1.6", "1.6.0_1", false},
      {"1.6", "1.6.0_07", false},
      // A single-digit update is below 10, whatever its first digit.
      {"1.6", "1.6.0_5", false},
      {"1.6", "1.6.1", true},
      {"1.6", "1.6.0", false},
      {"1", std::nullopt, false},
      {"1.5", "1.6.0_10", false},
      {"1.7", std::nullopt, true},
      {"1.8", std::nullopt, true},
      {"2.0", std::nullopt, true},
      // Runtimes numbered by their major version alone.
      {"17", std::nullopt, true},
      {"11.0", std::nullopt, true},
      {"", std::nullopt, false},
      {"abc", std::nullopt, false},
      // A value the 80-byte buffer does not hold is unreadable.
      {"1.8" + std::string(80, ' '), std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::remove(
        platform::CRegistry(platform::kSharedPrefix).HivePath(platform::RegistryRoot::LocalMachine).c_str());
    std::remove(Record().c_str());
    SetVersion("CurrentVersion", c.current);
    SetVersion("Java6FamilyVersion", c.family);
    const std::string row = c.current.value_or("(none)") + " / " + c.family.value_or("(none)");
    cwtest::RunResult run = Launch();
    EXPECT_EQ(run.status, 0) << row << ": " << run.output;
    EXPECT_EQ(Started(), c.java ? "java\n-jar\n" + tree_.Path("app/Zemtu.jar") + "\n" : "native\n") << row;
  }
}

TEST_F(LauncherTest, TheValuesTypeIsNotLookedAt) {
  SetVersion("CurrentVersion", "1.8", platform::kRegBinary);
  EXPECT_EQ(Launch().status, 0);
  EXPECT_EQ(Started(), "java\n-jar\n" + tree_.Path("app/Zemtu.jar") + "\n");
}

TEST_F(LauncherTest, ProgramsPlantedInTheCurrentFolderAreNeverRun) {
  // The native program is missing from the launcher's folder; one of the
  // same name waits in the current folder.
  std::filesystem::rename(tree_.Path("app/cardwatch"), tree_.Path("work/cardwatch"));
  cwtest::RunResult run = Launch();
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find(tree_.Path("app/cardwatch")), std::string::npos) << run.output;
  EXPECT_EQ(Started(false), "");

  // The Java edition with no java on PATH but one in the current folder,
  // which an empty or relative PATH entry would name.
  SetVersion("CurrentVersion", "1.8");
  std::filesystem::rename(tree_.Path("bin/java"), tree_.Path("work/java"));
  for (const std::string& path :
       {std::string(":/nonexistent"), std::string(".:/nonexistent"), std::string("/nonexistent:../work")}) {
    run = Launch(path);
    EXPECT_NE(run.status, 0) << path;
    EXPECT_NE(run.output.find("java"), std::string::npos) << run.output;
    EXPECT_EQ(Started(false), "") << path;
  }
}

TEST_F(LauncherTest, AMissingEditionGivesAFailingExit) {
  std::filesystem::remove(tree_.Path("app/cardwatch"));
  cwtest::RunResult run = Launch();
  EXPECT_EQ(run.status, 255) << run.output;
  // A file that cannot be run is no program either.
  testsupport::WriteFile(tree_.Path("app/cardwatch"), "not a program");
  chmod(tree_.Path("app/cardwatch").c_str(), 0644);
  EXPECT_EQ(Launch().status, 255);

  SetVersion("CurrentVersion", "1.8");
  std::filesystem::remove(tree_.Path("app/Zemtu.jar"));
  run = Launch();
  EXPECT_EQ(run.status, 255);
  EXPECT_NE(run.output.find("Zemtu.jar"), std::string::npos) << run.output;
  EXPECT_EQ(Started(false), "");
}

TEST_F(LauncherTest, TheEditionOutlivesTheLauncherInASessionOfItsOwn) {
  // The edition waits for a word from the test that comes only once the
  // launcher has ended.
  const std::string go = tree_.Path("go");
  cwtest::WriteProgram(
      tree_.Path("app/cardwatch"),
      "exec >/dev/null 2>&1\nfor i in $(seq 1000); do [ -e " + go +
          " ] && break; sleep 0.01; done\nread -r _ _ _ _ _ sid _ < /proc/$$/stat\necho \"$sid $$\" > " +
          Record() + ".part; mv " + Record() + ".part " + Record() + "\n");
  ASSERT_EQ(Launch().status, 0);
  testsupport::WriteFile(go, "");
  const std::string record = Started();
  ASSERT_FALSE(record.empty());
  const pid_t session = std::stoi(record);
  const pid_t pid = std::stoi(record.substr(record.find(' ') + 1));
  EXPECT_EQ(session, pid) << "the edition leads a session of its own";
  EXPECT_NE(session, getsid(0));
}

}  // namespace
