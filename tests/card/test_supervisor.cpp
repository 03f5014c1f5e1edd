// The supervisor over the test PC/SC library: readers and their slots at
// start-up and by polling, card events, the detection budget, the reader
// filter, removal, and a stop that joins the thread.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p11/card/reader_ctapi.h"
#include "p11/card/reader_pcsc.h"
#include "p11/card/token/handler_sc.h"
#include "p11/card/token/supervisor.h"
#include "platform/clock.h"
#include "tests/card/card_fixture.h"

namespace {

constexpr const char* kAtr = "3B9F96801FC00068104405014649534531C80100008F";

// Stands for the CryptoKi object: records what the supervisor tells it.
class RecordingOwner : public CSlotOwner {
 public:
  CK_RV InsertSlot(CK_SLOT_ID slot, CHandlerSC*) override { return Add("insert " + std::to_string(slot)); }
  CK_RV RemoveSlot(CK_SLOT_ID slot) override { return Add("remove " + std::to_string(slot)); }
  CK_RV SlotEvent(CK_SLOT_ID slot, bool inserted) override {
    return Add((inserted ? "in " : "out ") + std::to_string(slot));
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    events_.clear();
  }
  bool WaitFor(const std::string& event, int milliseconds) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }

 private:
  CK_RV Add(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(event);
    changed_.notify_all();
    return CKR_OK;
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

class SupervisorTest : public CardTest {
 protected:
  void Settings(const std::string& keys) { Machine("[Smart Card Reader]\n" + keys); }
  RecordingOwner owner_;
};

TEST_F(SupervisorTest, StartUpGivesEachReaderThreeSlotsAndReportsItsCard) {
  Settings("Poll=0\n");
  Fake("reader Reader A");
  Fake("reader Reader B");
  Fake(std::string("card 0 ") + kAtr);
  CSupervisor supervisor(&owner_);
  EXPECT_TRUE(supervisor.initialised());
  EXPECT_EQ(owner_.Events(),
            (Events{"insert 1", "insert 2", "insert 3", "insert 4", "insert 5", "insert 6", "in 1"}));
  EXPECT_TRUE(Traced("Supervisor - Polling disabled"));
  EXPECT_TRUE(Traced("Supervisor - Card INSERTED slot 1"));
  EXPECT_TRUE(Traced("Supervisor - Initialize ... Done"));
  CHandlerSC* handler = supervisor.handler(0);
  ASSERT_NE(handler, nullptr);
  CK_SLOT_INFO info;
  ASSERT_EQ(handler->GetSlotInfo(1, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 64),
            "Reader A" + std::string(56, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), "Reader A" + std::string(24, ' '));
  EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT));
  ASSERT_EQ(handler->GetSlotInfo(2, &info), CKR_OK);
  EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT));
  EXPECT_EQ(handler->atrLength(), 22u);
}

TEST_F(SupervisorTest, DetectZeroUsesNoReader) {
  Settings("Poll=0\nDetect=0\n");
  Fake("reader Reader A");
  CSupervisor supervisor(&owner_);
  EXPECT_TRUE(owner_.Events().empty());
  EXPECT_FALSE(Traced("Supervisor - Detect readers ..."));
}

TEST_F(SupervisorTest, DetectionBudget) {
  struct Case {
    const char* keys;
    uint32_t poll;
    uint32_t budget;  // after the detection at start
  } cases[] = {
      {"", 333, 180},
      {"Poll=100\nDetect=6\n", 100, 60},
      {"Poll=50\nDetect=6\n", 100, 60},
      {"Poll=0\nDetect=60\n", 0, 59},
      {"Poll=0\nDetect=1\n", 0, 0},
      {"Poll=200\nDetect=-1\n", 200, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    Settings(c.keys);
    CSupervisor supervisor(&owner_);
    EXPECT_EQ(supervisor.poll(), c.poll) << c.keys;
    EXPECT_EQ(supervisor.detectBudget(), c.budget) << c.keys;
  }
}

TEST_F(SupervisorTest, ReadersAreFilteredAndCappedAtFour) {
  Settings("Poll=0\nAccepted=Reader B;Reader D;Reader E;Reader F;Reader G\n");
  for (const char* name :
       {"Reader A", "Reader B", "Reader C", "Reader D", "Reader E", "Reader F", "Reader G"}) {
    Fake(std::string("reader ") + name);
  }
  Fake(std::string("card 1 ") + kAtr);
  CSupervisor supervisor(&owner_);
  Events events = owner_.Events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.rfind("insert", 0) == 0; }),
            12);
  EXPECT_EQ(events[11], "insert 12");
  EXPECT_NE(std::find(events.begin(), events.end(), "in 1"), events.end()) << "Reader B took the first entry";
  CK_SLOT_INFO info;
  ASSERT_EQ(supervisor.handler(3)->GetSlotInfo(10, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 8), "Reader F");
}

