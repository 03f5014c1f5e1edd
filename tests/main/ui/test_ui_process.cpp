// Whole processes that show dialogs through a library: without a display
// they get the "unavailable" answers and end normally; with one they end
// cleanly however the host leaves (teardown, plain exit, dlclose); a host
// with its own Qt application keeps its event loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/support.h"

extern char** environ;

namespace {

struct ProcessRun {
  int status = -1;
  std::string out, err, trace;
};

// Runs the program with this process's environment less the display
// variables, plus the given ones.
ProcessRun Spawn(const testsupport::TempTree& tree, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra) {
  static const char* kDropped[] = {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY=", "VRN_TEST_UI_SCRIPT="};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    bool dropped = false;
    for (const char* prefix : kDropped) dropped |= std::string(*entry).rfind(prefix, 0) == 0;
    if (!dropped) environment.emplace_back(*entry);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  environment.emplace_back("VRN_TEST_ARTIFACTS=" VRN_BINARY_DIR "/test-artifacts");
  std::vector<char*> envp, argv;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out = tree.Path("out.txt"), err = tree.Path("err.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ProcessRun run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = testsupport::ReadFile(out);
  run.err = testsupport::ReadFile(err);
  return run;
}

// Boxes answered OK, the sample dialog pictured and ended with OK.
const char* const kScript =
    "VRN_TEST_UI_SCRIPT=box *: answer 1; dialog 900: set 446 1234, png host-dialog, click 1";

class UiProcessTest : public ::testing::Test {
 protected:
  ProcessRun Host(const std::vector<std::string>& commands, const std::vector<std::string>& environment) {
    std::vector<std::string> args = {VRN_UI_HOST, VRN_UI_LIBRARY, trace_};
    args.insert(args.end(), commands.begin(), commands.end());
    ProcessRun run = Spawn(tree_, args, environment);
    run.trace = testsupport::ReadFile(trace_);
    return run;
  }
  testsupport::TempTree tree_;
  std::string trace_ = tree_.Path("trace.txt");
};

TEST_F(UiProcessTest, WithoutADisplayBoxesAnswerZeroWithATraceAndTheProcessEndsNormally) {
  const std::vector<std::vector<std::string>> environments = {
      {},                                                              // no display variables at all
      {"DISPLAY=:4711"},                                               // an X server that is not there
      {"WAYLAND_DISPLAY=wayland-77", "XDG_RUNTIME_DIR=/nonexistent"},  // nor a compositor
      {"QT_QPA_PLATFORM=xcb"},                                         // a platform that cannot connect
  };
  for (const auto& environment : environments) {
    std::remove(trace_.c_str());
    ProcessRun run = Host({"box", "dialog", "box"}, environment);
    std::string shown = environment.empty() ? "none" : environment[0];
    EXPECT_EQ(run.status, 0) << shown << run.err;
    EXPECT_EQ(run.out, "box 0\ndialog -1\nbox 0\n") << shown;
    // Nobody saw the boxes: their title and text went to standard error.
    EXPECT_EQ(run.err, "Varnel: Asked by the host\nVarnel: Asked by the host\n") << shown;
    EXPECT_NE(run.trace.find("Dialog - No display"), std::string::npos) << shown << run.trace;
    EXPECT_NE(run.trace.find("MessageBox - Return 0"), std::string::npos) << shown << run.trace;
  }
}

TEST_F(UiProcessTest, AProcessThatShowedBoxesEndsCleanlyHoweverTheHostLeaves) {
  const std::vector<std::vector<std::string>> ways = {
      {"box"},                              // plain exit
      {"box", "teardown"},                  // the host's teardown, then exit
      {"box", "dlclose"},                   // unloaded, then exit
      {"box", "dlclose", "reopen", "box"},  // loaded again: the same UI thread serves
      {"box", "box", "teardown", "box"},    // after the teardown boxes are unavailable
  };
  for (const auto& commands : ways) {
    std::remove(trace_.c_str());
    std::string shown;
    for (const auto& c : commands) shown += c + " ";
    ProcessRun run = Host(commands, {"QT_QPA_PLATFORM=offscreen", kScript});
    EXPECT_EQ(run.status, 0) << shown << run.err;
    std::string expected, unseen;
    bool down = false;
    for (const auto& c : commands) {
      if (c == "teardown") down = true;
      if (c == "box") expected += down ? "box 0\n" : "box 1\n";
      if (c == "box" && down) unseen += "Varnel: Asked by the host\n";
      if (c == "dialog") expected += down ? "dialog -1\n" : "dialog 1\n";
    }
    EXPECT_EQ(run.out, expected) << shown;
    EXPECT_EQ(run.err, unseen) << shown << ": only boxes nobody saw go to standard error";
    size_t stop = run.trace.find("Dialog - Stop UI thread ...");
    ASSERT_NE(stop, std::string::npos) << shown << run.trace;
    EXPECT_NE(run.trace.find("Dialog - Stop UI thread ... done", stop), std::string::npos)
        << shown << run.trace;
    EXPECT_EQ(run.trace.find("Dialog - Qt", stop), std::string::npos) << shown << run.trace.substr(stop);
    EXPECT_EQ(run.trace.find("Dialog - UI thread on"), run.trace.rfind("Dialog - UI thread on")) << shown;
  }
}

TEST_F(UiProcessTest, AHostWithItsOwnApplicationKeepsItsEventLoopAfterOurBoxesClose) {
  ProcessRun run =
      Spawn(tree_, {VRN_UI_QT_HOST, VRN_UI_LIBRARY, trace_}, {"QT_QPA_PLATFORM=offscreen", kScript});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "inline 1 1\nworker 1 1\nloop alive\n") << run.err;
  // Its thread is the UI thread: no thread of our own was started.
  EXPECT_EQ(testsupport::ReadFile(trace_).find("Dialog - UI thread on"), std::string::npos);
}

TEST_F(UiProcessTest, AHostWithAnApplicationWithoutWidgetsGetsTheUnavailableAnswers) {
  ProcessRun run =
      Spawn(tree_, {VRN_UI_QT_HOST, VRN_UI_LIBRARY, trace_, "core"}, {"QT_QPA_PLATFORM=offscreen", kScript});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "inline 0 -1\nworker 0 -1\nloop alive\n") << run.err;
  EXPECT_NE(testsupport::ReadFile(trace_).find("Dialog - The host application shows no widgets"),
            std::string::npos);
}

}  // namespace
