/*
 * Checks the trace writer by reading back the file it produces: line format, argument limits, size
 * limit, dumps and file access. The fixture points the process-wide trace setting at a file in a
 * temporary tree and clears it afterwards. Tests that need a fresh state, a possible hang or
 * several writers fork children, which inherit that setting and report through their exit status.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/base/trace.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "tests/support/support.h"

namespace {

using testsupport::ReadFile;

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Trace state is shared by the whole process, so what earlier tests left, such as the start
    // time, is cleared before the new path is set.
    TraceResetForTest();
    path_ = tree_.Path("trace.txt");
    TraceSetFile(path_.c_str());
  }
  void TearDown() override {
    TraceSetFile(nullptr);
    platform::ClockResetForTest();
  }
  // The message part of the last line.
  std::string LastMessage() {
    std::string text = ReadFile(path_);
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    std::smatch m;
    // The head is process and thread number, at least four digits each, then seconds and
    // milliseconds with three digits each.
    std::regex head(R"(^\[\d{4,}:\d{4,}\] \d{3}\.\d{3} (.*)$)");
    // A malformed line comes back as marked text, so the caller's comparison fails and shows it.
    if (!std::regex_match(last, m, head)) return "<bad line: " + last + ">";
    return m[1];
  }
  testsupport::TempTree tree_;
  std::string path_;
};

TEST_F(TraceTest, OffUntilAFileIsSet) {
  TraceSetFile(nullptr);
  EXPECT_FALSE(TraceIsOn());
  Trace("nothing %d", 1);
  EXPECT_FALSE(platform::PathExists(path_));
  // An empty name switches tracing off just as null does.
  TraceSetFile("");
  EXPECT_FALSE(TraceIsOn());
  TraceSetFile(path_.c_str());
  EXPECT_TRUE(TraceIsOn());
}

TEST_F(TraceTest, FileIsPrivate) {
  Trace("Config - Open '%s' (%s)", "x", "r");
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A traced value cannot forge a line: control characters are escaped.
TEST_F(TraceTest, ControlCharactersInValuesAreEscaped) {
  Trace("Label '%s'", "x\r\n[0001:0001] 000.000 C_Login ... OK\t\x01");
  std::string text = ReadFile(path_);
  // One call must give one line, whatever line breaks the value contains.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find(" Label 'x\\r\\n[0001:0001] 000.000 C_Login ... OK\\t\\x01'\n"), std::string::npos)
      << text;
}

// A FIFO, a link, a file of another user or one that others may write,
// planted at the trace path or a dump's path, never blocks a traced call
// and never receives a line.
TEST_F(TraceTest, PlantedFilesAtTheTracePathAreLeftAlone) {
  std::string target = tree_.Path("target.txt");
  testsupport::WriteFile(target, "kept\n");
  enum class Plant { kFifo, kLink, kOtherWritable, kForeign };
  const auto make = [&](Plant plant, const std::string& p) {
    switch (plant) {
      case Plant::kFifo:
        return mkfifo(p.c_str(), 0600) == 0;
      case Plant::kLink:
        return symlink(target.c_str(), p.c_str()) == 0;
      case Plant::kOtherWritable:
        testsupport::WriteFile(p, "kept\n");
        return chmod(p.c_str(), 0666) == 0;
      case Plant::kForeign:
        testsupport::WriteFile(p, "kept\n");
        // Giving a file to another user needs root, so this case is skipped otherwise.
        return chown(p.c_str(), 65534, 65534) == 0;
    }
    return false;
  };
  const struct {
    const char* name;
    Plant plant;
    bool needsRoot;
  } plants[] = {{"fifo", Plant::kFifo, false},
                {"link", Plant::kLink, false},
                {"other-writable", Plant::kOtherWritable, false},
                {"foreign", Plant::kForeign, true}};
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.name);
    if (plant.needsRoot && geteuid() != 0) continue;
    std::string path = tree_.Path(std::string(plant.name) + ".txt");
    std::string dump = tree_.Path("dump.bin");
    ASSERT_TRUE(make(plant.plant, path));
    // The dump name is the same for each plant, and mkfifo and symlink fail on a name that exists.
    unlink(dump.c_str());
    ASSERT_TRUE(make(plant.plant, dump));
    // Tracing runs in a child so that a blocking open costs one child and not the whole test run.
    pid_t child = fork();
    if (child == 0) {
      alarm(5);  // a blocking open ends the child with SIGALRM
      TraceResetForTest();
      TraceSetFile(path.c_str());
      Trace("line %d", 1);
      TraceDump("dump.bin", "data", 4);
      // Leaves without running the test framework's exit handlers in the copy of the process.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the traced call blocked";
    struct stat info {};
    // lstat looks at the link itself. Only regular files are read back, as reading the FIFO would
    // block the test.
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    if (S_ISREG(info.st_mode)) {
      EXPECT_EQ(ReadFile(path), "kept\n");
    }
    ASSERT_EQ(lstat(dump.c_str(), &info), 0);
    if (S_ISREG(info.st_mode)) {
      EXPECT_EQ(ReadFile(dump), "kept\n");
    }
    // The link's target is unchanged, so the link was not followed.
    EXPECT_EQ(ReadFile(target), "kept\n");
  }
}

TEST_F(TraceTest, ArgumentCountRule) {
  Trace("%d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
  EXPECT_EQ(LastMessage(), "INTERNAL BUG, TOO MANY ARGUMENTS");
  // "%%" takes no argument but counts towards the limit of ten all the same.
  Trace("%d %d %d %d %d %d %d %d %d %d 100%%", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
  EXPECT_EQ(LastMessage(), "INTERNAL BUG, TOO MANY ARGUMENTS");
  Trace("%d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
  EXPECT_EQ(LastMessage(), "1 2 3 4 5 6 7 8 9 10");
  // "%*d" uses two arguments: width 4 and value 7 print as three blanks and the digit.
  Trace("100%% done %*d|", 4, 7);
  EXPECT_EQ(LastMessage(), "100% done    7|");
  // Five times two arguments is exactly ten and still allowed.
  Trace("%*d %*d %*d %*d %*d", 1, 1, 1, 2, 1, 3, 1, 4, 1, 5);
  EXPECT_EQ(LastMessage(), "1 2 3 4 5");
}

TEST_F(TraceTest, LongFormatIsCutWithoutALoneConversion) {
  std::string format(200, 'a');
  // Only the first 127 characters of a format are used.
  Trace(format.c_str(), 0);
  EXPECT_EQ(LastMessage(), std::string(127, 'a'));
  // A conversion that straddles the cut is dropped, not half printed.
  std::string straddle = std::string(125, 'b') + "%ld tail";
  Trace(straddle.c_str(), 42L);
  EXPECT_EQ(LastMessage(), std::string(125, 'b'));
  std::string lone = std::string(126, 'c') + "%d";
  // The cut after 127 characters would leave a bare '%' at the end; it is dropped and 126 letters
  // remain.
  Trace(lone.c_str(), 1);
  EXPECT_EQ(LastMessage(), std::string(126, 'c'));
}

TEST_F(TraceTest, TimeTextCountsFromTheFirstLine) {
  Trace("first");
  // 1234500 ms is 1234.500 seconds, and the seconds are shown modulo 1000. The search stops at
  // "234.50" to leave the last digit to the time that really passes.
  platform::ClockAdvanceForTest(1234500);
  Trace("later");
  std::string text = ReadFile(path_);
  EXPECT_NE(text.find("] 234.50"), std::string::npos) << text;
  // 25 days on, the time text is still three digits each, never negative.
  platform::ClockAdvanceForTest(25LL * 24 * 3600 * 1000);
  // 25 days are 2160000000 ms, more than a signed 32-bit number holds. LastMessage also checks
  // that the time still has its three digits.
  Trace("much later");
  EXPECT_EQ(LastMessage(), "much later");
  EXPECT_EQ(ReadFile(path_).find('-'), std::string::npos);
}

TEST_F(TraceTest, DumpGoesBesideTheTraceFile) {
  const unsigned char bytes[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  TraceDump("cert.der", bytes, sizeof bytes);
  EXPECT_EQ(ReadFile(tree_.Path("cert.der")),
            std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // A dump name that leads out of the trace file's folder writes nothing.
  TraceDump("../escape.der", bytes, sizeof bytes);
  EXPECT_FALSE(platform::PathExists(tree_.root() + "/../escape.der"));
  // A trace path without a folder gives no place for dumps, so none is written to the current
  // directory.
  TraceSetFile("bare-name.txt");
  TraceDump("nowhere.der", bytes, sizeof bytes);
  EXPECT_FALSE(platform::PathExists("nowhere.der"));
}

TEST_F(TraceTest, LinesOfThreadsAndProcessesStayWhole) {
  constexpr int kProcesses = 4, kThreads = 4, kLines = 500;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = fork();
    if (child == 0) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([t] {
          for (int i = 0; i < kLines; ++i)
            Trace("Test - pid %d tid %d line %d of thread %d", getpid(), gettid(), i, t);
        });
      }
      for (auto& th : threads) th.join();
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::istringstream in(ReadFile(path_));
  std::regex line(R"(^\[(\d{4,}):(\d{4,})\] \d{3}\.\d{3} Test - pid (\d+) tid (\d+) line \d+ of thread \d$)");
  std::string text;
  int count = 0;
  std::set<std::string> pids;
  while (std::getline(in, text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    // The head may pad numbers with zeros, so they are compared as numbers. Agreement with the
    // values in the message shows that no two lines were mixed.
    EXPECT_EQ(std::stoi(m[1]), std::stoi(m[3]));
    EXPECT_EQ(std::stoi(m[2]), std::stoi(m[4]));
    pids.insert(m[1]);
    ++count;
  }
  // 4 * 4 * 500 = 8000 lines; fewer would mean that a writer lost or overwrote some.
  EXPECT_EQ(count, kProcesses * kThreads * kLines);
  EXPECT_EQ(pids.size(), static_cast<size_t>(kProcesses));
}

TEST_F(TraceTest, SizeRuleEmptiesAnOversizedFileOncePerHour) {
  // A fresh process checks at its first line: run each case in a child.
  struct Case {
    size_t size;
    bool emptied;
  };
  // 1048576 bytes is the largest size that is kept; one byte more empties the file.
  for (Case c : {Case{1048577, true}, Case{1048576, false}}) {
    testsupport::WriteFile(path_, std::string(c.size, 'x'));
    pid_t child = fork();
    if (child == 0) {
      Trace("after");
      size_t first = ReadFile(path_).size();
      // An emptied file holds just the new line, under 100 bytes, while a kept one has grown past
      // its old size.
      bool firstRight = c.emptied ? first < 100 : first > c.size;
      // Within the hour the file is not checked again.
      testsupport::WriteFile(path_, std::string(1048600, 'y'));
      Trace("again");
      bool grown = ReadFile(path_).size() > 1048600;
      // One second more than an hour, so the next line checks the size again.
      platform::ClockAdvanceForTest(3601 * 1000);
      Trace("next hour");
      bool emptiedAgain = ReadFile(path_).size() < 100;
      // A failed expectation in the child would not reach the parent, so the exit status carries
      // the result.
      _exit(firstRight && grown && emptiedAgain ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.size;
  }
}

}  // namespace
