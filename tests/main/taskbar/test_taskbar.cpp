// The taskbar's pure parts: the menu model over the menu modes with the
// suite's own texts, the label split, the refresh rounds that requests
// during a round add, the channel's reader and senders under a flood, the
// tray-state model and the environment trace's texts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/taskbar_codes.h"
#include "common/base/trace.h"
#include "main/taskbar/taskbar.h"
#include "platform/taskbar_channel.h"
#include "tests/main/ui/texts_fit.h"
#include "tests/support/support.h"

namespace {

std::string English(uint32_t id) {
  char buffer[512] = {};
  Language().GetString(id, buffer, sizeof buffer);
  return buffer;
}

// One line per item: text (or "---"), command word in hex, "grey" and
// "default" marks; submenu items indented.
void Render(const std::vector<TaskbarMenuItem>& items, const std::string& indent,
            std::vector<std::string>* out) {
  for (const TaskbarMenuItem& item : items) {
    if (item.separator) {
      out->push_back(indent + "---");
      continue;
    }
    char word[16];
    std::snprintf(word, sizeof word, "%x", item.command);
    std::string line = indent + item.text + " [" + word + "]";
    if (!item.enabled) line += " grey";
    if (item.isDefault) line += " default";
    out->push_back(line);
    Render(item.submenu, indent + "  ", out);
  }
}

std::vector<std::string> Lines(const TaskbarMenuInput& input) {
  std::vector<std::string> out;
  Render(TaskbarMenuModel(input, English), "", &out);
  return out;
}

class TaskbarMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Language().Reset();
    ASSERT_TRUE(Language().SelectLanguage("English (United States)"));
  }

  // A card of a reader (its three slots), an empty slot, a soft token and
  // a slot whose token cannot be read.
  static TaskbarMenuInput Input(uint32_t mode) {
    TaskbarMenuInput input;
    input.mode = mode;
    input.productName = "Varnel";
    input.slots = {
        {1, "Virtual PCD 00 00", true, "Name (123)"}, {2, "Virtual PCD 00 00", true, "Name (123)"},
        {3, "Virtual PCD 00 00", false, ""},          {4, "Empty Slot", false, ""},
        {100, "Soft Slot 100", true, "Soft"},         {101, "Soft Slot 101", false, ""},
    };
    input.customLinks = {"Manual", "Policy"};
    return input;
  }
};

TEST_F(TaskbarMenuTest, ModeZeroShowsTokensLinksAboutAndHelpOnly) {
  for (bool help : {false, true}) {
    SCOPED_TRACE(help);
    TaskbarMenuInput input = Input(0);
    input.helpLink = help;
    input.adminProgram = true;
    input.plugInObject = true;
    input.drives = {"e;Work;/x/work.img"};
    std::vector<std::string> expected = {"&Name - Virtual PCD 00 00 [103]",
                                         "&Soft [6403]",
                                         "S&oft Slot 101 [6503] grey",
                                         "---",
                                         "&Manual [115]",
                                         "&Policy [215]",
                                         "---",
                                         "&About Varnel [1] default"};
    if (help) expected.push_back("&Help [4]");
    EXPECT_EQ(Lines(input), expected);
  }
}

