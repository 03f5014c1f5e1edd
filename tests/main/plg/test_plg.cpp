// The plug-in object in process over the suite's test module: the slot
// list with its placeholders and the active slot, the event thread and the
// slot-event flag, stopping a thread whose module call hangs, the wrapper
// initialisations an object takes and gives back, and the ownership of the
// texts it returns.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "main/plg/plg.h"
#include "main/plg/plg_interface.h"
#include "tests/main/main_fixture.h"

namespace {

using maintest::CMainTest;
using Clock = std::chrono::steady_clock;

// Bounds for things that take time: generous, and ten times that under the
// sanitizers; never a tight window.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 10;
#else
constexpr int kSlowdown = 1;
#endif
// Five seconds in a plain build, fifty under the sanitizers. It only limits how long a poll may go
// on: a poll that sees what it waits for returns at once, so a larger bound does not slow a
// passing run.
constexpr auto kEventBound = std::chrono::seconds(5 * kSlowdown);

// Reads "HaveSlotEvent" until it is "true" or the bound passes.
bool EventSeen(PlgHandle plg) {
  // The steady clock keeps the bound right even when the system time is changed during the run.
  const auto end = Clock::now() + kEventBound;
  while (Clock::now() < end) {
    // The read that answers "true" also clears the flag for this object, so the loop has to stop
    // at the first one. A caller that reads again without a new event gets "false".
    if (std::strcmp(PlgGetProperty(plg, "HaveSlotEvent"), "true") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class PlgTest : public CMainTest {
 protected:
  // Uses EXPECT_EQ because the ASSERT macros need a function that returns void. After a failed
  // initialise the test therefore goes on with whatever handle was set, null at first. The caller
  // owns the object and has to end it with PlgFinalize.
  PlgHandle Open() {
    PlgHandle plg = nullptr;
    EXPECT_EQ(PlgInitialize(nullptr, nullptr, nullptr, nullptr, &plg), 1);
    return plg;
  }
};

// A placeholder is known by a description that begins with "Empty Slot", and its id in the list is
// 900 plus its index, whatever id the module gave it. In the second case the module's slots 1, 5
// and 999 become 900, 5 and 902, since the placeholders stand at indexes 0 and 2. A placeholder
// can be the active slot, and with no slots the active id is 0.
TEST_F(PlgTest, PlaceholdersBecomeNineHundredPlusTheirIndexAndTheFirstEntryIsActive) {
  const struct {
    const char* name;
    std::string script;
    std::vector<CK_SLOT_ID> slots;
    CK_SLOT_ID active;
  } cases[] = {
      {"placeholder between", maintest::kTwoTokens, {1, 901, 100}, 1},
      {"placeholder first",
       "[slot 1]\ndescription = Empty Slot\ntoken = no\n[slot 5]\nlabel = Five\n[slot 999]\ndescription = "
       "Empty Slot 2\n",
       {900, 5, 902},
       900},
      {"only a placeholder", "[slot 999]\ndescription = Empty Slot\n", {900}, 900},
      {"a description that only contains it", "[slot 3]\ndescription = Not an Empty Slot\n", {3}, 3},
      {"no slots", "[module]\nwait = normal\n", {}, 0},
  };
  for (const auto& c : cases) {
    UseModule(c.script);
    CPlg plg;
    EXPECT_EQ(plg.SlotList(), c.slots) << c.name;
    EXPECT_EQ(plg.ActiveSlot(), c.active) << c.name;
    EXPECT_EQ(plg.RegUtil().ActiveSlot(), c.active) << c.name << ": both parts name one slot";
    // Gives back the initialisation that the constructor took, so that the next case starts
    // without this object's share of the process-wide count.
    plg.Finalize();
  }
}

// An id that is not listed is refused with CKR_FUNCTION_FAILED and leaves 100 active. A refresh
// moves the active slot only when it has left a list that still has entries.
TEST_F(PlgTest, TheActiveSlotStaysWhileListedAndIsTheFirstOnceItHasGone) {
  UseModule(maintest::kTwoTokens);
  CPlg plg;
  EXPECT_EQ(plg.SetActiveSlot("ActiveSlot", "100"), 0);
  EXPECT_EQ(plg.SetActiveSlot("ActiveToken", "7"), static_cast<int32_t>(CKR_FUNCTION_FAILED)) << "not listed";
  EXPECT_EQ(plg.ActiveSlot(), 100u);
  // Nothing was unplugged yet, so this refresh must not fall back to the first entry, which is 1.
  plg.RefreshSlots();
  EXPECT_EQ(plg.ActiveSlot(), 100u);
  Control("unplug 100");
  plg.RefreshSlots();
  EXPECT_EQ(plg.SlotList(), (std::vector<CK_SLOT_ID>{1, 901}));
  EXPECT_EQ(plg.ActiveSlot(), 1u);
  Control("unplug 1");
  // Control speaks to the module, which knows the placeholder by its own id 2; the plug-in lists
  // the same slot as 901.
  Control("unplug 2");
  plg.RefreshSlots();
  EXPECT_TRUE(plg.SlotList().empty());
  EXPECT_EQ(plg.ActiveSlot(), 1u) << "no slot at all keeps the active id";
  plg.Finalize();
}

// The events are counted once for the process, while what has been read is kept for each object.
// One object's read therefore does not take the event away from another.
TEST_F(PlgTest, EveryObjectSeesEachSlotEventOnceAndReadingClearsTheFlag) {
  UseModule(maintest::kTwoTokens);
  PlgHandle first = Open(), second = Open();
  // Events counted by earlier objects of the process show once at a new
  // object's first poll: after one poll period both are read away.
  std::this_thread::sleep_for(std::chrono::milliseconds(400 * kSlowdown));
  // These two reads may answer "true" because of earlier tests, so their results are dropped. The
  // check that follows then starts from a cleared flag.
  PlgGetProperty(first, "HaveSlotEvent");
  PlgGetProperty(second, "HaveSlotEvent");
  EXPECT_STREQ(PlgGetProperty(first, "HaveSlotEvent"), "false");
  Control("remove 1");
  EXPECT_TRUE(EventSeen(first));
  EXPECT_TRUE(EventSeen(second)) << "the count is the process's";
  EXPECT_STREQ(PlgGetProperty(first, "HaveSlotEvent"), "false");
  EXPECT_STREQ(PlgGetProperty(second, "HaveSlotEvent"), "false");
  // A new object reports the events the process counted before it came.
  PlgHandle third = Open();
  // Both earlier objects have read the removal away by now, yet the third still sees it, because
  // its own reading starts behind the process's count.
  EXPECT_TRUE(EventSeen(third));
  PlgFinalize(first);
  PlgFinalize(second);
  PlgFinalize(third);
  EXPECT_FALSE(TraceLines("Plg - Event on slot").empty());
}

TEST_F(PlgTest, FinalizeReturnsAfterTenWaitsWhileTheModuleHangsAndLeavesTheThreadBehind) {
  UseModule(std::string(maintest::kTwoTokens) + "[module]\nwait = forever\n");
  PlgHandle plg = Open();
  // Once the object's thread is inside the module's call.
  const auto until = Clock::now() + kEventBound;
  // Without this wait PlgFinalize could meet a thread that has not entered the module yet and can
  // still stop by itself, and the lower time bound below would not hold.
  while (Lines(log_).back() != "C_WaitForSlotEvent begins" && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto start = Clock::now();
  PlgFinalize(plg);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // Ten waits of 111 ms make 1110 ms at least. This bound is not scaled by kSlowdown, because a
  // slower build only makes the waits longer; the upper bound is scaled and just tells a return
  // from a hang.
  EXPECT_GE(took.count(), 10 * 111) << "the ten waits of 111 ms";
  EXPECT_LT(took, std::chrono::seconds(10 * kSlowdown));
  EXPECT_FALSE(TraceLines("Plg - Terminate event thread").empty());
  // The threads left behind end once their call returns.
  Control("release");
  std::this_thread::sleep_for(std::chrono::milliseconds(400 * kSlowdown));
  EXPECT_EQ(WrapperPkcs11().initializeCount(), 0u);
}

// The module's own C_Finalize runs only when the process-wide count reaches zero. Two objects with
// two initialisations each make 4; the first PlgFinalize brings it to 2 without a module call, the
// second to 0 with one.
TEST_F(PlgTest, FinalisingOneObjectLeavesTheOtherOnesModuleInitialised) {
  UseModule(maintest::kTwoTokens, maintest::kSecondTokenFile);
  PlgHandle first = Open(), second = Open();
  EXPECT_EQ(WrapperPkcs11().initializeCount(), 4u) << "the constructor's and the host's, each";
  PlgFinalize(first);
  EXPECT_EQ(WrapperPkcs11().initializeCount(), 2u);
  EXPECT_EQ(Calls("C_Finalize"), 0u);
  PlgSetProperty(second, "ActiveSlot", "100");
  EXPECT_STREQ(PlgGetProperty(second, "TokenInfo"),
               "100;Second;0100;Test Maker;Test Model 1.0;/x/second.tkn;4;8;3");
  PlgFinalize(second);
  EXPECT_EQ(Calls("C_Finalize"), 1u);
  EXPECT_EQ(WrapperPkcs11().initializeCount(), 0u);
}

// The count goes from 1 for the other object to 3 with this one's two, then back to 1. The third
// Finalize is refused although the process's count is not zero, so an object must go by its own
// tally and not by the shared count.
TEST_F(PlgTest, AnObjectGivesBackOnlyTheInitialisationsItTook) {
  UseModule(maintest::kTwoTokens);
  CPlg other;
  {
    CPlg plg;
    plg.Initialize(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(WrapperPkcs11().initializeCount(), 3u);
    EXPECT_EQ(plg.Finalize(), CKR_OK);
    EXPECT_EQ(plg.Finalize(), CKR_OK);
    EXPECT_EQ(plg.Finalize(), CKR_CRYPTOKI_NOT_INITIALIZED) << "none left to give back";
    EXPECT_EQ(WrapperPkcs11().initializeCount(), 1u) << "the other object's stays";
  }
  EXPECT_EQ(WrapperPkcs11().initializeCount(), 1u) << "the destructor gives back nothing more";
  // Asks the module through the remaining object, which would fail if its initialisation had been
  // given back too.
  EXPECT_NE(other.GetTokenInfo(1), nullptr);
  other.Finalize();
}

TEST_F(PlgTest, ASecondInitializeClosesTheSessionsAndRestartsTheThread) {
  UseModule(maintest::kTwoTokens);
  CPlg plg;
  // Asking for the login state opens a session and leaves it open, which gives the second
  // Initialize something to close.
  EXPECT_FALSE(plg.IsLoggedIn(nullptr));
  EXPECT_EQ(OpenSessions(), 1u);
  plg.Initialize(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(OpenSessions(), 0u);
  EXPECT_EQ(TraceLines("Plg - Event thread stopped").size(), 1u);
  plg.Finalize();
  // The constructor starts a thread and so does Initialize, after stopping the first one. That
  // makes two starts, and two stops once Finalize has run.
  EXPECT_EQ(TraceLines("Plg - Event thread started").size(), 2u);
  EXPECT_EQ(TraceLines("Plg - Event thread stopped").size(), 2u);
}

TEST_F(PlgTest, ASessionThatNoLongerAnswersIsClosedBeforeAnotherIsOpened) {
  UseModule(maintest::kTwoTokens);
  CPlg plg;
  CK_SESSION_HANDLE* entry = nullptr;
  EXPECT_FALSE(plg.IsLoggedIn(&entry));
  ASSERT_NE(entry, nullptr);
  // Keeps the handle's value and not the pointer, since the object may put its next handle in the
  // same entry.
  const CK_SESSION_HANDLE first = *entry;
  Control("remove 1");
  Control("insert 1");
  EXPECT_FALSE(plg.IsLoggedIn(&entry));
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(*entry, first);
  // Still one session after the token was taken out and put back: the dead handle was given up and
  // not left beside the new one.
  EXPECT_EQ(OpenSessions(), 1u);
  plg.Finalize();
  EXPECT_EQ(OpenSessions(), 0u);
}

TEST_F(PlgTest, ATextStaysTheObjectsUntilItsNextCall) {
  UseModule(maintest::kTwoTokens);
  PlgHandle first = Open(), second = Open();
  const char* info = PlgGetProperty(first, "TokenInfo");
  // The pointer is good only until the next call on the first object, so later comparisons need a
  // copy of the text.
  const std::string copy = info;
  EXPECT_EQ(copy, "1;First;;Test Maker;Test Model 2.3;;4;8;3") << "a card's serial comes from its card";
  PlgGetProperty(second, "TokenInfo");
  PlgEnumProperty(second, "Slot", "1");
  PlgSetProperty(second, "Profile", "x");
  // Reads through the old pointer on purpose. If the objects shared one text buffer, the three
  // calls on the second object would have replaced or freed this text.
  EXPECT_EQ(std::string(info), copy) << "calls on another object leave it";
  EXPECT_EQ(std::string(PlgEnumProperty(first, "", "0")), copy) << "an empty name gives the current text";
  EXPECT_STREQ(PlgGetProperty(first, ""), "");
  EXPECT_EQ(std::string(PlgEnumProperty(first, "", "0")), copy) << "and an empty get changes nothing";
  PlgSetProperty(first, "Profile", "y");
  EXPECT_STREQ(PlgEnumProperty(first, "", "0"), "") << "a set frees it";
  PlgFinalize(first);
  PlgFinalize(second);
}

// What the host's callbacks were handed.
struct HostCalls {
  std::string fetched;
  std::string posted;
  // FetchFromHost lends a pointer into this string, so it has to outlive the fetch. The test
  // overwrites it later to see whether the plug-in kept the pointer.
  std::string bytes = "fetched bytes";
};

int32_t FetchFromHost(void* context, const char* url, const uint8_t** data, int32_t* length) {
  auto* calls = static_cast<HostCalls*>(context);
  calls->fetched = url;
  *data = reinterpret_cast<const uint8_t*>(calls->bytes.data());
  *length = static_cast<int32_t>(calls->bytes.size());
  return 0;
}

// The body comes with a length and is not taken to end in a zero. The answer 5 is unlike the 0 and
// 1 used elsewhere here, so the test can tell that PostData hands the host's own code through.
int32_t PostToHost(void* context, const char* url, const char* window, const uint8_t* body, int32_t length) {
  static_cast<HostCalls*>(context)->posted =
      std::string(url) + " " + window + " " + std::string(reinterpret_cast<const char*>(body), length);
  return 5;
}

TEST_F(PlgTest, TheHostsCallbacksGetTheirContextsAndTheFetchedBytesAreCopied) {
  UseModule(maintest::kTwoTokens);
  HostCalls fetchCalls, postCalls;
  CPlg plg;
  plg.Initialize(FetchFromHost, &fetchCalls, PostToHost, &postCalls);
  std::vector<uint8_t> data;
  EXPECT_EQ(plg.GetUrlData("https://x.example/data", &data), 0);
  // Overwrites the 13 bytes with as many "#" signs. Data that still pointed at the host's buffer
  // would now read as those.
  fetchCalls.bytes.assign(fetchCalls.bytes.size(), '#');
  EXPECT_EQ(std::string(data.begin(), data.end()), "fetched bytes") << "a copy, not the host's bytes";
  EXPECT_EQ(fetchCalls.fetched, "https://x.example/data");
  const std::string body = "Signature=abc";
  EXPECT_EQ(plg.PostData("https://x.example/post", "_self", reinterpret_cast<const uint8_t*>(body.data()),
                         body.size()),
            5);
  EXPECT_EQ(postCalls.posted, "https://x.example/post _self Signature=abc");
  // Fetch and post have contexts of their own; a mix-up of the two would leave the posted text
  // here.
  EXPECT_TRUE(fetchCalls.posted.empty());
  // Two calls, one for the constructor's initialisation and one for Initialize's.
  plg.Finalize();
  plg.Finalize();
}

// Initialize is not called, so no callbacks are set. Both calls then answer 1, and the post does
// so with a null body of length 0.
TEST_F(PlgTest, WithoutHostCallbacksFetchAndPostAnswerOne) {
  UseModule(maintest::kTwoTokens);
  CPlg plg;
  std::vector<uint8_t> data;
  EXPECT_EQ(plg.GetUrlData("https://x.example/", &data), 1);
  EXPECT_EQ(plg.PostData("https://x.example/", "_self", nullptr, 0), 1);
  plg.Finalize();
}

}  // namespace