// A longer Accepted value is cut to its first 255 characters.
TEST_F(SupervisorTest, ALongReaderFilterIsCut) {
  Settings("Poll=0\nAccepted=Reader B;" + std::string(250, 'x') + ";Reader C\n");
  for (const char* name : {"Reader A", "Reader B", "Reader C"}) Fake(std::string("reader ") + name);
  CSupervisor supervisor(&owner_);
  EXPECT_EQ(owner_.Events(), (Events{"insert 1", "insert 2", "insert 3"}));
  ASSERT_NE(supervisor.handler(0), nullptr);
  CK_SLOT_INFO info;
  ASSERT_EQ(supervisor.handler(0)->GetSlotInfo(1, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 8), "Reader B");
}

TEST_F(SupervisorTest, DeferredIdentificationShowsTheCardInEverySlotAtOnce) {
  Settings("Poll=0\nFastPresent=1\n");
  Fake("reader Reader A");
  Fake(std::string("card 0 ") + kAtr);
  CSupervisor supervisor(&owner_);
  EXPECT_EQ(owner_.Events(), (Events{"insert 1", "insert 2", "insert 3", "in 1", "in 2", "in 3"}));
  EXPECT_EQ(supervisor.handler(0)->atrLength(), 0u) << "not identified yet";
}

// A reader plugged in while the size of the list is asked for makes the
// fill fail: that is asked again, not taken for "no readers".
TEST_F(SupervisorTest, AListThatChangesBetweenSizeAndFillIsReadAgain) {
  Settings("Poll=0\nAllowReaderRemoval=1\n");
  Fake("reader Reader A");
  Fake("fail SCardListReaders 0x80100008 1 1");
  CSupervisor supervisor(&owner_);
  EXPECT_EQ(owner_.Events(), (Events{"insert 1", "insert 2", "insert 3"}));
}

TEST_F(SupervisorTest, PollingReportsInsertionAndRemoval) {
  Settings("Poll=100\n");
  Fake("reader Reader A");
  CSupervisor supervisor(&owner_);
  EXPECT_EQ(owner_.Events(), (Events{"insert 1", "insert 2", "insert 3"}));
  Fake(std::string("card 0 ") + kAtr);
  EXPECT_TRUE(owner_.WaitFor("in 1", 2000));
  Fake("eject 0");
  EXPECT_TRUE(owner_.WaitFor("out 1", 2000));
  EXPECT_EQ(owner_.Events(), (Events{"insert 1", "insert 2", "insert 3", "in 1", "out 1"}));
  EXPECT_TRUE(Traced("Supervisor - Polling thread started (100 ms)"));
  EXPECT_TRUE(Traced("Supervisor - Card REMOVED slot 1"));
}

TEST_F(SupervisorTest, PollZeroReportsOnlyTheStartState) {
  Settings("Poll=0\n");
  Fake("reader Reader A");
  CSupervisor supervisor(&owner_);
  Fake(std::string("card 0 ") + kAtr);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(owner_.Events(), (Events{"insert 1", "insert 2", "insert 3"}));
}

TEST_F(SupervisorTest, LateReadersAreFoundOnlyWhileDetectLasts) {
  // 3 seconds at 10 polls a second: detections at start and at the 30th poll.
  Settings("Poll=100\nDetect=3\n");
  CSupervisor supervisor(&owner_);
  Fake("reader Reader A");
  Fake(std::string("card 0 ") + kAtr);
  EXPECT_TRUE(owner_.WaitFor("in 1", 5000));
  EXPECT_EQ(owner_.Events(), (Events{"insert 1", "insert 2", "insert 3", "in 1"}));
  Fake("reader Reader B");
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(supervisor.detectBudget(), 0u);
  EXPECT_EQ(owner_.Events().size(), 4u);
}

TEST_F(SupervisorTest, NamesThatAgreeOverTheShorterOneAreOneReader) {
  Settings("Poll=0\n");
  Fake("reader Reader A");
  Fake("reader Reader A 01");
  Fake("reader Reader B");
  CSupervisor supervisor(&owner_);
  EXPECT_EQ(owner_.Events(),
            (Events{"insert 1", "insert 2", "insert 3", "insert 4", "insert 5", "insert 6"}));
  CK_SLOT_INFO info;
  ASSERT_EQ(supervisor.handler(1)->GetSlotInfo(4, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 9), "Reader B ");
}