TEST_F(TaskbarMenuTest, TheFullModeAddsTheSubmenusAdministrationDrivesRefreshAndExit) {
  const struct {
    bool paused;
    std::vector<std::string> moverItems;
    // The keys the token and link items take, as the mover items leave
    // them free.
    std::string freeSlot, policy;
  } cases[] = {
      {false,
       {"&Refresh certificate mover [9]", "&Pause certificate mover [10]"},
       "S&oft Slot 101",
       "Po&licy"},
      {true, {"C&ontinue certificate mover [10]"}, "So&ft Slot 101", "&Policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paused);
    TaskbarMenuInput input = Input(0xFFFF);
    input.adminProgram = true;
    input.plugInObject = true;
    input.paused = c.paused;
    // A lower-case letter is a drive not mounted.
    input.drives = {"E;Work;/x/work.img", "f;Home;/x/home.img", "G;Archive;/x/archive.img"};
    std::vector<std::string> expected = {"&Name - Virtual PCD 00 00 [103]",
                                         "&Soft [6403]",
                                         c.freeSlot + " [6503] grey",
                                         "---",
                                         "&Manual [115]",
                                         c.policy + " [215]",
                                         "---",
                                         "&Change password [0]",
                                         "  &Name (123) [105]",
                                         "  N&ame (123) [205]",
                                         "  &Soft [6405]",
                                         "&Unlock password [0]",
                                         "  &Name (123) [106]",
                                         "  N&ame (123) [206]",
                                         "A&dministration [16]",
                                         "---",
                                         "&Encrypted drives [0]",
                                         "  &Mount all [18]",
                                         "  ---",
                                         "  &Unmount Work [4517]",
                                         "  U&nmount Archive [4717]",
                                         "---"};
    expected.insert(expected.end(), c.moverItems.begin(), c.moverItems.end());
    expected.insert(expected.end(), {"---", "&About Varnel [1] default", "E&xit [2]"});
    EXPECT_EQ(Lines(input), expected);
  }
}

// Our module's empty slots (and a soft token whose file cannot be read)
// answer with a token that has no label: the password submenus give them
// no row.
TEST_F(TaskbarMenuTest, ThePasswordSubmenusListOnlyTokensWithAName) {
  TaskbarMenuInput input;
  input.mode = kMenuChangePassword | kMenuUnlockPassword;
  input.productName = "Varnel";
  input.slots = {{100, "Soft Slot 100", true, "t"}, {1, "Empty Slot", true, ""},
                 {2, "Empty Slot", true, ""},       {101, "Empty Slot", true, ""},
                 {102, "Soft Slot 102", true, ""},  {4, "Virtual PCD 00 01", true, "Card (77)"}};
  const std::vector<std::string> lines = Lines(input);
  const std::vector<std::string> expected = {"&Change password [0]", "  &t [6405]", "  &Card (77) [405]",
                                             "&Unlock password [0]", "  &Card (77) [406]"};
  const auto at = std::find(lines.begin(), lines.end(), "&Change password [0]");
  ASSERT_NE(at, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::vector<std::string>(
                at, at + static_cast<long>(std::min<size_t>(expected.size(), lines.end() - at))),
            expected);
}

TEST_F(TaskbarMenuTest, EachModeBitSwitchesItsOwnPart) {
  const struct {
    uint32_t mode;
    const char* present;
    const char* absent;
  } cases[] = {
      {kMenuChangePassword, "&Change password [0]", "&Unlock password [0]"},
      {kMenuUnlockPassword, "&Unlock password [0]", "&Change password [0]"},
      {kMenuAdministration, "A&dministration [16]", "E&xit [2]"},
      {kMenuEncryptedDrives, "&Encrypted drives [0]", "A&dministration [16]"},
      {kMenuRefreshPause, "&Refresh certificate mover [9]", "&Encrypted drives [0]"},
      {kMenuExit, "E&xit [2]", "&Refresh certificate mover [9]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TaskbarMenuInput input = Input(c.mode);
    input.adminProgram = true;
    input.plugInObject = true;
    input.drives = {"E;Work;/x/work.img"};
    std::vector<std::string> lines = Lines(input);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.present), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), c.absent), lines.end());
  }
}

TEST_F(TaskbarMenuTest, WithoutTokensThePasswordItemsAreGreyAndEmptyAndNoTokenItemsShow) {
  TaskbarMenuInput input;
  input.mode = kMenuChangePassword | kMenuUnlockPassword | kMenuAdministration;
  input.productName = "Varnel";
  // Without the program or an address the administration item is left out.
  EXPECT_EQ(Lines(input), (std::vector<std::string>{"&Change password [0] grey", "&Unlock password [0] grey",
                                                    "---", "&About Varnel [1] default"}));
}

