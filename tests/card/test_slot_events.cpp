// The built module through the card test bench: each virtual reader has
// three slots, and taking the simulated card out and putting it back is
// reported to a blocking C_WaitForSlotEvent with the reader's first slot.
// Runs inside the bench's harness, which inserts a card in reader 0.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"
#include "tests/card/module_client.h"
#include "tests/card/run_program.h"

namespace {

int Simctl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "simctl");
  return RunProgram(arguments);
}

class SlotEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("SIM_CTL"), nullptr) << "run through tests/sim/harness";
    ASSERT_NO_FATAL_FAILURE(client_.Load());
  }

  // A blocking wait, started before the card moves.
  std::future<std::pair<CK_RV, CK_SLOT_ID>> Wait() {
    return std::async(std::launch::async, [this] {
      CK_SLOT_ID slot = 0;
      CK_RV rv = client_.p11->C_WaitForSlotEvent(0, &slot, nullptr);
      return std::make_pair(rv, slot);
    });
  }
  // A wait blocks, the simulator moves a card, the wait reports the slot.
  void ExpectEvent(std::vector<std::string> simctl, CK_SLOT_ID slot) {
    auto event = Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(Simctl(simctl), 0);
    ASSERT_TRUE(Within(event, 10)) << "no event after simctl " << simctl[0];
    EXPECT_EQ(event.get(), std::make_pair(static_cast<CK_RV>(CKR_OK), slot));
  }
  static bool Within(std::future<std::pair<CK_RV, CK_SLOT_ID>>& event, int seconds) {
    return event.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
  }

  ModuleClient client_;
};

TEST_F(SlotEvents, ThreeSlotsPerReaderAndCardEvents) {
  std::vector<CK_SLOT_ID> all = client_.Slots(false);
  ASSERT_GE(all.size(), 6u);
  for (CK_SLOT_ID slot = 1; slot <= 6; ++slot) {
    EXPECT_EQ(all[slot - 1], slot);
    EXPECT_EQ(client_.Description(slot), slot <= 3 ? "Virtual PCD 00 00" : "Virtual PCD 00 01") << slot;
  }
  std::vector<CK_SLOT_ID> present = client_.Slots(true);
  EXPECT_NE(std::find(present.begin(), present.end(), 1u), present.end());
  EXPECT_TRUE(client_.TokenPresent(1));
  EXPECT_FALSE(client_.TokenPresent(2));
  EXPECT_FALSE(client_.TokenPresent(4));

  ExpectEvent({"remove"}, 1);
  EXPECT_FALSE(client_.TokenPresent(1));
  ExpectEvent({"insert"}, 1);
  EXPECT_TRUE(client_.TokenPresent(1));
  ExpectEvent({"--slot", "1", "insert", VRN_SIM_CARD}, 4);
  EXPECT_TRUE(client_.TokenPresent(4));
}

// A wait in progress ends when the application finalises.
TEST_F(SlotEvents, FinalizeEndsABlockedWait) {
  auto waiting = Wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(client_.p11->C_Finalize(nullptr), CKR_OK);
  ASSERT_TRUE(Within(waiting, 3));
  EXPECT_EQ(waiting.get().first, static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED));
  ASSERT_EQ(client_.p11->C_Initialize(nullptr), CKR_OK);
}

}  // namespace