// A failing list takes every reader away; the next detection brings them
// back into fresh entries, and a card that was reported before is
// reported again.
TEST_F(SupervisorTest, RemovedReadersLoseTheirSlotsAndTheirEntriesStartAfresh) {
  Settings("Poll=100\nDetect=-1\nAllowReaderRemoval=1\n");
  Fake("reader Reader A");
  Fake("reader Reader B");
  Fake(std::string("card 1 ") + kAtr);
  CSupervisor supervisor(&owner_);
  EXPECT_EQ(owner_.Events(),
            (Events{"insert 1", "insert 2", "insert 3", "insert 4", "insert 5", "insert 6", "in 4"}));
  owner_.Clear();
  // The list fails until told otherwise, so no detection brings the
  // readers back while the state between is looked at.
  Fake("fail SCardListReaders 0x80100001 -1");
  ASSERT_TRUE(owner_.WaitFor("remove 6", 30000));
  EXPECT_EQ(owner_.Events(),
            (Events{"remove 1", "remove 2", "remove 3", "remove 4", "remove 5", "remove 6"}));
  EXPECT_TRUE(Traced("Supervisor - Reader REMOVED 'Reader A'"));
  EXPECT_TRUE(Traced("Supervisor - Reader REMOVED 'Reader B'"));
  EXPECT_EQ(supervisor.pendingDeletes(), 2u);
  EXPECT_EQ(supervisor.handler(1), nullptr);
  owner_.Clear();
  // One more failing detection, then the readers come back. Detections
  // run every thirty polls, slower under load: the bound is generous.
  Fake("fail SCardListReaders 0x80100001 1");
  ASSERT_TRUE(owner_.WaitFor("in 4", 30000));
  EXPECT_EQ(owner_.Events(),
            (Events{"insert 1", "insert 2", "insert 3", "insert 4", "insert 5", "insert 6", "in 4"}));
  // The handlers of the readers that went are deleted after their delay.
  platform::ClockAdvanceForTest((CSupervisor::kDeleteDelay + 1) * 1000);
  Fake("unplug Reader A");
  ASSERT_TRUE(owner_.WaitFor("remove 3", 30000));
  // Asked under the supervisor's lock, so after the whole detection.
  size_t pending = supervisor.pendingDeletes();
  platform::ClockResetForTest();
  EXPECT_EQ(pending, 1u);
}

// The terminals' list is kept after the first detection; every later one
// (which asks the list's size first) still finds the terminal, so it keeps
// its slots also where readers that go away lose theirs.
TEST_F(SupervisorTest, TerminalsStayThroughLaterDetections) {
  Settings("Poll=100\nDetect=-1\nAllowReaderRemoval=1\n[CTAPI]\n1=1,1," VRN_CTAPI_SIM "\n");
  setenv("VRN_CTAPI_SIM_ATR", "", 1);
  unsetenv("VRN_CTAPI_SIM_PORT");
  Fake("reader Reader A");
  CSupervisor supervisor(&owner_);
  EXPECT_EQ(owner_.Events(),
            (Events{"insert 1", "insert 2", "insert 3", "insert 4", "insert 5", "insert 6"}));
  CK_SLOT_INFO info;
  ASSERT_NE(supervisor.handler(1), nullptr);
  ASSERT_EQ(supervisor.handler(1)->GetSlotInfo(4, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 20), "DEMO1 CTSIM V0100 1 ");
  Fake("unplug Reader A");
  Fake("reader Reader B");
  ASSERT_TRUE(owner_.WaitFor("insert 9", 10000));
  ASSERT_TRUE(owner_.WaitFor("remove 3", 10000));
  Events events = owner_.Events();
  for (const char* gone : {"remove 4", "remove 5", "remove 6"})
    EXPECT_EQ(std::count(events.begin(), events.end(), gone), 0) << gone;
}