// Every item of each menu has a key of its own in every language: Alt and
// the key choose it at once, where a key two items share only moves
// between them. Texts from cards, links and drives show their '&'.
TEST_F(TaskbarMenuTest, EveryItemHasAKeyOfItsOwnInEachLanguage) {
  std::function<void(const std::vector<TaskbarMenuItem>&, const std::string&)> check;
  check = [&](const std::vector<TaskbarMenuItem>& menu, const std::string& where) {
    std::map<std::string, std::string> keys;
    for (const TaskbarMenuItem& item : menu) {
      if (item.separator) continue;
      const QString key = textsfit::MnemonicOf(QString::fromStdString(item.text));
      EXPECT_FALSE(key.isEmpty()) << where << ": " << item.text;
      if (!key.isEmpty()) {
        auto [at, added] = keys.emplace(key.toStdString(), item.text);
        EXPECT_TRUE(added) << where << ": " << item.text << " and " << at->second;
      }
      check(item.submenu, where + " > " + item.text);
    }
  };
  for (const std::string& language : textsfit::Languages()) {
    ASSERT_TRUE(Language().SelectLanguage(language.c_str()));
    for (bool paused : {false, true}) {
      TaskbarMenuInput input = Input(0xFFFF);
      input.slots.push_back({5, "R&D reader", true, "Lab & test"});
      input.customLinks.push_back("Q&A");
      input.adminProgram = input.plugInObject = input.helpLink = true;
      input.paused = paused;
      input.drives = {"E;Work;/x/work.img", "G;Archive;/x/archive.img", "H;Home;/x/home.img"};
      check(TaskbarMenuModel(input, English), language);
    }
  }
  Language().SelectLanguage("English (United States)");
  const std::vector<std::string> lines = [] {
    TaskbarMenuInput input;
    input.mode = 0;
    input.productName = "Varnel";
    input.slots = {{5, "R&D reader", true, "Lab & test"}};
    input.customLinks = {"Q&A"};
    return Lines(input);
  }();
  EXPECT_EQ(lines, (std::vector<std::string>{"&Lab && test - R&&D reader [503]", "---", "&Q&&A [115]", "---",
                                             "&About Varnel [1] default"}));
}

TEST(TaskbarLabel, TheSerialInParenthesesIsSplitOff) {
  const struct {
    const char* label;
    const char* name;
    const char* serial;
  } cases[] = {{"Name (123)", "Name", "123"},
               {"Name (123)  ", "Name", "123"},
               {"Name", "Name", ""},
               {"(123)", "", "123"},
               {"A (b) c", "A (b) c", ""},
               {"A (x) (42)", "A (x)", "42"},
               {"", "", ""}};
  for (const auto& c : cases) {
    std::string name, serial;
    TaskbarSplitLabel(c.label, &name, &serial);
    EXPECT_EQ(name, c.name) << c.label;
    EXPECT_EQ(serial, c.serial) << c.label;
  }
}

TEST(TaskbarRefresh, RequestsDuringARoundMakeExactlyOneMoreRound) {
  for (int requests : {0, 1, 5}) {
    SCOPED_TRACE(requests);
    std::mutex lock;
    std::condition_variable changed;
    bool inFirst = false, release = false;
    std::vector<bool> rounds;
    CTaskbarRefresh refresh([&](bool deletes) {
      std::unique_lock<std::mutex> guard(lock);
      rounds.push_back(deletes);
      if (rounds.size() == 1) {
        inFirst = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
      }
    });
    std::thread first([&] { refresh.Run(false); });
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return inFirst; });
    }
    // Each request returns at once while the round runs; one asks for the
    // temporary files to go.
    for (int i = 0; i < requests; ++i) refresh.Run(i == 0);
    {
      std::lock_guard<std::mutex> guard(lock);
      release = true;
      changed.notify_all();
    }
    first.join();
    std::vector<bool> expected = {false};
    if (requests > 0) expected.push_back(true);
    EXPECT_EQ(rounds, expected);
    // Afterwards a request runs a round of its own.
    refresh.Run(false);
    EXPECT_EQ(rounds.size(), expected.size() + 1);
  }
}

