// Browser session control over real processes: copies of /bin/sleep named
// as a browser and as another program, their ids in the user's [SSL
// Sessions], and what NetControlStopSlot does to them and to the file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base/config.h"
#include "main/admin.h"
#include "main/main_hooks.h"
#include "main/browsers/net_control.h"
#include "platform/folders.h"
#include "tests/main/main_fixture.h"

namespace {

// What Question returns to the code under test. SetUp clears the questions but not this value, so
// a test that expects a question sets it first.
int answer = 0;
std::vector<std::string> questions;

// Takes the place of the message box: no window opens, and the length of the list tells how often
// the user would have been asked.
int Question(PlgWindow, const char* text) {
  questions.push_back(text != nullptr ? text : "");
  return answer;
}

class NetControlTest : public maintest::CMainTest {
 protected:
  // The reset matters because a remembered answer lasts as long as the process, and would
  // otherwise carry over from one test into the next.
  void SetUp() override {
    CMainTest::SetUp();
    NetControlResetForTest();
    questions.clear();
    MainHooks hooks;
    hooks.question = Question;
    MainHooksSet(hooks);
    std::filesystem::create_directories(tree_.Path("bin"));
  }

  // Kills and reaps what EndedBy has not already collected. A child that ended but was not waited
  // for keeps its id, so the kill cannot hit an unrelated process.
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    MainHooksSet(MainHooks{});
    NetControlResetForTest();
    CMainTest::TearDown();
  }

  // A sleeping copy of /bin/sleep under the name.
  pid_t Start(const std::string& name) {
    const std::string program = tree_.Path("bin/" + name);
    // Two children of the same name share one copy; the check keeps a second Start from copying
    // onto a program that is already running.
    if (!std::filesystem::exists(program)) std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    const pid_t pid = fork();
    if (pid == 0) {
      execl(program.c_str(), name.c_str(), "600", static_cast<char*>(nullptr));
      // Leaves without the exit handlers and buffered output that the child inherited from the
      // test process.
      _exit(127);
    }
    children_.push_back(pid);
    // Ready once the child runs the copy (before its exec it is this test).
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    // Waits up to about ten seconds (10000 steps of 1 ms). The error_code overload yields an empty
    // path instead of throwing while the link cannot be read.
    for (int i = 0; i < 10000; ++i) {
      std::error_code error;
      if (std::filesystem::read_symlink(exe, error) == program) break;
      usleep(1000);
    }
    return pid;
  }

