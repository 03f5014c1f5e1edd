/*
 * Starts real shell programs through CProcess and lets them report on themselves. Each script
 * reads its own session or descriptors from /proc and leaves the answer in a file of the test's
 * tree. CProcess keeps no hold on such a program, so the tests poll for that file instead of
 * waiting for an exit.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/process.h"
#include "tests/support/support.h"

namespace {

// The file's text once the program has written it (up to five seconds).
std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::string text = testsupport::ReadFile(path);
    // The closing newline marks a complete answer.
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Empty text tells the caller that time ran out.
  return {};
}

TEST(Process, ADetachedProgramRunsInASessionOfItsOwn) {
  testsupport::TempTree tree;
  const std::string out = tree.Path("session");
  // The sixth field of /proc/<pid>/stat is the session. The rename at the end shows the reader
  // only a finished file.
  const std::string script = "read -r _ _ _ _ _ sid _ < /proc/$$/stat; echo \"$sid $$\" > " + out +
                             ".part; mv " + out + ".part " + out;
  platform::CProcess process;
  ASSERT_TRUE(process.StartDetached("/bin/sh", {"-c", script}));
  // Let go of at once: nothing is left to wait for.
  EXPECT_EQ(process.pid(), -1);
  EXPECT_FALSE(process.Wait(0));
  const std::string text = WaitForFile(out);
  ASSERT_FALSE(text.empty());
  // The text is "<session> <pid>".
  const pid_t session = std::stoi(text), pid = std::stoi(text.substr(text.find(' ') + 1));
  EXPECT_EQ(session, pid) << "the program leads its own session";
  EXPECT_NE(session, getsid(0));
  EXPECT_FALSE(process.StartDetached("sh", {"-c", "true"})) << "a bare name is never looked up";
  EXPECT_FALSE(process.StartDetached(tree.Path("missing"), {}));
}

TEST(Process, ABackgroundProgramHoldsNoneOfTheCallersStandardDescriptors) {
  testsupport::TempTree tree;
  const std::string out = tree.Path("descriptors");
  // The shell's own descriptors, read before anything is redirected.
  const std::string script =
      "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2); "
      "read -r _ _ _ _ _ sid _ < /proc/$$/stat; printf '%s\\n' \"$a\" \"$b\" \"$c\" \"$sid $$\" > " +
      out + ".part; mv " + out + ".part " + out;
  platform::CProcess process;
  ASSERT_TRUE(process.StartInBackground("/bin/sh", {"-c", script}));
  EXPECT_EQ(process.pid(), -1);
  const std::string text = WaitForFile(out);
  ASSERT_FALSE(text.empty());
  // "/dev/null\n" is 10 characters, so the cut falls right after the last descriptor line and
  // leaves the ids.
  EXPECT_EQ(text.substr(0, text.rfind("/dev/null\n") + 10), "/dev/null\n/dev/null\n/dev/null\n") << text;
  const std::string ids = text.substr(text.rfind("/dev/null\n") + 10);
  EXPECT_EQ(std::stoi(ids), std::stoi(ids.substr(ids.find(' ') + 1))) << "a session of its own: " << ids;
}

}  // namespace