// What the taskbar's thread takes off its queue, as "code/long" texts.
std::vector<std::string> Drain(CTaskbarQueue& queue) {
  std::vector<std::string> taken;
  CTaskbarQueue::Command command;
  while (queue.Pop(0, &command))
    taken.push_back(std::to_string(command.word) + "/" + std::to_string(command.lParam));
  return taken;
}

TEST(TaskbarQueue, RefreshesWaitingBehindOneAnotherMakeOneRound) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> sent;
    std::vector<std::string> taken;
  } cases[] = {
      {"fifty refreshes, then a command", {}, {"9/1", "19/0"}},
      {"one of them deletes the temporary files", {{9, 1}, {9, 0}, {9, 1}, {20, 0}}, {"9/0", "20/0"}},
      {"a command between them keeps its place", {{9, 1}, {19, 0}, {9, 1}}, {"9/1", "19/0", "9/1"}},
      {"other commands are never joined", {{17, 0}, {17, 0}, {3 | 4 << 8, 0}}, {"17/0", "17/0", "1027/0"}},
  };
  cases[0].sent.assign(50, {9, 1});
  cases[0].sent.push_back({19, 0});
  for (const Case& c : cases) {
    CTaskbarQueue queue;
    for (const auto& [word, lParam] : c.sent) EXPECT_TRUE(queue.Push(word, lParam)) << c.name;
    EXPECT_EQ(Drain(queue), c.taken) << c.name;
  }
}

TEST(TaskbarQueue, RefreshesThatComeDuringARoundMakeOneMoreAndTheCommandFollows) {
  CTaskbarQueue queue;
  ASSERT_TRUE(queue.Push(9, 1));
  CTaskbarQueue::Command running;
  ASSERT_TRUE(queue.Pop(0, &running));
  // While that round runs, 49 more and a command arrive.
  for (int i = 0; i < 49; ++i) queue.Push(9, 1);
  queue.Push(19, 0);
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"9/1", "19/0"}));
}

TEST(TaskbarQueue, AFullQueueDropsAndAPopWaitsForTheNextCommand) {
  CTaskbarQueue queue;
  for (size_t i = 1; i < CTaskbarQueue::kLimit; ++i) ASSERT_TRUE(queue.Push(17, 0));
  ASSERT_TRUE(queue.Push(9, 1));
  EXPECT_FALSE(queue.Push(18, 0));
  EXPECT_TRUE(queue.Push(9, 1)) << "a refresh behind a refresh needs no room";
  EXPECT_EQ(queue.size(), CTaskbarQueue::kLimit);
  (void)Drain(queue);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.Push(20, 0);
  });
  CTaskbarQueue::Command command;
  EXPECT_TRUE(queue.Pop(-1, &command));
  EXPECT_EQ(command.word, 20u);
  late.join();
  EXPECT_FALSE(queue.Pop(10, &command));
}

// A command of the flood: sender in the low byte (an unknown code, so
// nothing joins), its running number above it.
constexpr uint32_t kFloodCode = 40;
uint32_t FloodWord(uint32_t sender, uint32_t number) { return number << 8 | (kFloodCode + sender); }