  // The signal that ended the child, 0 when it still runs.
  int EndedBy(pid_t pid, bool wait) {
    int status = 0;
    // With WNOHANG waitpid gives 0 for a running child, which is not its pid, hence the 0. With
    // wait set the call blocks until the child ends, so pass true only where a signal is expected;
    // a child that sleeps out its 600 seconds gives -1.
    if (waitpid(pid, &status, wait ? 0 : WNOHANG) != pid) return 0;
    // The id is free for reuse once reaped, so TearDown must not signal it any more.
    std::erase(children_, pid);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

  // The settings and the user file's [SSL Sessions].
  void Configure(const std::string& netControl, const std::string& sessions) {
    // Both arguments may hold several lines, such as "Enable=0\nAsk=0". AdminInitialize comes
    // after both files are written.
    testsupport::WriteConfigFile(true, "[NetControl]\n" + netControl + "\n");
    testsupport::WriteConfigFile(false, "[SSL Sessions]\n" + sessions + "\n");
    AdminInitialize();
  }

  // Opens the user's file anew at each call, so it sees what the code under test wrote. An emptied
  // key and an absent one both read as "".
  std::string Record(const std::string& key) {
    char value[256] = {};
    CConfig config;
    config.OpenOne(false, ConfigFile::User);
    config.GetString("SSL Sessions", key.c_str(), value, sizeof value);
    return value;
  }

  // The raw text, for checks that the file was not rewritten in any way; Record would show a
  // single value.
  std::string UserFile() {
    char path[4096] = {};
    ConfigGetPath(ConfigFile::User, path, sizeof path);
    return testsupport::ReadFile(path);
  }

  std::vector<pid_t> children_;
};

// The blocking wait for the expected victim comes first, and the others are polled after it. The
// notepad id leaves the record too, although its process lives on.
TEST_F(NetControlTest, OnlyTheBrowserOfTheSlotEndsAndTheRecordIsCleared) {
  const pid_t firefox = Start("firefox");
  const pid_t notepad = Start("notepad");
  const pid_t other = Start("firefox");
  Configure("Ask=0", "slot1=" + std::to_string(firefox) + ";" + std::to_string(notepad) +
                         ";\nslot2=" + std::to_string(other) + ";");
  NetControlStopSlot(1);
  EXPECT_EQ(EndedBy(firefox, true), SIGTERM);
  EXPECT_EQ(EndedBy(notepad, false), 0) << "notepad is no browser";
  EXPECT_EQ(EndedBy(other, false), 0) << "slot 2's browser stays";
  EXPECT_EQ(Record("slot1"), "");
  EXPECT_EQ(Record("slot2"), std::to_string(other) + ";");
  EXPECT_TRUE(questions.empty());

  // -1 takes every slot.
  NetControlStopSlot(static_cast<CK_SLOT_ID>(-1));
  EXPECT_EQ(EndedBy(other, true), SIGTERM);
  EXPECT_EQ(Record("slot2"), "");
}

// For "slot1=A;B" A is ended and B keeps running, yet the whole value is cleared.
TEST_F(NetControlTest, OnlyItemsEndingWithASemicolonAreHandled) {
  const pid_t first = Start("firefox");
  const pid_t second = Start("firefox");
  Configure("Ask=0", "slot1=" + std::to_string(first) + ";" + std::to_string(second));
  NetControlStopSlot(1);
  EXPECT_EQ(EndedBy(first, true), SIGTERM);
  EXPECT_EQ(EndedBy(second, false), 0);
  EXPECT_EQ(Record("slot1"), "");
}

TEST_F(NetControlTest, TheRememberedAnswersHoldForTheRestOfTheProcess) {
  struct Case {
    int answer;
    bool endsNow;
    bool asksLater;
    bool endsLater;
  };
  const Case cases[] = {
      {1, true, true, true},     // yes: asked again next time
      {2, false, true, true},    // no: asked again
      {5, true, false, true},    // yes, remembered: no more questions
      {6, false, false, false},  // no, remembered: session control off
  };
  for (const Case& c : cases) {
    // Each case starts with nothing remembered; without this the 5 and 6 cases would decide those
    // after them.
    NetControlResetForTest();
    questions.clear();
    answer = c.answer;
    const pid_t now = Start("firefox");
    Configure("Ask=1", "slot1=" + std::to_string(now) + ";");
    NetControlStopSlot(1);
    // Waits only if an end is due, since a spared child would block the test.
    EXPECT_EQ(EndedBy(now, c.endsNow), c.endsNow ? SIGTERM : 0) << c.answer;
    ASSERT_EQ(questions.size(), 1u) << c.answer;
    EXPECT_NE(questions[0].find(tree_.Path("bin/firefox")), std::string::npos) << questions[0];

    // The second question would get a yes, so whatever differs now comes from the first answer:
    // after 2 the child is asked about and ends, after 6 it lives on unasked.
    answer = 1;
    const pid_t later = Start("firefox");
    // Rewrites just the user's file, without another reset, so the remembered answer stays in
    // force.
    testsupport::WriteConfigFile(false, "[SSL Sessions]\nslot1=" + std::to_string(later) + ";\n");
    NetControlStopSlot(1);
    EXPECT_EQ(questions.size(), c.asksLater ? 2u : 1u) << c.answer;
    EXPECT_EQ(EndedBy(later, c.endsLater), c.endsLater ? SIGTERM : 0) << c.answer;
  }
}

// With Enable=0 neither the stop nor the start touches the record, so even the id of a running
// browser stays in it.
TEST_F(NetControlTest, SwitchedOffNothingIsEndedAndTheFileStaysAsItIs) {
  const pid_t firefox = Start("firefox");
  Configure("Enable=0\nAsk=0", "slot1=" + std::to_string(firefox) + ";");
  const std::string before = UserFile();
  NetControlStopSlot(1);
  NetControlStart();
  EXPECT_EQ(UserFile(), before);
  EXPECT_EQ(EndedBy(firefox, false), 0);
}

TEST_F(NetControlTest, IdsThatNameNoProcessOfTheListNeverReachASignal) {
  // 0 and -1 would be the process group and every process of the user;
  // 1 is init and the test's own id is this process.
  const pid_t firefox = Start("firefox");
  // The real browser stands last, so its end shows that the refused ids and the unreadable item
  // before it do not stop the walk through the list.
  Configure("Ask=0\nApplications=firefox;vrnxbrowsers_net_control",
            "slot1=0;-1;1;" + std::to_string(getpid()) + ";junk;" + std::to_string(firefox) + ";");
  NetControlStopSlot(1);
  EXPECT_EQ(EndedBy(firefox, true), SIGTERM);
  EXPECT_EQ(Record("slot1"), "");
  std::string path;
  // Asks for the decision itself, with no signal sent.
  for (pid_t pid : {0, -1, 1, getpid()}) EXPECT_FALSE(NetControlShouldStop(pid, &path)) << pid;
}

TEST_F(NetControlTest, ListEntriesMatchWholeProgramNamesWithoutRegardToCase) {
  struct Case {
    const char* list;
    const char* name;
    bool match;
  };
  // Blanks around an entry are ignored, and neither an empty list nor an empty name matches. As
  // "firefox" does not cover "firefox-esr", the default list has to name that one itself.
  const Case cases[] = {
      {"firefox;chromium", "firefox", true},
      {"FIREFOX", "firefox", true},
      {"firefox", "fire", false},
      {"firefox", "firefox-esr", false},
      {"chromium; firefox ;", "firefox", true},
      {"", "firefox", false},
      {"firefox", "", false},
      {kNetControlDefaultApplications, "firefox-esr", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NetControlListHas(c.list, c.name), c.match) << c.list << " / " << c.name;
}

TEST_F(NetControlTest, StartEmptiesTheRecordOfEveryListedSlot) {
  UseModule(maintest::kTwoTokens, "[NetControl]\nAsk=0\n");
  // Slots 1 and 100 belong to the module and slot 7 does not; slot2 gets no entry and must still
  // read as empty afterwards.
  testsupport::WriteConfigFile(false, "[SSL Sessions]\nslot1=4242;\nslot100=17;\nslot7=5;\n");
  AdminInitialize();
  // The module has to be initialized before NetControlStart, which clears records by the module's
  // slots.
  ASSERT_EQ(WrapperPkcs11().Initialize(nullptr, true), CKR_OK);
  NetControlStart();
  EXPECT_EQ(Record("slot1"), "");
  EXPECT_EQ(Record("slot100"), "");
  EXPECT_EQ(Record("slot2"), "");
  EXPECT_EQ(Record("slot7"), "5;") << "not a slot of the module";
}

}  // namespace