// The polling thread runs only where it can report something: a reader's
// card, or a reader that a later detection (every 30th poll, while the
// budget lasts) can find in a list that can name one.
TEST_F(SupervisorTest, PollsOnlyWhereAReaderOrItsCardCanChange) {
  struct Case {
    const char* machine;
    bool reader;
    bool polling;
  } cases[] = {
      {"[Smart Card Reader]\nPoll=100\nDetect=0\n", true, false},
      {"[Smart Card Reader]\nPoll=100\nDetect=1\n", false, false},
      // 21 polls of detection budget: the 30th never comes.
      {"[Smart Card Reader]\nPoll=100\nDetect=2\n", false, false},
      {"[Smart Card Reader]\nPoll=100\nDetect=3\n", false, true},
      {"[Smart Card Reader]\nPoll=100\nDetect=1\n", true, true},
      {"[Smart Card Reader]\nPoll=100\n", false, true},
      {"[Smart Card Reader]\nPoll=100\nDetect=-1\n", false, true},
      {"[Smart Card Reader]\nPoll=0\n", true, false},
      // PC/SC disabled: only a configured terminal (here one that cannot
      // be opened) can still come.
      {"Enable=0\n[Smart Card Reader]\nPoll=100\n", true, false},
      {"Enable=0\n[Smart Card Reader]\nPoll=100\n[CTAPI]\n1=1,1,/nonexistent/ctapi.so\n", false, true},
  };
  for (const Case& c : cases) {
    Machine(c.machine);
    Fake("reset");
    if (c.reader) Fake("reader Reader A");
    CReaderCTAPI::ForgetListForTest();
    {
      CSupervisor supervisor(&owner_);
      EXPECT_TRUE(supervisor.initialised()) << c.machine;
      EXPECT_EQ(supervisor.polling(), c.polling) << c.machine << (c.reader ? " with a reader" : "");
    }
    // A load that found PC/SC disabled keeps it so until a reader loads
    // the library again.
    Machine("");
    Fake("reader Reader A");
    CReaderPCSC("Reader A").Initialize();
  }
  CReaderCTAPI::ForgetListForTest();
  EXPECT_TRUE(Traced("Supervisor - No reader can appear: no polling"));
}

TEST_F(SupervisorTest, FinalizeStopsAndJoinsThePollingThread) {
  Settings("Poll=100\n");
  Fake("reader Reader A");
  auto supervisor = std::make_unique<CSupervisor>(&owner_);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto start = std::chrono::steady_clock::now();
  supervisor.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_TRUE(Traced("Supervisor - Polling thread stopped"));
  EXPECT_TRUE(Traced("Supervisor - Delete handler objects"));
  EXPECT_TRUE(Traced("Supervisor - Finalize ... OK"));
  EXPECT_FALSE(Traced("Supervisor - Kill polling thread"));
  EXPECT_FALSE(Traced("Poll thread not dead"));
  EXPECT_EQ(CReaderPCSC::LibraryReferences(), 0);
}

// The polling thread waits for a card that another application holds; the
// end of the supervisor makes that wait give up, and the thread is joined.
TEST_F(SupervisorTest, FinalizeEndsAWaitForAnotherHolder) {
  Settings("Poll=100\n");
  Fake("reader Reader A");
  auto supervisor = std::make_unique<CSupervisor>(&owner_);
  Fake("fail SCardConnect 0x8010000B 0");
  Fake(std::string("card 0 ") + kAtr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!Traced("PCSC - Connecting reader 'Reader A' failed ... (1 of 60)") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(Traced("(1 of 60)")) << TraceText();
  auto start = std::chrono::steady_clock::now();
  supervisor.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_TRUE(Traced("PCSC - Connecting reader 'Reader A' failed ... breaking"));
  // The end woke the pause after the last attempt: none followed it.
  EXPECT_EQ(CountLines(FakeLog(), "SCardConnect fails"),
            CountLines(TraceText(), "PCSC - Connecting reader 'Reader A' failed ... ("))
      << TraceText();
  EXPECT_TRUE(Traced("Supervisor - Polling thread stopped"));
  EXPECT_FALSE(Traced("Supervisor - Kill polling thread"));
  EXPECT_EQ(CReaderPCSC::LibraryReferences(), 0);
}

// A presence query that waits for a change is cancelled at the end, not
// waited out; its reader keeps the state it had, so no event is reported.
TEST_F(SupervisorTest, FinalizeCancelsAPresenceQuery) {
  Settings("Poll=100\n");
  Fake("reader Reader A");
  Fake(std::string("card 0 ") + kAtr);
  auto supervisor = std::make_unique<CSupervisor>(&owner_);
  ASSERT_TRUE(supervisor->polling());
  owner_.Clear();
  Fake("hold SCardGetStatusChange");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (FakeLog().find("SCardGetStatusChange held") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(FakeLog().find("SCardGetStatusChange held"), std::string::npos);
  supervisor.reset();
  const std::string calls = FakeLog();
  EXPECT_NE(calls.find("SCardCancel"), std::string::npos) << calls;
  EXPECT_NE(calls.find("SCardGetStatusChange cancelled"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("SCardGetStatusChange timed out"), std::string::npos) << calls;
  EXPECT_TRUE(Traced("ReaderPCSC - Presence query cancelled for 'Reader A'"));
  EXPECT_TRUE(owner_.Events().empty()) << owner_.Events().front();
  EXPECT_EQ(CReaderPCSC::LibraryReferences(), 0);
}

}  // namespace