// A flood from the suite's own senders (they never block: each waits for
// room) and from two that block, while the taskbar's thread takes nothing
// until its queue is full and then everything: the reader stops taking
// datagrams while the queue is full, so every sender waits and no command
// is lost or reordered.
TEST(TaskbarChannel, AFloodWaitsForRoomAndLosesNoCommand) {
  testsupport::TempTree tree;
  const std::string path = tree.Path("flood.sock");
  platform::CTaskbarReceiver receiver;
  ASSERT_TRUE(receiver.Open(path));
  CTaskbarQueue queue;
  std::atomic<bool> reading{true};
  std::thread reader([&] { TaskbarReadChannel(receiver, queue, reading, 20); });

  constexpr uint32_t kSenders = 4;
  constexpr uint32_t kEach = 600;
  std::atomic<uint32_t> failed{0};
  std::vector<std::thread> senders;
  for (uint32_t sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] {
      if (sender < 2) {
        // The wait for room is the point here, not its bound.
        platform::CTaskbarSender post;
        for (uint32_t n = 0; n < kEach; ++n)
          if (post.Send(path, FloodWord(sender, n), 0, 120000) != platform::TaskbarPostResult::kPosted)
            ++failed;
        return;
      }
      const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      path.copy(address.sun_path, sizeof address.sun_path - 1);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        failed += kEach;
        if (fd >= 0) close(fd);
        return;
      }
      for (uint32_t n = 0; n < kEach; ++n) {
        uint8_t message[platform::kTaskbarCommandSize] = {};
        const uint32_t word = FloodWord(sender, n);
        for (int i = 0; i < 4; ++i) message[i] = static_cast<uint8_t>(word >> (8 * i));
        if (send(fd, message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message)) ++failed;
      }
      close(fd);
    });
  }
  // The taskbar's thread is busy until its queue is full.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (queue.size() < CTaskbarQueue::kLimit && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(queue.size(), CTaskbarQueue::kLimit);

  // Every thread is joined whatever the checks find.
  std::vector<uint32_t> next(kSenders, 0);
  uint32_t taken = 0, outOfOrder = 0, strangers = 0;
  CTaskbarQueue::Command command;
  while (taken < kSenders * kEach && queue.Pop(10000, &command)) {
    const uint32_t sender = (command.word & 0xFF) - kFloodCode;
    ++taken;
    if (sender >= kSenders) {
      ++strangers;
      continue;
    }
    if (command.word >> 8 != next[sender]) ++outOfOrder;
    next[sender] = (command.word >> 8) + 1;
  }
  for (std::thread& sender : senders) sender.join();
  reading.store(false);
  queue.Close();
  reader.join();
  EXPECT_EQ(failed.load(), 0u);
  EXPECT_EQ(taken, kSenders * kEach);
  EXPECT_EQ(outOfOrder, 0u);
  EXPECT_EQ(strangers, 0u);
  EXPECT_EQ(next, std::vector<uint32_t>(kSenders, kEach));
  EXPECT_FALSE(queue.Pop(0, &command));
}

// The channel the suite's own senders post to.
std::string UserChannelPath() {
  char name[64];
  ServiceGetName(name);
  return platform::TaskbarChannelPath(Brand().prefix, name);
}

// A taskbar that takes nothing: the socket fills, a post of the suite's
// waits its bounded time and then gives the command up, traced once; a
// datagram taken makes room for the next post.
TEST(TaskbarChannel, APostThatFindsNoRoomGivesUpAfterItsWaitTracedOnce) {
  testsupport::TempTree tree;
  const std::string path = UserChannelPath();
  ASSERT_FALSE(path.empty());
  platform::CTaskbarReceiver receiver;
  ASSERT_TRUE(receiver.Open(path));
  platform::CTaskbarSender fill;
  size_t posted = 0;
  platform::TaskbarPostResult result = platform::TaskbarPostResult::kPosted;
  while (posted < 100000 && (result = fill.Send(path, 17, 0, 0)) == platform::TaskbarPostResult::kPosted)
    ++posted;
  ASSERT_EQ(result, platform::TaskbarPostResult::kFull);
  EXPECT_GT(posted, 0u);

  const std::string trace = tree.Path("trace.txt");
  TraceSetFile(trace.c_str());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HelperPostTaskbarCommand(kTaskbarIdle));
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(platform::kTaskbarPostWaitMs));
  uint32_t code = 0;
  ASSERT_TRUE(receiver.Receive(1000, &code, nullptr));
  EXPECT_TRUE(HelperPostTaskbarCommand(kTaskbarIdle));
  TraceSetFile(nullptr);
  const std::string lines = testsupport::ReadFile(trace);
  const std::string dropped = "Taskbar - Command 0x00000012 dropped: the taskbar takes no more";
  const size_t first = lines.find(dropped);
  ASSERT_NE(first, std::string::npos) << lines;
  EXPECT_EQ(lines.find(dropped, first + 1), std::string::npos) << lines;
}

// vrn -refresh: the refresh posted to the taskbar's channel (parameter 0:
// the temporary files go too), false while nothing listens there.
TEST(TaskbarChannel, TheRefreshCommandPostsTheRefreshOrIsFalseWithoutATaskbar) {
  testsupport::TempTree tree;
  const std::string path = UserChannelPath();
  ASSERT_FALSE(path.empty());
  EXPECT_FALSE(TaskbarRefreshCommand(true));
  {
    platform::CTaskbarReceiver receiver;
    ASSERT_TRUE(receiver.Open(path));
    for (bool deleteTempFiles : {true, false}) {
      SCOPED_TRACE(deleteTempFiles);
      ASSERT_TRUE(TaskbarRefreshCommand(deleteTempFiles));
      uint32_t code = 0, parameter = 7;
      ASSERT_TRUE(receiver.Receive(1000, &code, &parameter));
      EXPECT_EQ(code, kTaskbarRefresh);
      EXPECT_EQ(parameter, deleteTempFiles ? 0u : 1u);
    }
  }
  EXPECT_FALSE(TaskbarRefreshCommand(true));
}

TEST(TaskbarTrayModel, TheTipIsCutAndTheAnimationEndsOnTheNormalIcon) {
  CTaskbarTray tray;
  EXPECT_FALSE(tray.State().shown);
  const std::string longTip(70, 'x');
  tray.Add(kTrayIconNormal, longTip);
  EXPECT_TRUE(tray.State().shown);
  EXPECT_EQ(tray.State().tip, std::string(63, 'x'));
  // Cut on a character boundary.
  EXPECT_EQ(TaskbarTrayTip(std::string(62, 'a') + "\xC3\xA4"), std::string(62, 'a'));
  tray.Modify(kTrayIconPaused, nullptr);
  EXPECT_EQ(tray.State().icon, kTrayIconPaused);
  EXPECT_EQ(tray.State().tip, std::string(63, 'x'));
  tray.Delete();
  EXPECT_FALSE(tray.State().shown);
  // Modify of an icon not shown adds it.
  const std::string tip = "Varnel";
  tray.Modify(kTrayIconNormal, &tip);
  EXPECT_TRUE(tray.State().shown);
  EXPECT_EQ(tray.State().tip, "Varnel");
}

TEST(TaskbarInfo, TheSystemLineComesFromOsReleaseAndTheKernel) {
  const struct {
    const char* osRelease;
    const char* kernel;
    const char* name;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0-18-amd64",
       "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)"},
      {"NAME='Fedora Linux'\r\n", "6.8.5", "Fedora Linux (Linux 6.8.5)"},
      {"", "5.10.0", "Linux (Linux 5.10.0)"},
      {"PRETTY_NAME=Plain\n", "", "Plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(InfoSystemName(c.osRelease, c.kernel), c.name) << c.osRelease;
  EXPECT_EQ(InfoApplicationVersion("[App]\nVendor=Mozilla\nName=Firefox\nVersion=115.9.1esr\nBuildID=1\n"),
            "115.9.1esr");
  EXPECT_EQ(InfoApplicationVersion("[App]\nName=Firefox\n"), "");
}

}  // namespace
